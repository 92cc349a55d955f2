/*
 * Records which serial device a name leads to and later tells whether a fresh record is still the
 * same device. ReadDevice stats the name twice (lstat for a link, stat for the node it reaches),
 * insists on a character device, and keeps its device number, inode and change time. It then sorts
 * the node into USB adapter, pseudo-terminal or other, and notes matching links under the serial
 * by-path and by-id folders. SameDevice compares a noted record with a new one by rules chosen per
 * kind, DescriptorIs checks an open descriptor against a record, and Describe renders one as text.
 * The roots prefix every sysfs and dev path.
 */
#include "platform/device_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace device_identity {
namespace {

// Unix98 pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveLastMajor = 143;

int64_t Nanoseconds(const timespec& time) {
  // Folds a timestamp into one exact count: 2 s and 5 ns give 2000000005, so change times compare
  // without rounding.
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The first link of `folder` (sorted) that leads to `node`; "" when none does.
std::string LinkTo(const fs::path& folder, const std::string& node) {
  // Any directory error, a missing folder included, ends the scan quietly; sorting makes the pick
  // independent of directory order when several links lead to the node.
  std::error_code ec;
  std::vector<std::string> hits;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (CanonicalPath(it->path().string()) == node) hits.push_back(it->path().string());
  }
  std::sort(hits.begin(), hits.end());
  return hits.empty() ? std::string() : hits.front();
}

// The USB device above the character device in sysfs (/sys/dev/char/MAJ:MIN leads to the tty
// class device, whose parents lead to the adapter): its ids, serial number and place.
bool ReadUsb(const Roots& roots, dev_t device, DeviceIdentity* identity) {
  // Device 4:64 gives <sys root>/dev/char/4:64; canonical resolution of that link yields the class
  // device's real path.
  const fs::path charDevice = fs::path(roots.sys) / "dev/char" /
                              (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  std::error_code ec;
  const fs::path classDevice = fs::canonical(charDevice, ec);
  if (ec) return false;
  // The climb stops at the canonical sysfs root, so folders above it are never taken for the USB
  // device.
  const fs::path top = fs::canonical(roots.sys, ec);
  if (ec) return false;
  for (fs::path up = classDevice; up.has_relative_path() && up != top; up = up.parent_path()) {
    // The first ancestor holding a regular idVendor file is taken as the USB device: its idProduct
    // is read unchecked (empty when missing), an absent serial gives an empty one, and its full
    // path serves as the place.
    if (!IsRegularFile(up / "idVendor")) continue;
    identity->vendor = FirstLine(up / "idVendor");
    identity->product = FirstLine(up / "idProduct");
    identity->serial = IsRegularFile(up / "serial") ? FirstLine(up / "serial") : std::string();
    identity->position = up.string();
    return true;
  }
  return false;
}

// All three must match, so a node with the same device number but another inode or change time
// counts as a different node.
bool SameNode(const DeviceIdentity& a, const DeviceIdentity& b) {
  return a.deviceNumber == b.deviceNumber && a.inode == b.inode && a.changedNs == b.changedNs;
}

// Vendor abcd, product 0012, no serial and a place ending in 1-2 give "usb abcd:0012 without
// serial number at 1-2".
std::string UsbText(const DeviceIdentity& id) {
  return "usb " + id.vendor + ":" + id.product +
         (id.serial.empty() ? std::string(" without serial number") : " serial " + id.serial) +
         " at " + fs::path(id.position).filename().string();
}

}  // namespace

const char* DeviceKindName(DeviceKind kind) {
  static constexpr const char* kNames[] = {"device", "USB adapter", "pseudo-terminal"};
  const auto index = static_cast<size_t>(kind);
  // Values past the table fall back to "device".
  return index < std::size(kNames) ? kNames[index] : "device";
}

bool ReadDevice(const std::string& name, DeviceIdentity* identity, std::string* error,
                const Roots& roots) {
  // Filled locally and moved out only at the end, so *identity is left untouched on every failure;
  // error may be null.
  DeviceIdentity id;
  id.name = name;
  struct stat linkStat {};
  if (::lstat(name.c_str(), &linkStat) != 0) {
    if (error) *error = name + ": " + std::strerror(errno);
    return false;
  }
  // lstat looked at the name itself; stat follows a link to the node, which must be a character
  // device.
  struct stat nodeStat {};
  if (::stat(name.c_str(), &nodeStat) != 0) {
    if (error) *error = name + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISCHR(nodeStat.st_mode)) {
    if (error) *error = name + ": not a character device";
    return false;
  }
  id.node = CanonicalPath(name);
  id.deviceNumber = static_cast<uint64_t>(nodeStat.st_rdev);
  id.inode = static_cast<uint64_t>(nodeStat.st_ino);
  id.changedNs = Nanoseconds(nodeStat.st_ctim);
  // The link's own inode and change time let SameDevice see that the link was made anew.
  if (S_ISLNK(linkStat.st_mode)) {
    id.nameIsLink = true;
    id.linkInode = static_cast<uint64_t>(linkStat.st_ino);
    id.linkChangedNs = Nanoseconds(linkStat.st_ctim);
  }
  const unsigned deviceMajor = major(nodeStat.st_rdev);
  // USB is checked before the pseudo-terminal majors; when neither applies, the kind keeps its
  // default.
  if (ReadUsb(roots, nodeStat.st_rdev, &id)) {
    id.kind = DeviceKind::Usb;
  } else if (deviceMajor >= kPtySlaveFirstMajor && deviceMajor <= kPtySlaveLastMajor) {
    id.kind = DeviceKind::PseudoTerminal;
  }
  // Each stays empty when no link in that folder leads to the node.
  id.byPath = LinkTo(fs::path(roots.dev) / "serial/by-path", id.node);
  id.byId = LinkTo(fs::path(roots.dev) / "serial/by-id", id.node);
  *identity = std::move(id);
  return true;
}

bool DescriptorIs(int fd, const DeviceIdentity& identity) {
  // Compares the same three fields as SameNode, so an opened descriptor matches only the very node
  // that was read; false when fstat fails.
  struct stat openStat {};
  if (::fstat(fd, &openStat) != 0) return false;
  return static_cast<uint64_t>(openStat.st_rdev) == identity.deviceNumber &&
         static_cast<uint64_t>(openStat.st_ino) == identity.inode &&
         Nanoseconds(openStat.st_ctim) == identity.changedNs;
}

bool SameDevice(const DeviceIdentity& noted, const DeviceIdentity& now, std::string* why) {
  // differ stores the reason when why is given and always returns false, so every return through
  // it is a mismatch.
  const auto differ = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  // A change of kind is a mismatch before any kind-specific rule is tried.
  if (noted.kind != now.kind) {
    return differ(std::string("a ") + DeviceKindName(now.kind) + " instead of a " +
                  DeviceKindName(noted.kind));
  }
  switch (now.kind) {
    case DeviceKind::Usb: {
      if (now.vendor != noted.vendor || now.product != noted.product) {
        return differ("usb " + now.vendor + ":" + now.product + " instead of " + noted.vendor +
                      ":" + noted.product);
      }
      // A serial counts only when the noted one is non-empty: an adapter with a serial matches on
      // any port, while one without must stay at the same place.
      const bool sameSerial = !noted.serial.empty() && now.serial == noted.serial;
      if (sameSerial || now.position == noted.position) return true;
      return differ(UsbText(now) + " instead of " + UsbText(noted));
    }
    case DeviceKind::PseudoTerminal: {
      // Same node, or else a link of the same name that now has another inode or change time,
      // whatever node it reaches.
      if (SameNode(noted, now)) return true;
      // The link the socket is named by, made anew: handed over by whoever serves the socket.
      const bool handedOver = noted.nameIsLink && now.nameIsLink && now.name == noted.name &&
                              (now.linkInode != noted.linkInode ||
                               now.linkChangedNs != noted.linkChangedNs);
      if (handedOver) return true;
      return differ(now.node + " is another pseudo-terminal than the one " +
                    (noted.nameIsLink ? "the socket's link was given" : "the socket was given"));
    }
    case DeviceKind::Other:
      // Other devices match on device number alone.
      if (now.deviceNumber == noted.deviceNumber) return true;
      return differ("device " + std::to_string(major(now.deviceNumber)) + ":" +
                    std::to_string(minor(now.deviceNumber)) + " instead of " +
                    std::to_string(major(noted.deviceNumber)) + ":" +
                    std::to_string(minor(noted.deviceNumber)));
  }
  // Reached only for a kind value outside the cases above.
  return differ("unknown kind of device");
}

std::string Describe(const DeviceIdentity& identity) {
  // Starts with the node, prefixed by the name and an arrow when they differ; USB devices add
  // UsbText, all others their major:minor, then any by-path and by-id links.
  std::string text = identity.node;
  if (identity.name != identity.node) text = identity.name + " -> " + text;
  text += std::string(" (") + DeviceKindName(identity.kind);
  if (identity.kind == DeviceKind::Usb) text += ", " + UsbText(identity);
  if (identity.kind != DeviceKind::Usb) {
    text += " " + std::to_string(major(identity.deviceNumber)) + ":" +
            std::to_string(minor(identity.deviceNumber));
  }
  if (!identity.byPath.empty()) text += ", " + identity.byPath;
  if (!identity.byId.empty()) text += ", " + identity.byId;
  return text + ")";
}

std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  // weakly_canonical also accepts paths whose tail does not exist; on error the input comes back
  // unchanged.
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

std::string FirstLine(const std::string& file) {
  // An unreadable file gives an empty string; trailing carriage returns and spaces are trimmed.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing.
  return fs::is_regular_file(path, ec);
}

}  // namespace device_identity
