#include "results_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid one.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned minimum = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  unsigned code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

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

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const size_t length = Utf8SequenceLength(utf8, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(utf8, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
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

std::string ResultToJson(const BoardResult& r) {
  std::string json = "{";
  json += "\"time\":" + JsonString(r.time);
  json += ",\"com\":" + std::to_string(r.com);
  json += ",\"device\":" + JsonString(r.device);
  json += ",\"package\":" + (r.package.empty() ? std::string("null") : JsonString(r.package));
  json += ",\"package_md5\":" +
          (r.packageMd5.empty() ? std::string("null") : JsonString(r.packageMd5));
  json += std::string(",\"factory\":") + (r.factory ? "true" : "false");
  json += ",\"items\":[";
  for (size_t i = 0; i < r.items.size(); ++i) {
    if (i > 0) json += ',';
    json += "{\"key\":" + JsonString(r.items[i].key) + ",\"file\":" + JsonString(r.items[i].file) +
            ",\"size\":" + std::to_string(r.items[i].size) +
            (r.items[i].skipped ? ",\"skipped\":true}" : "}");
  }
  json += "]";
  json += ",\"bytes\":" + std::to_string(r.bytes);
  json += ",\"payload_bytes\":" + std::to_string(r.payloadBytes);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", r.durationSeconds);
  json += ",\"duration_s\":" + std::string(duration);
  json += ",\"retries\":{\"start_requests\":" + std::to_string(r.handshakeRetries) +
          ",\"naks\":" + std::to_string(r.naks) + "}";
  json += ",\"result\":" + JsonString(r.result);
  json += ",\"failure\":" + (r.failure.empty() ? std::string("null") : JsonString(r.failure));
  json += ",\"failure_class\":" +
          (r.failureClass.empty() ? std::string("null") : JsonString(r.failureClass));
  json += "}";
  return json;
}

ResultsLog::~ResultsLog() {
  if (m_fd >= 0) ::close(m_fd);
}

bool ResultsLog::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(m_lock);
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') m_needsNewline = true;
  }
  m_fd = fd;
  return true;
}

bool ResultsLog::Append(const BoardResult& result) { return AppendJson(ResultToJson(result)); }

bool ResultsLog::AppendJson(const std::string& jsonObject) {
  std::string line = jsonObject + "\n";
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd < 0) return false;
  if (m_needsNewline) line.insert(line.begin(), '\n');
  // One write per line, so concurrent appenders never interleave inside a line.
  if (!WriteAll(m_fd, line.data(), line.size()) || ::fsync(m_fd) != 0) {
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
