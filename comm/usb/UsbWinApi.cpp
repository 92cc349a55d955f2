/*
 * Drives a HID device through hidraw nodes using fixed-size reports. Each report starts with a
 * report id and a command byte. DeviceOpen scans the sysfs device list, checking at most
 * kMaxDevicesExamined entries, and keeps the first node whose ids match and which opens.
 * DeviceWrite sends one write report. DeviceRead sends a read-request report and then reads one
 * report back, copying the payload from offset 1. Every call returns 1 on success and 0 otherwise.
 */
#include "usb/UsbWinApi.h"

#include <algorithm>
#include <cstring>

#include "../platform/hidraw.h"

namespace {

constexpr unsigned char kReportId = 0x01;
constexpr unsigned char kWriteCommand = 0x00;
constexpr unsigned char kReadCommand = 0xFF;

// Negative counts become zero, so memcpy never gets a negative count turned into a huge size.
int Clamp(int count, int most) { return std::clamp(count, 0, most); }

}  // namespace

int UsbWinApi::DeviceOpen(Handle& handle, uint16_t vendorId, uint16_t productId) const {
  // Any handle already held is closed first, so a failed scan leaves the handle at kInvalidHandle.
  DeviceClose(handle);
  const std::vector<std::string> devices = hidraw::ListDevices(m_options.sysfsRoot);
  const size_t examined = std::min<size_t>(devices.size(), kMaxDevicesExamined);
  for (size_t i = 0; i < examined; ++i) {
    hidraw::DeviceIds ids;
    if (!hidraw::ReadIds(m_options.sysfsRoot, devices[i], &ids)) continue;
    if (ids.vendor != vendorId || ids.product != productId) continue;
    const int fd = hidraw::OpenNode(m_options.devRoot + "/" + devices[i]);
    // A matching entry whose node fails to open is skipped, and the scan moves on to the next
    // matching device.
    if (fd < 0) continue;
    handle = fd;
    return 1;
  }
  return 0;
}

int UsbWinApi::DeviceWrite(Handle handle, const unsigned char* data, int count) const {
  const int used = Clamp(count, kWriteDataSize);
  if (used > 0 && data == nullptr) return 0;
  // Bytes after the two header bytes start at zero, so a short payload goes out padded to the full
  // report size.
  unsigned char report[kReportSize] = {kReportId, kWriteCommand};
  if (used > 0) std::memcpy(report + 2, data, static_cast<size_t>(used));
  return hidraw::WriteReport(handle, report, sizeof report, m_options.timeoutMs) ? 1 : 0;
}

int UsbWinApi::DeviceRead(Handle handle, unsigned char* data, int count) const {
  const int used = Clamp(count, kReadDataSize);
  if (used > 0 && data == nullptr) return 0;
  unsigned char report[kReportSize] = {kReportId, kReadCommand};
  const bool requested = hidraw::WriteReport(handle, report, sizeof report, m_options.timeoutMs);
  const bool answered = hidraw::ReadReport(handle, report, sizeof report, m_options.timeoutMs);
  if (used > 0) std::memcpy(data, report + 1, static_cast<size_t>(used));
  return requested && answered ? 1 : 0;
}

void UsbWinApi::DeviceClose(Handle& handle) const {
  hidraw::CloseNode(handle);
  handle = kInvalidHandle;
}
