// State folder of the DFU utility simulator.
#include "sim_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dfu_sim {
namespace {

// Ties each Stage to the name used by device.conf's stage= line and to the status text shown for
// it.
struct StageName {
  Stage stage;
  const char* name;
  const char* loaderAlt;  // the one alternate setting the stage always offers
  const char* status;
};

// Looked up by Describe (by stage) and by ApplySetting (by name); Save writes `name` back, so
// names here and in device.conf must match.
constexpr StageName kStages[] = {
    {Stage::Rom, "rom", "BOOT1", "Found DFU!"},
    {Stage::Boot1, "boot1", "BOOT2", "boot1 status!"},
    {Stage::Boot2, "boot2", "PARTITION", "boot2 status!"},
};

// Linear search; a stage value not in the table falls back to the rom entry.
const StageName& Describe(Stage stage) {
  for (const StageName& s : kStages) {
    if (s.stage == stage) return s;
  }
  return kStages[0];
}

// Returns an empty string when the text is all blanks. For example, "  a b \r" gives "a b".
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A missing or unreadable file yields an empty map, since the first getline fails. The value keeps
// any further '='. A repeated key keeps the last value. The map is ordered by key, so callers see
// settings alphabetically, not in file order.
std::map<std::string, std::string> ReadKeyValues(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    values[Trim(trimmed.substr(0, eq))] = Trim(trimmed.substr(eq + 1));
  }
  return values;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal, so "010" gives 8. Any trailing character
// fails, as in "12ms". On failure `*value` is left unchanged, which LoadFaults relies on for its
// defaults.
bool ParseLong(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

// The size is split off at the first ':' and the alternate number at '@' in what remains. For
// example, "app@5:0x100000" gives name "app", alt 5 and size 1048576. Numbering continues after
// the previous entry, so "a@10,b" gives b alt 11, and the default "kernel,rootfs,app,wifibt" gives
// 1 to 4.
bool ParsePartitions(const std::string& text, std::vector<AltSetting>* out, std::string* error) {
  // On a failure `out` keeps the entries parsed before the bad one.
  out->clear();
  int nextAlt = 1;
  std::stringstream list(text);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    entry = Trim(entry);
    if (entry.empty()) continue;
    AltSetting setting;
    std::string rest = entry;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      long size = 0;
      // A negative size is refused; 0 is allowed and means unlimited.
      if (!ParseLong(rest.substr(colon + 1), &size) || size < 0) {
        *error = "bad partition size in \"" + entry + "\"";
        return false;
      }
      setting.size = static_cast<uint64_t>(size);
      rest = rest.substr(0, colon);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
      long alt = 0;
      // Explicit numbers start at 1, leaving 0 to the loader entry that AltSettings puts first.
      if (!ParseLong(rest.substr(at + 1), &alt) || alt < 1 || alt > 255) {
        *error = "bad alternate setting in \"" + entry + "\"";
        return false;
      }
      setting.alt = static_cast<int>(alt);
      rest = rest.substr(0, at);
    } else {
      setting.alt = nextAlt;
    }
    // The name must not be empty and must not hold a quote or slash; it also becomes a file name
    // in FlashFile.
    if (rest.empty() || rest.find_first_of("\"/,") != std::string::npos) {
      *error = "bad partition name in \"" + entry + "\"";
      return false;
    }
    setting.name = rest;
    nextAlt = setting.alt + 1;
    out->push_back(setting);
  }
  return true;
}

std::vector<AltSetting> Device::AltSettings() const {
  // The stage's loader target always sits at alt 0 with size 0. Only a partitioned device at boot2
  // adds the table, and a table that no longer parses is dropped without error, leaving the loader
  // alone. For example, the default table at boot2 gives PARTITION 0, kernel 1, rootfs 2, app 3,
  // wifibt 4.
  std::vector<AltSetting> settings{{Describe(stage).loaderAlt, 0, 0}};
  if (stage == Stage::Boot2 && partitioned) {
    std::vector<AltSetting> table;
    std::string ignored;
    if (ParsePartitions(partitions, &table, &ignored)) {
      settings.insert(settings.end(), table.begin(), table.end());
    }
  }
  // A stable sort keeps equal alternate numbers in insertion order.
  std::stable_sort(settings.begin(), settings.end(),
                   [](const AltSetting& a, const AltSetting& b) { return a.alt < b.alt; });
  return settings;
}

const char* Device::StatusText() const { return Describe(stage).status; }

std::filesystem::path Device::FlashFile(const std::string& name) const {
  // For example, name "app" maps to <dir>/flash/app.bin.
  return dir / "flash" / (name + ".bin");
}

bool Device::Save(std::string* error) const {
  std::error_code ec;
  std::filesystem::create_directories(dir / "flash", ec);
  const std::filesystem::path file = dir / "device.conf";
  const std::filesystem::path temp = dir / "device.conf.tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    // Writes every key that ApplySetting accepts, so LoadDevice can read the file back; `dir` and
    // `path` are not written because LoadDevice derives them from the folder.
    out << "vid=" << vid << "\npid=" << pid << "\nver=" << ver << "\ndevnum=" << devnum
        << "\nserial=" << serial << "\nstage=" << Describe(stage).name
        << "\npartitioned=" << (partitioned ? 1 : 0) << "\npartitions=" << partitions << "\n";
    if (!out.flush()) {
      *error = "cannot write " + temp.string();
      return false;
    }
  }
  // Renaming over device.conf replaces it in one step, so readers see either the old or the new
  // file, never a partial one.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    *error = "cannot write " + file.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// String fields are taken verbatim. Any partitioned value other than "1" or "true" means false.
