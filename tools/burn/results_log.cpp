/*
 * Builds one JSON record per board result and appends it to a results file as a single line,
 * syncing each line to the disk. ResultToJson maps a BoardResult to an ordered object, JsonLine
 * serializes it, and ResultsLog::Append passes it to AppendJson, which writes under the mutex that
 * Open and LastError also take. Open must succeed before any append; until then AppendJson returns
 * false. Open also checks whether the file ends in the middle of a line, so that the next record
 * starts on a fresh line.
 */
#include "results_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A single write may accept fewer bytes than asked, so this loops until every byte is written. A
// write interrupted by a signal is retried. Any other error returns false with errno left for the
// caller.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Text fields hold what the station was told (board messages, file names), which need not be
// valid UTF-8; a record must still be written.
std::string JsonLine(const JsonRecord& record) {
  // An indent of -1 puts everything on one line. The replace handler puts U+FFFD in place of bad
  // UTF-8 instead of throwing. ensure_ascii false keeps other non-ASCII text as it is.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonRecord TextOrNull(const std::string& text) {
  return text.empty() ? JsonRecord(nullptr) : JsonRecord(text);
}

JsonRecord ResultToJson(const BoardResult& r) {
  JsonRecord items = JsonRecord::array();
  for (const BoardResultItem& item : r.items) {
    items.push_back({{"key", item.key}, {"file", item.file}, {"size", item.size}});
    if (item.skipped) items.back()["skipped"] = true;
  }
  JsonRecord json;
  json["time"] = r.time;
  json["station"] = r.station;
  json["com"] = r.com;
  json["device"] = r.device;
  json["package"] = TextOrNull(r.package);
  json["package_md5"] = TextOrNull(r.packageMd5);
  json["package_key_id"] = TextOrNull(r.packageKeyId);
  json["settings_digest"] = TextOrNull(r.settingsDigest);
  json["factory"] = r.factory;
  json["items"] = std::move(items);
  json["bytes"] = r.bytes;
  json["payload_bytes"] = r.payloadBytes;
  // Rounds to three decimals: 12.34567 s becomes 12345.67, rounds to 12346, and is stored as
  // 12.346.
  json["duration_s"] = std::round(r.durationSeconds * 1000) / 1000;  // milliseconds are enough
  json["retries"] = {{"start_requests", r.handshakeRetries}, {"naks", r.naks}};
  json["result"] = r.result;
  json["failure"] = TextOrNull(r.failure);
  json["failure_class"] = TextOrNull(r.failureClass);
  // Identity and label are left out when empty, while the TextOrNull fields above stay present as
  // null.
  if (!r.identity.empty()) json["identity"] = r.identity;
  if (!r.label.empty()) json["label"] = r.label;
  if (r.cycle) {
    json["slot"] = r.cycle->slot;
    json["board"] = r.cycle->board;
    // A cycle time that is not known yet is written as null rather than left out, so every cycle
    // record has the same fields.
    const auto orNull = [](const std::optional<long long>& ms) {
      return ms ? JsonRecord(*ms) : JsonRecord(nullptr);
    };
    json["wait_ms"] = orNull(r.cycle->waitMs);
    json["burn_ms"] = r.cycle->burnMs;
    json["removal_ms"] = orNull(r.cycle->removalMs);
    json["removed"] = r.cycle->removed;
  }
  return json;
}

ResultsLog::~ResultsLog() {
  if (m_fd >= 0) ::close(m_fd);
}

bool ResultsLog::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(m_lock);
  // O_APPEND sends every write to the current end of the file. Read access is needed for the pread
  // of the last byte below.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // An empty file, or a failed fstat or pread, skips the check and leaves m_needsNewline false.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') m_needsNewline = true;
  }
  m_fd = fd;
  return true;
}

bool ResultsLog::Append(const BoardResult& result) { return AppendJson(ResultToJson(result)); }

bool ResultsLog::AppendJson(const JsonRecord& record) {
  // The line is built before the lock is taken, so serialization does not hold up other appenders.
  std::string line = JsonLine(record) + "\n";
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd < 0) return false;
  // The repairing line feed joins the record in the same write instead of going out as a write of
  // its own.
  if (m_needsNewline) line.insert(line.begin(), '\n');
  // One write per line, so concurrent appenders never interleave inside a line.
  if (!WriteAll(m_fd, line.data(), line.size()) || ::fsync(m_fd) != 0) {
    // A failure leaves m_needsNewline as it was, so the next call prepends the line feed again.
    m_lastError = std::strerror(errno);
    return false;
  }
  m_needsNewline = false;
  return true;
}

std::string ResultsLog::LastError() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lastError;
}
