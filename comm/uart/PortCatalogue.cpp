/*
 * Builds the serial port list as COM-number-to-device entries and answers lookups against it.
 * Explicit entries come from ports files holding COMn=DEVICE lines and from a settings section,
 * and the first source to name a number keeps it. When discovery is allowed, Collect then adds
 * ttyUSB and ttyACM devices found in the sysClassTty directory, skipping paths already named and
 * giving each one its family's preferred number or else the lowest free one. Default options are
 * shared process-wide under a mutex and copied into a catalogue when it is built. Every query
 * re-reads the files and rescans the directory.
 */
#include "uart/PortCatalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "zemora/code_page.h"
#include "zemora/ini.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_defaultLock;
// A function-local static, so the store exists on first use; it is reached only through
// SetDefaultOptions and DefaultOptions, both of which hold g_defaultLock.
PortCatalogueOptions& DefaultOptionsStore() {
  static PortCatalogueOptions options;
  return options;
}

// Empty or whitespace-only text gives an empty string.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

bool Exists(const std::string& device) {
  std::error_code ec;
  return fs::exists(device, ec);
}

// On error the path is returned as written, so duplicate checks fall back to comparing the plain
// text.
std::string Canonical(const std::string& device) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(device, ec);
  return ec ? device : p.string();
}

struct Candidate {
  std::string name;
  std::string device;
  int preferred;
};

// "ttyUSB3" -> 3; -1 when the name is not prefix + digits.
int IndexAfter(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  int value = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    // The bound is checked before multiplying, so value cannot overflow int; a longer digit run
    // counts as no match.
    if (!std::isdigit(static_cast<unsigned char>(name[i])) || value > 100000) return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

bool DiscoveryAllowed(const PortCatalogueOptions& options) {
  if (!options.discover) return false;
  // Only the exact value "0" turns discovery off; when the variable is unset or holds any other
  // value, discovery stays on.
  const char* env = std::getenv("CORVANE_PORTS_DISCOVERY");
  return !(env && std::string(env) == "0");
}

struct FamilyRule {
  const char* prefix;
  int firstNumber;
};
// USB adapters from COM1, ACM devices from COM33: one family never pushes the other around.
constexpr FamilyRule kFamilies[] = {{"ttyUSB", 1}, {"ttyACM", 33}};

std::vector<Candidate> DiscoverDevices(const PortCatalogueOptions& options) {
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(options.sysClassTty, ec);
  // An unreadable directory yields no candidates.
  if (ec) return found;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    for (const auto& family : kFamilies) {
      const int index = IndexAfter(name, family.prefix);
      if (index < 0) continue;
      found.push_back({name, options.devDir + "/" + name, family.firstNumber + index});
    }
  }
  // Sorting by preferred number and then by name means Collect meets lower-numbered devices first,
  // and the waiting list later takes free numbers in this order.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.preferred != b.preferred ? a.preferred < b.preferred : a.name < b.name;
  });
  return found;
}

}  // namespace

// Takes a copy of the defaults, so a later SetDefaultOptions does not change catalogues that
// already exist.
PortCatalogue::PortCatalogue() : options_(DefaultOptions()) {}
PortCatalogue::PortCatalogue(PortCatalogueOptions options) : options_(std::move(options)) {}

void PortCatalogue::SetDefaultOptions(const PortCatalogueOptions& options) {
  std::lock_guard<std::mutex> lock(g_defaultLock);
  DefaultOptionsStore() = options;
}

PortCatalogueOptions PortCatalogue::DefaultOptions() {
  std::lock_guard<std::mutex> lock(g_defaultLock);
  return DefaultOptionsStore();
}

int PortCatalogue::ParseComName(const std::string& name) {
  const std::string text = Trim(name);
  // After trimming, the name must be "COM" in any case followed by one to three digits. "com5 "
  // gives 5, while "COM0", "COM" and numbers above kMaxComNumber give 0, which callers treat as
  // failure.
  if (text.size() < 4 || text.size() > 6) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != "COM"[i]) return 0;
  int value = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return (value >= 1 && value <= kMaxComNumber) ? value : 0;
}

bool PortCatalogue::IsKernelName(const std::string& device) {
  const std::string name = fs::path(Trim(device)).filename().string();
  return std::any_of(std::begin(kFamilies), std::end(kFamilies), [&](const FamilyRule& family) {
    return IndexAfter(name, family.prefix) >= 0;
  });
}

std::vector<PortEntry> PortCatalogue::ParsePortsText(const std::string& text, PortSource source) {
  std::vector<PortEntry> entries;
  std::istringstream in(text);
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const auto equals = trimmed.find('=');
    // "COM3 = /dev/ttyS0" gives 3 and "/dev/ttyS0". A line without '=' gets number 0, so it is
    // logged and skipped.
    const int number = equals == std::string::npos ? 0 : ParseComName(trimmed.substr(0, equals));
    const std::string device = equals == std::string::npos ? "" : Trim(trimmed.substr(equals + 1));
    if (number == 0 || device.empty()) {
      Zemora::OutputDebugPrintf("port list line %d skipped, not COMn=DEVICE: %s\n", lineNumber,
                                trimmed.c_str());
      continue;
    }
    entries.push_back({number, device, source});
  }
  return entries;
}