// The partition text is validated and then stored as written, since AltSettings parses it again.
// An unknown key fails, so one stray key in device.conf makes LoadDevice reject the whole device.
bool ApplySetting(Device* device, const std::string& key, const std::string& value,
                  std::string* error) {
  if (key == "vid") {
    device->vid = value;
  } else if (key == "pid") {
    device->pid = value;
  } else if (key == "ver") {
    device->ver = value;
  } else if (key == "serial") {
    device->serial = value;
  } else if (key == "devnum") {
    long n = 0;
    if (!ParseLong(value, &n)) {
      *error = "bad devnum \"" + value + "\"";
      return false;
    }
    device->devnum = static_cast<int>(n);
  } else if (key == "stage") {
    const auto found = std::find_if(std::begin(kStages), std::end(kStages),
                                    [&](const StageName& s) { return value == s.name; });
    if (found == std::end(kStages)) {
      *error = "bad stage \"" + value + "\" (rom, boot1 or boot2)";
      return false;
    }
    device->stage = found->stage;
  } else if (key == "partitioned") {
    device->partitioned = value == "1" || value == "true";
  } else if (key == "partitions") {
    std::vector<AltSetting> table;
    if (!ParsePartitions(value, &table, error)) return false;
    device->partitions = value;
  } else {
    *error = "unknown device setting \"" + key + "\"";
    return false;
  }
  return true;
}

// `path` is the folder name, and the serial defaults to "SIM-<folder>" until a serial= line
// overrides it. The first bad setting aborts the load with its message in `error`.
std::optional<Device> LoadDevice(const std::filesystem::path& dir, std::string* error) {
  const std::filesystem::path conf = dir / "device.conf";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(conf, ec)) {
    *error = "no device.conf in " + dir.string();
    return std::nullopt;
  }
  Device device;
  device.dir = dir;
  device.path = dir.filename().string();
  device.serial = "SIM-" + device.path;
  for (const auto& [key, value] : ReadKeyValues(conf)) {
    if (!ApplySetting(&device, key, value, error)) return std::nullopt;
  }
  return device;
}

std::vector<Device> LoadDevices(const std::filesystem::path& state) {
  std::vector<Device> devices;
  std::error_code ec;
  // An unreadable state folder gives an empty list through `ec`. Subfolders without a valid
  // device.conf are skipped silently.
  for (const auto& entry : std::filesystem::directory_iterator(state, ec)) {
    if (!entry.is_directory(ec)) continue;
    std::string ignored;
    if (auto device = LoadDevice(entry.path(), &ignored)) devices.push_back(std::move(*device));
  }
  // Sorted by path because directory iteration order is unspecified.
  std::sort(devices.begin(), devices.end(),
            [](const Device& a, const Device& b) { return a.path < b.path; });
  return devices;
}

Faults LoadFaults(const std::filesystem::path& state) {
  std::map<std::string, std::string> values = ReadKeyValues(state / "faults");
  static const char* const kKeys[] = {"FAIL_CALLS", "CORRUPT_UPLOAD", "SILENT_MS",
                                      "SPAM_BYTES", "HANG",           "EXIT_CODE",
                                      "BLOCK_DELAY_MS", "CORRUPT_UPLOAD_CALLS"};
  for (const char* key : kKeys) {
    // An environment variable DFU_SIM_<KEY> replaces the file's value even when empty. An empty
    // value then fails ParseLong and falls back to the default.
    const char* env = std::getenv((std::string("DFU_SIM_") + key).c_str());
    if (env != nullptr) values[key] = env;
  }
  Faults faults;
  // A value that does not parse keeps the fallback, for example SILENT_MS=abc gives 0.
  auto number = [&](const char* key, long fallback) {
    long v = fallback;
    const auto it = values.find(key);
    if (it != values.end()) ParseLong(it->second, &v);
    return v;
  };
  faults.corruptUpload = number("CORRUPT_UPLOAD", 0) != 0;
  faults.silentMs = number("SILENT_MS", 0);
  faults.spamBytes = number("SPAM_BYTES", 0);
  faults.hang = number("HANG", 0) != 0;
  faults.exitCode = number("EXIT_CODE", -1);
  faults.blockDelayMs = number("BLOCK_DELAY_MS", 0);
  // Items that do not parse are dropped, so "2, x,3" gives {2, 3}.
  const auto callList = [&](const char* key, std::vector<long>* calls) {
    const auto it = values.find(key);
    if (it == values.end()) return;
    std::stringstream list(it->second);
    std::string item;
    while (std::getline(list, item, ',')) {
      long n = 0;
      if (ParseLong(Trim(item), &n)) calls->push_back(n);
    }
  };
  callList("FAIL_CALLS", &faults.failCalls);
  callList("CORRUPT_UPLOAD_CALLS", &faults.corruptUploadCalls);
  return faults;
}

// The exclusive lock serializes concurrent invocations so each gets its own number. If the file
// cannot be opened, 0 is returned and nothing is counted.
long CountCall(const std::filesystem::path& state) {
  const std::string file = (state / "calls").string();
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  flock(fd, LOCK_EX);
  // Zero-filled and read at most 31 bytes, so strtol always sees a terminated string and stops at
  // the newline.
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  long count = got > 0 ? std::strtol(text, nullptr, 10) : 0;
  ++count;
  const std::string updated = std::to_string(count) + "\n";
  // The file is truncated before rewriting, so a shorter number leaves no old digits behind. For
  // example, "4\n" becomes "5\n" and 5 is returned.
  if (ftruncate(fd, 0) == 0) {
    const ssize_t written = pwrite(fd, updated.data(), updated.size(), 0);
    (void)written;
  }
  flock(fd, LOCK_UN);
  close(fd);
  return count;
}

}  // namespace dfu_sim
