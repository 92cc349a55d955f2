#pragma once
// HID devices of the Linux hidraw driver: the class devices listed in sysfs, their vendor and
// product identifiers, and report exchange on a device node with a time limit. The only source
// file that knows sysfs and hidraw is hidraw_linux.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hidraw {

struct DeviceIds {
  uint16_t vendor = 0;
  uint16_t product = 0;
};

// Names of the hidraw class devices under sysfsRoot ("hidraw0", "hidraw1", ...), in the order of
// their numbers (hidraw9 before hidraw10). Empty when the class folder is missing.
std::vector<std::string> ListDevices(const std::string& sysfsRoot);

// Identifiers of one class device from the HID_ID line of its parent's uevent
// ("HID_ID=0003:00001234:00005678": bus, vendor, product in hexadecimal). False when the file
// cannot be read or holds no valid line.
bool ReadIds(const std::string& sysfsRoot, const std::string& name, DeviceIds* ids);

// Parses the value of a HID_ID line ("0003:00001234:00005678").
bool ParseHidId(const std::string& value, DeviceIds* ids);

// Opens a device node for reading and writing, without blocking (the time limits below do the
// waiting); -1 when it cannot be opened.
int OpenNode(const std::string& path);
void CloseNode(int fd);

// Writes the whole report. hidraw takes one report per write(); a node that accepts only part
// (a terminal standing in for a device) gets the rest in further writes. False on failure, or
// when the report is not through within timeoutMs (negative: no limit).
bool WriteReport(int fd, const unsigned char* data, size_t size, int timeoutMs);

// Reads until `size` bytes have come (hidraw hands a whole report to one read()). False on
// failure, hang-up, or when they have not come within timeoutMs (negative: no limit); the bytes
// that did come are in data.
bool ReadReport(int fd, unsigned char* data, size_t size, int timeoutMs);

}  // namespace hidraw
