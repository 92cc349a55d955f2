#pragma once
// Which device a serial port's name leads to, so that a socket can tell its own adapter from a
// device that later takes the same name: the node's instance (device number, inode, the time it
// was made), the link the name is, and for a USB adapter what the kernel tells of it (vendor,
// product, serial number, the USB port it is plugged into) and the names udev gives it. Read by
// name before the device is opened, so that a device that is not the socket's is never opened
// (an open alone raises the modem lines of a real adapter), and checked against the descriptor
// after the open.
#include <cstdint>
#include <string>

namespace device_identity {

// Small readers of sysfs and /dev, shared with the port inventory: a path with its links
// resolved (the path itself when it cannot be), a file's first line without its line end (""
// when unreadable), and whether a path is a regular file.
std::string CanonicalPath(const std::string& path);
std::string FirstLine(const std::string& file);
bool IsRegularFile(const std::string& path);

// Roots of sysfs and /dev, replaceable for tests.
struct Roots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

enum class DeviceKind { Other, Usb, PseudoTerminal };
const char* DeviceKindName(DeviceKind kind);

struct DeviceIdentity {
  std::string name;  // as the socket names it
  std::string node;  // the node it leads to, links resolved
  DeviceKind kind = DeviceKind::Other;
  // The node's instance: a pseudo-terminal made anew under a number used before has the same
  // device number and inode but a new change time.
  uint64_t deviceNumber = 0;
  uint64_t inode = 0;
  int64_t changedNs = 0;
  // When the name is a symbolic link: the link's own instance (a link made anew is a new one).
  bool nameIsLink = false;
  uint64_t linkInode = 0;
  int64_t linkChangedNs = 0;
  // udev's names of the node now (full paths), "" when none.
  std::string byPath;
  std::string byId;
  // A USB adapter: ids as sysfs writes them ("0403", "6001"), its serial number ("" when it has
  // none) and its USB device in sysfs, which names the chain of ports it is plugged into.
  std::string vendor;
  std::string product;
  std::string serial;
  std::string position;
};

// What `name` leads to now. False (error says why) when it cannot be read, e.g. it is absent.
bool ReadDevice(const std::string& name, DeviceIdentity* identity, std::string* error,
                const Roots& roots = {});

// Whether the open descriptor is the very node `identity` was read from (the name did not move
// to another device between the reading and the open).
bool DescriptorIs(int fd, const DeviceIdentity& identity);

// Whether `now` is the socket's device that `noted` describes:
//   - a USB adapter: the same vendor and product, and the same serial number or the same USB
//     port (an adapter re-plugged elsewhere keeps its serial number; one without a serial number
//     is known by its port, as is a board's own adapter put into the socket);
//   - a pseudo-terminal: the same one, or a new one that the socket's link was made to name
//     anew (whoever serves the socket hands it over by re-pointing the link); another one under
//     an unchanged name is someone else's;
//   - any other device: the same device number.
// False with what differs in *why.
bool SameDevice(const DeviceIdentity& noted, const DeviceIdentity& now, std::string* why);

// One line for logs: "/dev/ttyUSB2 (usb 0403:6001 serial A1B2, by-path ...)".
std::string Describe(const DeviceIdentity& identity);

}  // namespace device_identity
