#include "serial/SerialControl.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/serial_line.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

struct StopBitsText {
  const char* text;
  unsigned halves;
};
constexpr StopBitsText kStopBits[] = {{"1", 2}, {"1.5", 3}, {"2", 4}};

serial_line::LineSettings ToLine(const CommSettings& comm) {
  serial_line::LineSettings line;
  line.baudRate = comm.baudRate;
  serial_line::ParityFromLetter(comm.parity, &line.parity);
  line.dataBits = comm.dataBits;
  line.stopBits = comm.stopHalves == 2   ? serial_line::StopBits::One
                  : comm.stopHalves == 3 ? serial_line::StopBits::OneAndHalf
                                         : serial_line::StopBits::Two;
  return line;
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

}  // namespace

std::string MakeCommSettings(int baudRate, char parity, int dataBits, int stopBits) {
  // Built by pieces: a zero parity character stays in the text (and is refused when parsed)
  // instead of cutting it short.
  std::string text = std::to_string(baudRate) + ", ";
  text += parity;
  text += ", " + std::to_string(dataBits) + ", " + std::to_string(stopBits);
  return text;
}

bool ParseCommSettings(const std::string& text, CommSettings* settings, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "invalid settings \"" + text + "\": " + why;
    return false;
  };
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    fields.push_back(Trim(text.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4) return fail("expected rate, parity, data bits, stop bits");
  CommSettings parsed;
  if (!serial_line::ParseSettingNumber(fields[0], &parsed.baudRate) || parsed.baudRate == 0)
    return fail("rate \"" + fields[0] + "\" is not a positive number");
  serial_line::Parity parity;
  if (fields[1].size() != 1 || !serial_line::ParityFromLetter(fields[1][0], &parity))
    return fail("parity must be one of N, O, E, M, S");
  parsed.parity = serial_line::ParityLetter(parity);
  if (!serial_line::ParseSettingNumber(fields[2], &parsed.dataBits) || parsed.dataBits < 5 ||
      parsed.dataBits > 8)
    return fail("data bits must be 5 to 8");
  parsed.stopHalves = 0;
  for (const auto& stop : kStopBits)
    if (fields[3] == stop.text) parsed.stopHalves = stop.halves;
  if (parsed.stopHalves == 0) return fail("stop bits must be 1, 1.5 or 2");
  *settings = parsed;
  return true;
}

void RegisterCommControl() {
  Zemora::OutputDebugPrintf("serial control is built in, nothing to register \n");
}

struct SerialControl::Impl {
  SerialControlOptions options;

  // Open and close, one at a time.
  std::mutex lifecycle;
  // Held by an owner's thread while it waits on the line; a close waits for it to let go.
  std::mutex pollLock;
  // The line and everything written to it or set on it.
  std::mutex io;
  bool closing = false;  // no new wait on the line; guarded by io
  std::unique_ptr<serial_line::SerialLine> line;
  std::atomic<bool> open{false};
  std::atomic<int> comPort{0};
  std::string device;
  std::string settings;
  std::atomic<bool> lowLatency{false};
  std::atomic<bool> deviceRefused{false};

  mutable std::mutex input;
  std::vector<unsigned char> inbox;
  bool lineLost = false;
  std::size_t dropped = 0;

  // The owner's wait while no line can be watched: a wake-up, or a new line. Taken after `io`
  // where both are held.
  std::mutex waitLock;
  std::condition_variable waitCv;
  bool woken = false;
  std::uint64_t lines = 0;  // lines opened so far
  serial_line::SerialLine* wakeLine = nullptr;  // the line an owner may be waiting on

  mutable std::mutex errorLock;
  std::string lastError;

