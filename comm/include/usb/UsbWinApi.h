#pragma once
// A HID device found by its USB vendor and product identifiers, talked to in fixed 8-byte
// reports, through the hidraw driver:
//
//   byte   output report (DeviceWrite)   read request (DeviceRead)   input report (DeviceRead)
//   0      report id 0x01                0x01                        report id
//   1      0x00                          0xFF                        first data byte
//   2-7    up to six data bytes, zeros   zeros                       further data bytes
//
// The caller keeps the handle (an open file descriptor, kInvalidHandle for none) and closes it
// with DeviceClose. Start handles at kInvalidHandle, not 0: DeviceOpen closes whatever descriptor
// the handle holds, and 0 is standard input. Nothing is logged: failures show only in the results. A negative count counts
// as 0; a null data pointer with a positive count gives 0 and exchanges nothing.
#include <cstdint>
#include <string>
#include <utility>

#include "zemora/export.h"

class ZEM_EXPORT UsbWinApi {
 public:
  using Handle = int;
  static constexpr Handle kInvalidHandle = -1;
  static constexpr int kReportSize = 8;
  // Data bytes carried by one output report, and delivered from one input report.
  static constexpr int kWriteDataSize = 6;
  static constexpr int kReadDataSize = 7;
  static constexpr int kMaxDevicesExamined = 128;
  // Longest a write or a read waits for the device, so a silent one cannot hang a caller.
  static constexpr int kDefaultTimeoutMs = 3000;

  struct Options {
    // Where sysfs and the device nodes are; tests point them at a tree of their own.
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    // Time limit of every report written or read; negative waits without limit.
    int timeoutMs = kDefaultTimeoutMs;
  };

  UsbWinApi() = default;
  explicit UsbWinApi(Options options) : m_options(std::move(options)) {}

  // Closes whatever `handle` holds, then opens the first HID device (hidraw0, hidraw1, ..., at
  // most kMaxDevicesExamined of them) whose vendor and product identifiers match, for reading and
  // writing. 1 when one was opened (handle refers to it, a non-blocking descriptor), 0 otherwise
  // (handle is kInvalidHandle). A matching device that cannot be opened is passed over.
  int DeviceOpen(Handle& handle, uint16_t vendorId, uint16_t productId) const;

  // Sends one output report carrying the first min(count, 6) bytes of data; further bytes are
  // not sent. Non-zero when the whole report was written within the time limit.
  int DeviceWrite(Handle handle, const unsigned char* data, int count) const;

  // Sends the read request, then reads one input report and copies its bytes 1 to min(count, 7)
  // to data. Non-zero when the request was written and the report read within the time limits;
  // the read is tried, and the bytes copied, even when the request could not be written.
  int DeviceRead(Handle handle, unsigned char* data, int count) const;

  // Closes the handle (if open) and sets it to kInvalidHandle.
  void DeviceClose(Handle& handle) const;

  const Options& options() const { return m_options; }

 private:
  Options m_options;
};
