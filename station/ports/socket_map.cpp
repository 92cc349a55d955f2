/*
 * Keeps the table of COM numbers to serial device links that one section of an INI settings file
 * holds as COMn keys, and learns new entries for it. ReadSocketMap reads the keys through the INI
 * store, and DroppedSocketKeys scans the raw file to explain each line that read leaves out.
 * Changes compares two maps so WriteSocketMap touches only the keys that differ, then reads the
 * section back to check it. SocketLearner numbers present device links, either all at once or one
 * per call as single links appear, and both paths go through Assign and NextFree.
 */
#include "ports/socket_map.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"
#include "zemora/path.h"

namespace corvane_ports {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::wstring ComKey(int com) { return L"COM" + std::to_wstring(com); }

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Walks both strings together: where both hold a digit, each whole digit run is taken and compared
// by value, and other characters compare one by one. Example: "1.2" against "1.10" matches "1" and
// ".", then run "2" has one digit and "10" has two, so "1.2" is less.
bool SocketOrderLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
    const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the runs as numbers without converting them (they may be long).
      std::string ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
      // Leading zeros go, so "007" becomes "7"; for "000" find_first_not_of gives npos, the min
      // turns that into erasing everything, and the empty run equals a stripped "0".
      ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size()));
      rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size()));
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (ra != rb) return ra < rb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // When one string has run out, the one with fewer characters left is less, so "ab" comes before
  // "abc".
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  // Strings equal under the numeric rule, such as "a07" and "a7", fall back to plain comparison,
  // so only identical strings are equivalent; the sort and std::unique in AssignAll rely on this
  // to make duplicates adjacent.
  return a < b;
}

SocketMap ReadSocketMap(const std::wstring& iniPath, const std::wstring& section) {
  SocketMap map;
  Zemora::ini settings(iniPath.c_str());
  // Each number from 1 to the catalogue's last COM number is asked for by name; values that trim
  // to nothing never enter the map.
  for (int com = 1; com <= PortCatalogue::kMaxComNumber; ++com) {
    std::string device;
    settings.getString(section.c_str(), ComKey(com).c_str(), device);
    device = Trim(device);
    if (!device.empty()) map[com] = device;
  }
  return map;
}

std::vector<std::string> DroppedSocketKeys(const std::wstring& iniPath,
                                          const std::wstring& section) {
  std::vector<std::string> dropped;
  // Reads the file itself in binary mode because the INI store only answers for keys asked for by
  // name; Trim then drops a trailing CR.
  std::ifstream in(Zemora::path::to_native(iniPath), std::ios::binary);
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string wanted = lower(Zemora::Unicode_to_ANSI(section));
  std::map<int, std::string> seen;  // COM number -> first key's value
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // Each header decides anew, so a header without ']' or for another section ends the wanted
      // one, and keys count only between its header and the next.
      inSection = close != std::string::npos && lower(Trim(line.substr(1, close - 1))) == wanted;
      continue;
    }
    const auto equals = line.find('=');
    if (!inSection || equals == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    std::string entry = key;
    entry.append("=").append(value);
    // Example: "COM12" gives digits "12" and number 12; "COM06" fails on its leading zero, "COM"
    // on having no digits, "COM1234" on having more than three, which also keeps std::stoi far
    // from overflow.
    const std::string digits = key.size() > 3 ? key.substr(3) : std::string();
    const bool numbered = lower(key.substr(0, 3)) == "com" && !digits.empty() && digits[0] != '0' &&
                          digits.size() <= 3 &&
                          digits.find_first_not_of("0123456789") == std::string::npos;
    const int com = numbered ? std::stoi(digits) : 0;
    if (!numbered || com > PortCatalogue::kMaxComNumber) {
      dropped.push_back(entry + " is left out: not a key COM1 to COM" +
                        std::to_string(PortCatalogue::kMaxComNumber));
    } else if (const auto it = seen.find(com); it != seen.end()) {
      dropped.push_back(entry + " is left out: COM" + std::to_string(com) +
                        " is given before (" + it->second + ")");
    } else {
      seen.emplace(com, entry);
      if (value.empty()) dropped.push_back(entry + " is left out: no device");
    }
  }
  return dropped;
}