  void SetError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorLock);
    lastError = text;
  }

  bool Pause(std::chrono::milliseconds wait) const {
    if (options.pause) return options.pause(wait);
    std::this_thread::sleep_for(wait);
    return true;
  }

  // Reads what the line holds into the input after a Wait saw `seen`. True when bytes came or
  // the line failed (noted once; the failure is then kept until the port closes).
  bool ReadWaiting(serial_line::SerialLine* port, int com, unsigned seen,
                   std::vector<unsigned char>& chunk) {
    bool arrived = false;
    bool lost = false;
    serial_line::LineError error;
    for (;;) {
      const long n = port->ReadSome(chunk.data(), chunk.size(), &error);
      if (n < 0) {
        lost = true;
        break;
      }
      if (n == 0) break;
      arrived = true;
      const bool drained = std::size_t(n) < chunk.size();
      std::lock_guard<std::mutex> lock(input);
      const std::size_t room =
          options.inputLimit > inbox.size() ? options.inputLimit - inbox.size() : 0;
      const std::size_t kept = std::min<std::size_t>(room, std::size_t(n));
      inbox.insert(inbox.end(), chunk.begin(), chunk.begin() + long(kept));
      if (kept < std::size_t(n)) {
        if (dropped == 0)
          Zemora::OutputDebugPrintf("COM%d input full, received bytes dropped\n", com);
        dropped += std::size_t(n) - kept;
      }
      // A short read took everything waiting; asking again would only cost a call per packet.
      if (drained) break;
    }
    // A hang-up with nothing to read would wake the waiter for ever.
    if (!lost && (seen & serial_line::kWaitHangup) && !arrived) {
      lost = true;
      error.call = "poll()";
      error.text = "the line hung up";
    }
    if (lost) {
      {
        std::lock_guard<std::mutex> lock(input);
        lineLost = true;
      }
      SetError("COM" + std::to_string(com) + " line lost: " + error.Describe());
      Zemora::OutputDebugPrintf("COM%d line lost: %s\n", com, error.Describe().c_str());
    }
    return arrived || lost;
  }

  bool LineLost() const {
    std::lock_guard<std::mutex> lock(input);
    return lineLost;
  }

  // The owner's read of the line: waits up to timeoutMs (0: not at all) while holding pollLock.
  // Empty when there is no line to watch, or (without waiting) when another thread watches it
  // and so reads what comes.
  std::optional<unsigned> WatchLine(int timeoutMs, bool* arrived) {
    std::unique_lock<std::mutex> watch(pollLock, std::defer_lock);
    if (timeoutMs == 0) {
      if (!watch.try_lock()) return std::nullopt;
    } else {
      watch.lock();
    }
    serial_line::SerialLine* port = nullptr;
    {
      std::lock_guard<std::mutex> lock(io);
      if (!closing) port = line.get();
    }
    if (port == nullptr || LineLost()) return std::nullopt;
    const unsigned seen = port->Wait(
        serial_line::kWaitReadable | (timeoutMs == 0 ? 0u : serial_line::kWaitWoken), timeoutMs);
    if (seen & (serial_line::kWaitReadable | serial_line::kWaitHangup)) {
      if (ownerChunk.empty()) ownerChunk.resize(kReadChunk);
      *arrived = ReadWaiting(port, comPort, seen, ownerChunk);
    }
    return seen;
  }
  std::vector<unsigned char> ownerChunk;  // the owner's read buffer; guarded by pollLock

  // Caller holds `lifecycle`.
  void CloseLocked() {
    {
      std::lock_guard<std::mutex> lock(io);
      closing = true;
      if (line) line->Wake();
    }
    {
      // An owner waiting on the line has been woken; the line goes once it let go.
      std::lock_guard<std::mutex> watch(pollLock);
      std::lock_guard<std::mutex> lock(io);
      {
        std::lock_guard<std::mutex> wait(waitLock);
        wakeLine = nullptr;
      }
      line.reset();
      open = false;
      closing = false;
    }
    std::lock_guard<std::mutex> lock(input);
    inbox.clear();
    lineLost = false;
    dropped = 0;
  }
};

