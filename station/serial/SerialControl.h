#pragma once
// The station's serial control: one object per burn slot, standing where the window's hidden
// communications control stood. It opens a COM port by number with a settings text
// "rate, parity, data bits, stop bits" (for example "115200, N, 8, 1"), reads everything waiting at
// once, writes byte arrays and changes the settings of an open port.
//
// The object has no thread of its own: its owner's thread reads. WaitForInput waits for bytes and
// moves them to the input that ReadComm hands out, so a packet costs one wake-up.
//
// Threads: every operation may be called from any thread; calls for one object are serialised.
// One thread waits in WaitForInput at a time (the slot's own); WakeWaiter, PollInput, writes,
// settings, OpenPort and ClosePort may come from others meanwhile (a close wakes the waiter and
// waits for it to let go of the line).
// A line that fails (adapter unplugged, peer gone) makes reads and writes fail; the port then
// stays "open" until ClosePort, the waiter returns Arrived once, and GetCommEvent reports
// kCommEventLineLost after the last waiting byte has been read.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_identity.h"

// Values of GetCommEvent.
constexpr short kCommEventNone = 0;
constexpr short kCommEventReceive = 2;  // data waiting
// This layer's own value, beyond the control's error codes: the line failed.
constexpr short kCommEventLineLost = 1012;

struct SerialControlOptions {
  // After closing a port that OpenPort found open.
  std::chrono::milliseconds reopenWait{1000};
  // At the end of every successful OpenPort.
  std::chrono::milliseconds settleWait{500};
  // WriteComm gives up when the line has accepted no byte for this long.
  std::chrono::milliseconds writeStallLimit{5000};
  // Received bytes kept for ReadComm; beyond that, new bytes are dropped and traced.
  std::size_t inputLimit = 16u << 20;
  // How OpenPort passes reopenWait and settleWait; false cuts the open short (the port is
  // closed and OpenPort fails). Empty: it sleeps. Lets an owner end the waits on stop.
  std::function<bool(std::chrono::milliseconds)> pause;
  // COM number to device path; empty: a PortCatalogue with the process-wide options.
  std::function<std::string(int comNumber)> resolveDevice;
  // Asked before a device is opened, with what the COM number's name leads to now: false (with
  // the reason in *why) refuses it, and the device is neither opened nor written. Empty: every
  // device is taken. Called inside OpenPort, under the control's own lock.
  std::function<bool(const device_identity::DeviceIdentity& device, std::string* why)>
      admitDevice;
  // With admitDevice: told the device an OpenPort opened, as it returns true (same lock).
  std::function<void(const device_identity::DeviceIdentity& device)> deviceOpened;
};

// "%d, %c, %d, %d": the settings text of a port.
std::string MakeCommSettings(int baudRate, char parity, int dataBits, int stopBits);

// The line settings a settings text stands for: "rate, parity, data bits, stop bits" with blanks
// around the fields ignored; parity one of N, O, E, M, S in any case; data bits 5 to 8; stop bits
// 1, 1.5 or 2. False (with the reason in *error) when the text is not of that form.
struct CommSettings {
  unsigned baudRate = 0;
  char parity = 'N';  // upper case
  unsigned dataBits = 8;
  unsigned stopHalves = 2;  // stop bits times two: 2, 3 or 4
};
bool ParseCommSettings(const std::string& text, CommSettings* settings, std::string* error);

// Start-up registration of the serial control: nothing to register on this platform (the layer is
// built in); traces that and returns.
void RegisterCommControl();

class SerialControl {
 public:
  explicit SerialControl(SerialControlOptions options = {});
  ~SerialControl();
  SerialControl(const SerialControl&) = delete;
  SerialControl& operator=(const SerialControl&) = delete;

  // Opens COM comNumber: a port left open is closed first and reopenWait passes; the settings
  // text is applied, the line goes into the driver's low-latency mode where supported, waiting
  // input is discarded, and settleWait passes. False (LastError says why) when the device is
  // unknown, cannot be opened or is in use, is refused by admitDevice (DeviceRefused), or the
  // settings are refused; the port is then closed.
  bool OpenPort(int comNumber, const std::string& settings);
  // The same with this open's own settle wait in place of settleWait (a batch's stagger).
  bool OpenPort(int comNumber, const std::string& settings, std::chrono::milliseconds settleWait);
  // True when a port was open and is now closed; false when none was open.
  bool ClosePort();
  bool IsOpen() const;

  // COM number served (the last one OpenPort was given; 0 before any).
  int GetCommPort() const;
  std::string GetDevice() const;

  // New settings on the open port (rate change). False, settings unchanged, when the text is
  // invalid, the driver refuses it or no port is open.
  bool PutSettings(const std::string& settings);
  std::string GetSettings() const;

  // Writes every byte or fails (port closed, line lost, line stalled past writeStallLimit).
  bool WriteComm(const unsigned char* bytes, std::size_t count);
  bool WriteComm(const std::vector<unsigned char>& bytes) {
    return WriteComm(bytes.data(), bytes.size());
  }

  // Every byte received and not yet read, at once. False when the port is not open, or the line
  // failed and no byte is left.
  bool ReadComm(std::vector<unsigned char>& bytes);
  std::vector<unsigned char> ReadComm();

  // kCommEventReceive while bytes wait, kCommEventLineLost once the line failed and they are
  // read, kCommEventNone otherwise.
  short GetCommEvent() const;

  // Waits until bytes arrive (they are then waiting for ReadComm), the
  // line fails, WakeWaiter is called or the deadline passes. Bytes that arrive while no port is
  // open, or after the line failed, are not waited for. One thread waits at a time.
  enum class InputWait { Arrived, Woken, TimedOut };
  InputWait WaitForInput(std::chrono::steady_clock::time_point deadline);
  // Without waiting: takes what the line holds now (unless another thread waits on it and takes
  // it itself); true when bytes wait for ReadComm (or the line failed just now). Any thread.
  bool PollInput();
  // Ends the current WaitForInput, or the next one. Any thread.
  void WakeWaiter();

  // Whether the driver's low-latency mode took effect at the last open.
  bool LowLatency() const;
  // Whether the last OpenPort failed because admitDevice refused the device its name led to.
  bool DeviceRefused() const;
  // Reason of the last failure ("" after a success).
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