// Each COM number appears at most once: the first loop covers numbers in before (removed or
// changed), the second only numbers before lacks; equal values give no entry.
std::vector<MapChange> Changes(const SocketMap& before, const SocketMap& after) {
  std::vector<MapChange> changes;
  for (const auto& [com, path] : before) {
    const auto it = after.find(com);
    if (it == after.end()) {
      changes.push_back({com, path, ""});
    } else if (it->second != path) {
      changes.push_back({com, path, it->second});
    }
  }
  for (const auto& [com, path] : after) {
    if (!before.count(com)) changes.push_back({com, "", path});
  }
  std::sort(changes.begin(), changes.end(),
            [](const MapChange& a, const MapChange& b) { return a.com < b.com; });
  return changes;
}

bool WriteSocketMap(const std::wstring& iniPath, const std::wstring& section,
                    const SocketMap& before, const SocketMap& after) {
  Zemora::ini settings(iniPath.c_str());
  for (const MapChange& change : Changes(before, after)) {
    // A removed key is passed to the store as a null value, not as an empty string.
    const char* value = change.after.empty() ? nullptr : change.after.c_str();
    settings.setString(section.c_str(), ComKey(change.com).c_str(), value);
  }
  // True only when the whole section now reads as `after`, so if `before` did not match the file,
  // keys outside the changes make the read back differ.
  return ReadSocketMap(iniPath, section) == after;
}

std::string SectionText(const std::wstring& section, const SocketMap& map) {
  std::string text = "[" + std::string(section.begin(), section.end()) + "]\n";
  for (const auto& [com, path] : map) text += "COM" + std::to_string(com) + "=" + path + "\n";
  return text;
}

SocketLearner::SocketLearner(SocketMap existing, bool fresh, int firstCom)
    : result_(fresh ? SocketMap{} : std::move(existing)),
      firstCom_(std::clamp(firstCom, 1, PortCatalogue::kMaxComNumber)) {}

// Numbers below firstCom_ are never handed out, even when free.
int SocketLearner::NextFree() const {
  for (int com = firstCom_; com <= PortCatalogue::kMaxComNumber; ++com) {
    if (!result_.count(com)) return com;
  }
  return 0;
}

SocketLearner::Event SocketLearner::Assign(const std::string& path) {
  // A path already mapped keeps its number and is not counted in assigned_; the search is by value
  // over the whole map.
  for (const auto& [com, mapped] : result_) {
    if (mapped == path) return {Event::Kind::AlreadyMapped, com, {path}};
  }
  const int com = NextFree();
  if (com == 0) return {Event::Kind::NoNumberLeft, 0, {path}};
  result_[com] = path;
  ++assigned_;
  return {Event::Kind::Assigned, com, {path}};
}

std::vector<SocketLearner::Event> SocketLearner::AssignAll(std::vector<std::string> present) {
  // Sorting first makes new sockets take free numbers in socket order, and std::unique then
  // removes repeated paths, which the sort has placed side by side.
  std::sort(present.begin(), present.end(), SocketOrderLess);
  present.erase(std::unique(present.begin(), present.end()), present.end());
  std::vector<Event> events;
  events.reserve(present.size());
  for (const std::string& path : present) events.push_back(Assign(path));
  return events;
}

std::vector<SocketLearner::Event> SocketLearner::Observe(const std::vector<std::string>& present) {
  // What was unplugged may be plugged again and then counts as new.
  auto gone = [&](const std::string& path) { return !Contains(present, path); };
  seen_.erase(std::remove_if(seen_.begin(), seen_.end(), gone), seen_.end());
  refused_.erase(std::remove_if(refused_.begin(), refused_.end(), gone), refused_.end());

  std::vector<std::string> fresh;
  for (const std::string& path : present) {
    if (!Contains(seen_, path) && !Contains(refused_, path) && !Contains(fresh, path))
      fresh.push_back(path);
  }
  // The first call assigns nothing, not even unmapped paths; all it saw counts as handled.
  if (!started_) {
    started_ = true;
    seen_ = std::move(fresh);
    return {};
  }
  if (fresh.empty()) return {};
  // Paths that appear together cannot be told apart by plugging order, so all are refused and
  // reported in socket order; they stay refused until a call no longer lists them.
  if (fresh.size() > 1) {
    std::sort(fresh.begin(), fresh.end(), SocketOrderLess);
    refused_.insert(refused_.end(), fresh.begin(), fresh.end());
    return {{Event::Kind::Several, 0, fresh}};
  }
  // A single new path is marked handled before Assign, so later calls do not report it again while
  // it stays plugged.
  seen_.push_back(fresh.front());
  return {Assign(fresh.front())};
}

}  // namespace corvane_ports