SerialControl::SerialControl(SerialControlOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

SerialControl::~SerialControl() {
  std::lock_guard<std::mutex> lock(impl_->lifecycle);
  impl_->CloseLocked();
}

bool SerialControl::OpenPort(int comNumber, const std::string& settings) {
  return OpenPort(comNumber, settings, impl_->options.settleWait);
}

bool SerialControl::OpenPort(int comNumber, const std::string& settings,
                             std::chrono::milliseconds settleWait) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.lifecycle);
  d.deviceRefused = false;
  if (d.open) {
    d.CloseLocked();
    if (!d.Pause(d.options.reopenWait)) {
      d.SetError("COM" + std::to_string(comNumber) + ": open cut short");
      return false;
    }
  }
  d.comPort = comNumber;

  CommSettings comm;
  std::string why;
  if (!ParseCommSettings(settings, &comm, &why)) {
    d.SetError(why);
    return false;
  }
  const std::string device = d.options.resolveDevice ? d.options.resolveDevice(comNumber)
                                                     : PortCatalogue().DeviceFor(comNumber);
  if (device.empty()) {
    d.SetError("COM" + std::to_string(comNumber) + " is not a known serial port");
    return false;
  }

  // The device is looked at before it is opened: opening alone raises a real adapter's modem
  // lines. One that has gone is left to the open to report.
  device_identity::DeviceIdentity identity;
  const bool identified =
      d.options.admitDevice && device_identity::ReadDevice(device, &identity, nullptr);
  const auto refuse = [&](const std::string& reason) {
    d.deviceRefused = true;
    d.SetError("COM" + std::to_string(comNumber) + " (" + device + "): not the socket's device: " +
               reason);
    return false;
  };
  if (identified) {
    std::string reason;
    if (!d.options.admitDevice(identity, &reason)) return refuse(reason);
  }

  auto port = std::make_unique<serial_line::SerialLine>();
  serial_line::LineError error;
  if (!port->Open(device, &error)) {
    d.SetError("COM" + std::to_string(comNumber) + " (" + device + "): " + error.Describe());
    return false;
  }
  // The name may have moved to another device, or a device come, between the look and the open:
  // refused this time, looked at again at the next open.
  if (d.options.admitDevice &&
      (!identified || !device_identity::DescriptorIs(port->Descriptor(), identity))) {
    return refuse("the name led to another device while it was opened");
  }
  if (!port->Apply(ToLine(comm), &error)) {
    d.SetError("COM" + std::to_string(comNumber) + " settings " + settings + ": " +
               error.Describe());
    return false;
  }
  Zemora::OutputDebugPrintf("COM put_setting %ls port:%d \n", Widen(settings).c_str(), comNumber);

  // USB adapters otherwise hold received bytes back for up to 16 ms.
  const auto latency = port->SetLowLatency(&error);
  d.lowLatency = latency == serial_line::LowLatencyResult::Enabled;
  Zemora::OutputDebugPrintf(
      "COM%d low latency %s%s\n", comNumber,
      d.lowLatency ? "on" : "not in effect: ", d.lowLatency ? "" : error.Describe().c_str());
  if (!port->DiscardInput(&error))
    Zemora::OutputDebugPrintf("COM%d %s\n", comNumber, error.Describe().c_str());

  {
    std::lock_guard<std::mutex> io(d.io);
    d.line = std::move(port);
    d.device = device;
    d.settings = settings;
    d.open = true;
  }
  {
    std::lock_guard<std::mutex> input(d.input);
    d.inbox.clear();
    d.lineLost = false;
    d.dropped = 0;
  }
  {
    // An owner waiting without a line now waits on this one.
    std::lock_guard<std::mutex> wait(d.waitLock);
    d.wakeLine = d.line.get();
    ++d.lines;
  }
  d.waitCv.notify_all();
  d.SetError("");
  if (!d.Pause(settleWait)) {
    d.CloseLocked();
    d.SetError("COM" + std::to_string(comNumber) + ": open cut short");
    return false;
  }
  if (identified && d.options.deviceOpened) d.options.deviceOpened(identity);
  return true;
}

bool SerialControl::ClosePort() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.lifecycle);
  if (!d.open) return false;
  d.CloseLocked();
  return true;
}

bool SerialControl::IsOpen() const { return impl_->open; }

bool SerialControl::DeviceRefused() const { return impl_->deviceRefused; }

int SerialControl::GetCommPort() const { return impl_->comPort; }

std::string SerialControl::GetDevice() const {
  std::lock_guard<std::mutex> lock(impl_->io);
  return impl_->device;
}

bool SerialControl::PutSettings(const std::string& settings) {
  Impl& d = *impl_;
  CommSettings comm;
  std::string why;
  if (!ParseCommSettings(settings, &comm, &why)) {
    d.SetError(why);
    return false;
  }
  std::lock_guard<std::mutex> lock(d.io);
  if (!d.line) {
    d.SetError("settings " + settings + ": no port open");
    return false;
  }
  serial_line::LineError error;
  if (!d.line->Apply(ToLine(comm), &error)) {
    d.SetError("COM" + std::to_string(d.comPort) + " settings " + settings + ": " +
               error.Describe());
    return false;
  }
  d.settings = settings;
  return true;
}

