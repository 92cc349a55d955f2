/*
 * Appends settings and station events, one JSON object per line, to a day's audit file in the
 * station's Logs folder. It also turns two readings of an INI file into a list of changed keys.
 * ReadSettingsSnapshot reads the file into SECTION/KEY pairs, SettingsChanges compares two
 * snapshots key by key, and AppendAudit writes each event with time, user and program.
 * SettingsDigest fingerprints the whole file with SHA-256.
 */
#include "package/AuditLog.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "package/SettingsLock.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {


// Loops because write may take only part of the text. An interrupted call is retried, and a write
// of 0 bytes counts as failure so the loop cannot spin.
bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // to_time_t gives only whole seconds, so the milliseconds come from the remainder of the epoch
  // count. The text has the form YYYY-MM-DDThh:mm:ss.mmmZ in UTC.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

// The file is named after the local date, so each local day gets its own file.
std::string AuditFileName(const std::tm& localDate) {
  char name[80];
  std::snprintf(name, sizeof name, "audit-%04d%02d%02d.jsonl", localDate.tm_year + 1900,
                localDate.tm_mon + 1, localDate.tm_mday);
  return name;
}

std::string CurrentUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // Falls back to "uid N" when the account has no passwd entry or the lookup fails.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

bool AppendAudit(const std::wstring& stationRoot, const std::string& program,
                 const AuditEvent& event) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The Logs folder is created on every call. mkdir's result, including the error for a folder
  // that already exists, is not checked; open below reports any real problem.
  const std::string folder = Zemora::path::to_native(stationRoot) + "/Logs";
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + AuditFileName(local);

  // ordered_json keeps the fields in the order set here. old and new are null when the value was
  // absent, and detail is left out when empty.
  nlohmann::ordered_json line;
  line["time"] = UtcTimestamp();
  line["user"] = CurrentUserName();
  line["program"] = program;
  line["event"] = event.event;
  line["key"] = event.key;
  line["old"] = event.oldValue ? nlohmann::ordered_json(*event.oldValue) : nullptr;
  line["new"] = event.newValue ? nlohmann::ordered_json(*event.newValue) : nullptr;
  if (!event.detail.empty()) line["detail"] = event.detail;
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing, so a bad byte in a
  // value never loses the line.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // O_APPEND puts every write at the current end of the file, and O_NOFOLLOW refuses a symbolic
  // link in place of the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // One write per line: several programs of the station may append at once.
  const bool written = fd >= 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  // errno is saved before close, which may change it, so the log names the error from open, write
  // or fsync.
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    LOG(ERROR) << "cannot append to the audit file " << path << ": " << std::strerror(saved);
  }
  // True only when the whole line was written and fsync succeeded.
  return written;
}

// Returns "" when the file cannot be opened or read or the digest fails. Otherwise it returns
// "sha256:" and 64 lowercase hex digits, the high nibble of each byte first.
std::string SettingsDigest(const std::wstring& iniPath) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(Zemora::path::to_native(iniPath).c_str(), "rb"), &std::fclose);
  if (!file) return std::string();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::string();
  unsigned char buffer[16384];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), buffer, got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (std::ferror(file.get()) != 0 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

namespace {

std::string Trim(const std::string& text) {
  // \r is stripped too, so the lines of a CRLF file compare the same as LF ones.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::optional<std::string> Shown(const std::string& key, const std::optional<std::string>& value) {
  // The password key is compared in the snapshot's upper-case SECTION/KEY form. Only a present
  // value is masked, so a removed password still shows as null.
  const std::string secret = "SECURITY/" + Upper(Zemora::Unicode_to_UTF8(kEngineerPasswordKey));
  if (value && key == secret) return std::string("(set)");
  return value;
}

}  // namespace

SettingsSnapshot ReadSettingsSnapshot(const std::wstring& iniPath) {
  SettingsSnapshot snapshot;
  // A file that cannot be opened yields an empty snapshot, since getline fails at once.
  std::ifstream in(Zemora::path::to_native(iniPath), std::ios::binary);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Upper(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Keys before any section header get an empty section, as "/KEY". Section and key names are
    // upper-cased so that case alone is not a change, and values are read in the ANSI code page
    // and stored as UTF-8.
    const std::string key = section + "/" + Upper(Trim(line.substr(0, equals)));
    // The first of repeated keys is the one the store reads.
    snapshot.emplace(key, Zemora::Unicode_to_UTF8(Zemora::ANSI_to_Unicode(Trim(line.substr(equals + 1)))));
  }
  return snapshot;
}

std::vector<AuditEvent> SettingsChanges(const SettingsSnapshot& before,
                                        const SettingsSnapshot& after) {
  std::vector<AuditEvent> changes;
  const auto valueIn = [](const SettingsSnapshot& snapshot, const std::string& key) {
    const auto it = snapshot.find(key);
    return it == snapshot.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Takes the union of both key sets, so added and removed keys are compared too. A key only in
  // after has a null old value; a key only in before has a null new value.
  SettingsSnapshot keys = before;
  keys.insert(after.begin(), after.end());
  for (const auto& [key, unused] : keys) {
    const auto old = valueIn(before, key);
    const auto now = valueIn(after, key);
    // Values are compared before masking, so a changed password is still reported, with "(set)" on
    // both sides.
    if (old == now) continue;
    changes.push_back({"change", key, Shown(key, old), Shown(key, now), ""});
  }
  return changes;
}