std::vector<PortEntry> PortCatalogue::Explicit() const {
  std::vector<PortEntry> entries;
  std::set<int> taken;
  auto add = [&](const PortEntry& entry) {
    // Sources are added in order: the ports file, then the environment's file, then settings. A
    // number named again later is logged and dropped, so settings never override a file.
    if (!taken.insert(entry.comNumber).second) {
      Zemora::OutputDebugPrintf("COM%d=%s ignored, COM%d is named before\n", entry.comNumber,
                                entry.device.c_str(), entry.comNumber);
      return;
    }
    entries.push_back(entry);
  };
  std::vector<std::string> files;
  if (!options_.portsFile.empty()) files.push_back(options_.portsFile);
  if (options_.useEnvironment) {
    const char* env = std::getenv("CORVANE_PORTS_FILE");
    // The environment's file is skipped when its path string equals portsFile, so the same file is
    // not read twice.
    if (env && *env && std::string(env) != options_.portsFile) files.emplace_back(env);
  }
  for (const auto& file : files) {
    std::string text;
    if (!ReadFile(file, &text)) {
      Zemora::OutputDebugPrintf("port list file %s cannot be read\n", file.c_str());
      continue;
    }
    for (const auto& entry : ParsePortsText(text, PortSource::PortsFile)) add(entry);
  }
  if (!options_.settingsFile.empty()) {
    // One read of the file for every COM number: a large file would otherwise be read and
    // parsed once per number.
    std::vector<std::wstring> keys;
    for (int number = 1; number <= kMaxComNumber; ++number) {
      keys.push_back(L"COM" + std::to_wstring(number));
    }
    Zemora::ini settings(options_.settingsFile.c_str());
    const auto devices = settings.getStrings(options_.settingsSection.c_str(), keys);
    for (int number = 1; number <= kMaxComNumber; ++number) {
      const std::string device = Trim(devices[static_cast<size_t>(number - 1)]);
      if (!device.empty()) add({number, device, PortSource::Settings});
    }
  }
  return entries;
}

std::vector<PortEntry> PortCatalogue::Collect(bool presentOnly) const {
  std::vector<PortEntry> entries = Explicit();
  std::set<int> taken;
  std::set<std::string> named;
  // Reservations come from all explicit entries before the presence filter. An absent named device
  // therefore still holds its number, and its path is not rediscovered under another one.
  for (const auto& entry : entries) {
    taken.insert(entry.comNumber);
    named.insert(Canonical(entry.device));
  }
  if (presentOnly) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const PortEntry& e) { return !Exists(e.device); }),
                  entries.end());
  }
  if (!DiscoveryAllowed(options_)) return entries;

  std::vector<Candidate> waiting;
  std::vector<PortEntry> discovered;
  for (auto& candidate : DiscoverDevices(options_)) {
    // For example, with COM1 named explicitly, ttyUSB0 (preferred 1) goes to waiting, and ttyUSB1
    // takes COM2 here.
    if (!Exists(candidate.device) || named.count(Canonical(candidate.device))) continue;
    if (candidate.preferred <= kMaxComNumber && taken.insert(candidate.preferred).second)
      discovered.push_back({candidate.preferred, candidate.device, PortSource::Discovered});
    else
      waiting.push_back(candidate);
  }
  // Continuing that example, ttyUSB0 then takes COM3, the lowest number still free. Once every
  // number up to kMaxComNumber is taken, the remaining candidates get no entry.
  int next = 1;
  for (const auto& candidate : waiting) {
    while (next <= kMaxComNumber && taken.count(next)) ++next;
    if (next > kMaxComNumber) break;
    taken.insert(next);
    discovered.push_back({next, candidate.device, PortSource::Discovered});
  }
  std::sort(discovered.begin(), discovered.end(),
            [](const PortEntry& a, const PortEntry& b) { return a.comNumber < b.comNumber; });
  // Explicit entries keep their source order, followed by the discovered ones sorted by number.
  entries.insert(entries.end(), discovered.begin(), discovered.end());
  return entries;
}

std::vector<PortEntry> PortCatalogue::List() const { return Collect(true); }

std::vector<int> PortCatalogue::ComNumbers() const {
  std::vector<int> numbers;
  for (const auto& entry : List()) numbers.push_back(entry.comNumber);
  return numbers;
}

std::vector<int> PortCatalogue::KnownComNumbers() const {
  std::vector<int> numbers;
  for (const auto& entry : Collect(false)) numbers.push_back(entry.comNumber);
  return numbers;
}

// Uses every known entry, present or not. It returns an empty string when no entry has the number.
std::string PortCatalogue::DeviceFor(int comNumber) const {
  for (const auto& entry : Collect(false))
    if (entry.comNumber == comNumber) return entry.device;
  return {};
}

std::string PortCatalogue::Resolve(const std::string& portName) const {
  const int number = ParseComName(portName);
  // A name that is not a COM name, such as "/dev/ttyS0", passes through unchanged; a COM name with
  // no entry gives an empty string.
  return number ? DeviceFor(number) : portName;
}