std::string SerialControl::GetSettings() const {
  std::lock_guard<std::mutex> lock(impl_->io);
  return impl_->settings;
}

bool SerialControl::WriteComm(const unsigned char* bytes, std::size_t count) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.io);
  if (!d.line) {
    d.SetError("write: no port open");
    return false;
  }
  {
    std::lock_guard<std::mutex> input(d.input);
    if (d.lineLost) {
      d.SetError("COM" + std::to_string(d.comPort) + " write: the line is lost");
      return false;
    }
  }
  const int stallMs = int(d.options.writeStallLimit.count());
  std::size_t done = 0;
  while (done < count) {
    serial_line::LineError error;
    const long n = d.line->WriteSome(bytes + done, count - done, &error);
    if (n < 0) {
      d.SetError("COM" + std::to_string(d.comPort) + " " + error.Describe());
      return false;
    }
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    const unsigned seen = d.line->Wait(serial_line::kWaitWritable, stallMs);
    if (seen & serial_line::kWaitHangup) {
      d.SetError("COM" + std::to_string(d.comPort) + " write: the line hung up");
      return false;
    }
    if (!(seen & serial_line::kWaitWritable)) {
      d.SetError("COM" + std::to_string(d.comPort) + " write: the line took no byte for " +
                 std::to_string(stallMs) + " ms");
      return false;
    }
  }
  return true;
}

bool SerialControl::ReadComm(std::vector<unsigned char>& bytes) {
  Impl& d = *impl_;
  bytes.clear();
  if (!d.open) {
    d.SetError("read: no port open");
    return false;
  }
  std::lock_guard<std::mutex> lock(d.input);
  bytes.swap(d.inbox);
  return !(bytes.empty() && d.lineLost);
}

std::vector<unsigned char> SerialControl::ReadComm() {
  std::vector<unsigned char> bytes;
  ReadComm(bytes);
  return bytes;
}

short SerialControl::GetCommEvent() const {
  std::lock_guard<std::mutex> lock(impl_->input);
  if (!impl_->inbox.empty()) return kCommEventReceive;
  return impl_->lineLost ? kCommEventLineLost : kCommEventNone;
}

bool SerialControl::LowLatency() const { return impl_->lowLatency; }

std::string SerialControl::LastError() const {
  std::lock_guard<std::mutex> lock(impl_->errorLock);
  return impl_->lastError;
}

SerialControl::InputWait SerialControl::WaitForInput(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  Impl& d = *impl_;
  std::uint64_t lines = 0;
  {
    std::lock_guard<std::mutex> lock(d.waitLock);
    if (d.woken) {
      d.woken = false;
      return InputWait::Woken;
    }
    lines = d.lines;
  }
  int timeoutMs = -1;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timeoutMs = int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
  }
  bool arrived = false;
  if (const auto seen = d.WatchLine(timeoutMs, &arrived)) {
    if (arrived) return InputWait::Arrived;
    if (*seen & serial_line::kWaitWoken) {
      std::lock_guard<std::mutex> lock(d.waitLock);
      d.woken = false;
      return InputWait::Woken;
    }
    return Clock::now() >= deadline ? InputWait::TimedOut : InputWait::Woken;
  }
  // No line to watch: a wake-up, a new line or the deadline.
  std::unique_lock<std::mutex> lock(d.waitLock);
  const auto ready = [&] { return d.woken || d.lines != lines; };
  if (deadline == Clock::time_point::max()) {
    d.waitCv.wait(lock, ready);
  } else if (!d.waitCv.wait_until(lock, deadline, ready)) {
    return InputWait::TimedOut;
  }
  d.woken = false;
  return InputWait::Woken;
}

bool SerialControl::PollInput() {
  Impl& d = *impl_;
  bool arrived = false;
  d.WatchLine(0, &arrived);
  std::lock_guard<std::mutex> lock(d.input);
  return arrived || !d.inbox.empty();
}

void SerialControl::WakeWaiter() {
  Impl& d = *impl_;
  {
    // Not under `io`: a write that waits for a stalled line must not hold a wake-up up.
    std::lock_guard<std::mutex> lock(d.waitLock);
    d.woken = true;
    if (d.wakeLine != nullptr) d.wakeLine->Wake();
  }
  d.waitCv.notify_all();
}
