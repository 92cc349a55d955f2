/*
 * Lists hidraw devices under a sysfs root, reads their vendor and product from the parent's
 * uevent, and moves reports over non-blocking nodes. ListDevices keeps the names DeviceNumber
 * accepts and sorts them by number. ReadIds finds the HID_ID line and hands it to ParseHidId,
 * which checks each field with ParseHexField. WriteReport and ReadReport loop over partial
 * transfers and, when the node would block, wait in WaitReady against one deadline fixed at the
 * start, so the limit covers the whole report.
 */
#include "hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

namespace hidraw {
namespace {

constexpr char kClassFolder[] = "/class/hidraw";
constexpr char kNamePrefix[] = "hidraw";
constexpr char kHidIdKey[] = "HID_ID=";

using Clock = std::chrono::steady_clock;

// Number of a "hidrawN" name, or -1 for any other name.
long DeviceNumber(const std::string& name) {
  const size_t prefix = sizeof kNamePrefix - 1;
  // The bare prefix and any other name give -1; "hidraw12" gives 12.
  if (name.size() <= prefix || name.compare(0, prefix, kNamePrefix) != 0) return -1;
  long number = 0;
  for (size_t i = prefix; i < name.size(); ++i) {
    // Any non-digit fails, and the guard stops before number * 10 + 9 could pass LONG_MAX.
    if (name[i] < '0' || name[i] > '9' || number > (LONG_MAX - 9) / 10) return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// One hexadecimal field of at most eight digits.
bool ParseHexField(const std::string& text, unsigned long* value) {
  // At most eight digits keep the value within 32 bits; isxdigit also rejects the signs and spaces
  // that strtoul would accept.
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *value = std::strtoul(text.c_str(), nullptr, 16);
  return true;
}

// Milliseconds left until the deadline for poll(); -1 (no limit) when there is none.
int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  // Rounding up turns 0.3 ms left into 1 ms instead of 0, so poll does not return early; a
  // deadline already past gives 0, a poll that returns at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for the node to become ready for `events`; false on time-out, hang-up or error.
bool WaitReady(int fd, short events, bool limited, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(limited, deadline));
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is a time-out.
    if (n <= 0) return false;
    if (p.revents & events) return true;
    return false;  // POLLHUP, POLLERR or POLLNVAL without the wanted readiness
  }
}

// Lets unique_ptr close the directory on every return.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<std::string> ListDevices(const std::string& sysfsRoot) {
  std::vector<std::pair<long, std::string>> found;
  std::unique_ptr<DIR, DirCloser> dir(::opendir((sysfsRoot + kClassFolder).c_str()));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (const long number = DeviceNumber(name); number >= 0) found.emplace_back(number, name);
  }
  // Pairs sort by number first.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& item : found) names.push_back(std::move(item.second));
  return names;
}

bool ParseHidId(const std::string& value, DeviceIds* ids) {
  const size_t first = value.find(':');
  // Both colons must be present and everything after the second is the product field, so a third
  // colon fails its hex check; "0003:00001234:00005678" gives vendor 0x1234 and product 0x5678,
  // and the bus is checked and dropped.
  const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  if (second == std::string::npos) return false;
  unsigned long bus = 0, vendor = 0, product = 0;
  if (!ParseHexField(value.substr(0, first), &bus) ||
      !ParseHexField(value.substr(first + 1, second - first - 1), &vendor) ||
      !ParseHexField(value.substr(second + 1), &product)) {
    return false;
  }
  // USB and Bluetooth identifiers are 16 bits wide; wider ones cannot match.
  if (vendor > 0xFFFF || product > 0xFFFF) return false;
  ids->vendor = static_cast<uint16_t>(vendor);
  ids->product = static_cast<uint16_t>(product);
  return true;
}

bool ReadIds(const std::string& sysfsRoot, const std::string& name, DeviceIds* ids) {
  // The first HID_ID line decides; a missing file reads no lines and gives false.
  std::ifstream uevent(sysfsRoot + kClassFolder + "/" + name + "/device/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, sizeof kHidIdKey - 1, kHidIdKey) == 0) {
      return ParseHidId(line.substr(sizeof kHidIdKey - 1), ids);
    }
  }
  return false;
}

int OpenNode(const std::string& path) {
  int fd;
  do {
    // O_NOCTTY keeps a terminal node from becoming the controlling terminal.
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseNode(int fd) {
  if (fd >= 0) ::close(fd);
}

bool WriteReport(int fd, const unsigned char* data, size_t size, int timeoutMs) {
  if (fd < 0) return false;
  const bool limited = timeoutMs >= 0;
  // With a negative timeout the deadline is never consulted.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A zero-byte write or EAGAIN waits for POLLOUT; other errors end the report.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (!WaitReady(fd, POLLOUT, limited, deadline)) return false;
  }
  return true;
}

bool ReadReport(int fd, unsigned char* data, size_t size, int timeoutMs) {
  if (fd < 0) return false;
  const bool limited = timeoutMs >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;  // end of file: the device is gone
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // EAGAIN waits for POLLIN up to the shared deadline; bytes already stored stay in data on
    // failure.
    if (!WaitReady(fd, POLLIN, limited, deadline)) return false;
  }
  return true;
}

}  // namespace hidraw
