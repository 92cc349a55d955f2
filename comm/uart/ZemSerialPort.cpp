/*
 * Drives one serial line with a background monitoring thread. OpenSerialPort finds the device for
 * a COM number, opens it and applies settings parsed from a settings text, and StartMonitoring
 * then runs ThreadProc. That thread waits on the line and passes each received byte to either an
 * owner object or a callback, on the thread itself. WriteToPort queues one write at a time in a
 * shared buffer, which the thread drains through WriteChar. m_csComm guards the line and m_dcb,
 * while m_csState guards the flags and the write progress; where both are taken, m_csComm comes
 * first.
 */
#include "uart/ZemSerialPort.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/serial_line.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

// ReceiveChar reads at most this many bytes per call, into a buffer on the stack.
constexpr std::size_t kReadChunk = 4096;
// GetSerialport skips catalogue entries numbered 0 or above this value.
constexpr unsigned kMaxProbedPort = 255;

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The "baud=%d parity=%c data=%d stop=%d" text on top of the settings in *line: keys in any order
// and case; false (*line unchanged) when a key or value is not understood.
bool BuildLineSettings(const std::string& text, serial_line::LineSettings* line) {
  // Works on a copy, so a failure part-way leaves *line as it was, and keys that are absent keep
  // their values from *line.
  serial_line::LineSettings result = *line;
  std::istringstream in(text);
  std::string word;
  // Words are split on whitespace, so an empty text succeeds and changes nothing.
  while (in >> word) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = Lower(word.substr(0, equals));
    const std::string value = Lower(word.substr(equals + 1));
    if (key == "baud") {
      if (!serial_line::ParseSettingNumber(value, &result.baudRate) || result.baudRate == 0)
        return false;
    } else if (key == "parity") {
      if (value.size() != 1 || !serial_line::ParityFromLetter(value[0], &result.parity))
        return false;
    } else if (key == "data") {
      // Only 5 to 8 data bits are accepted.
      if (!serial_line::ParseSettingNumber(value, &result.dataBits) || result.dataBits < 5 ||
          result.dataBits > 8)
        return false;
    } else if (key == "stop") {
      // OpenSerialPort builds this value from an unsigned number, so from there only stop bits of
      // 1 or 2 can succeed.
      if (value == "1")
        result.stopBits = serial_line::StopBits::One;
      else if (value == "1.5")
        result.stopBits = serial_line::StopBits::OneAndHalf;
      else if (value == "2")
        result.stopBits = serial_line::StopBits::Two;
      else
        return false;
    } else {
      // One unknown key fails the whole text.
      return false;
    }
  }
  *line = result;
  return true;
}

struct ParityCode {
  serial_line::Parity parity;
  std::uint8_t code;
};
constexpr ParityCode kParityCodes[] = {
    {serial_line::Parity::None, ZemSerialDCB::NOPARITY},
    {serial_line::Parity::Odd, ZemSerialDCB::ODDPARITY},
    {serial_line::Parity::Even, ZemSerialDCB::EVENPARITY},
    {serial_line::Parity::Mark, ZemSerialDCB::MARKPARITY},
    {serial_line::Parity::Space, ZemSerialDCB::SPACEPARITY},
};

// Fields not set here keep ZemSerialDCB's defaults, and a parity missing from the table keeps the
// default parity. Any stop setting other than One or OneAndHalf maps to two stop bits.
ZemSerialDCB ToDCB(const serial_line::LineSettings& line) {
  ZemSerialDCB dcb;
  dcb.BaudRate = line.baudRate;
  dcb.ByteSize = std::uint8_t(line.dataBits);
  for (const auto& p : kParityCodes)
    if (p.parity == line.parity) dcb.Parity = p.code;
  dcb.StopBits = line.stopBits == serial_line::StopBits::One          ? ZemSerialDCB::ONESTOPBIT
                 : line.stopBits == serial_line::StopBits::OneAndHalf ? ZemSerialDCB::ONE5STOPBITS
                                                                      : ZemSerialDCB::TWOSTOPBITS;
  return dcb;
}

}  // namespace

ZemSerialPort::ZemSerialPort() = default;

// The thread is stopped before the line it uses is released.
ZemSerialPort::~ZemSerialPort() {
  StopMonitoring();
  std::lock_guard<std::mutex> lock(m_csComm);
  m_hComm.reset();
}

// m_threadId holds an id only while ThreadProc runs, so this is false when no thread is running.
bool ZemSerialPort::OnMonitorThread() const {
  return m_threadId.load() == std::this_thread::get_id();
}

// Returns 1 when the line is open, even if its settings could not be applied, and 0 otherwise. The
// owner pointer is read as an owner object or as a callback, according to type. The call is
// refused on the monitor thread, because StopMonitoring cannot join the thread from there.
int ZemSerialPort::OpenSerialPort(RESULT_GET_TYPE type, void* owner, unsigned int portNumber,
                                  unsigned int baudRate, char parity, unsigned int dataBits,
                                  unsigned int stopBits, std::uint32_t eventMask,
                                  unsigned int writeBufferSize) {
  if (OnMonitorThread()) {
    Zemora::OutputDebugPrintf("COM%u cannot be reopened from its own monitoring thread\n",
                              portNumber);
    return 0;
  }
  m_resultGetType = type;
  // Stops the thread before changing the state it reads.
  StopMonitoring();
  {
    std::lock_guard<std::mutex> state(m_csState);
    m_bShutdown = false;
    m_bWritePending = false;
    m_bSuspended = false;
    m_bLineFailed = false;
    if (type == RESULT_GET_MESSAGE) {
      m_pOwner = static_cast<ZemSerialPortOwner*>(owner);
      m_pFuncRecv = nullptr;
    } else {
      m_pFuncRecv = reinterpret_cast<ZemSerialRecvFunc>(owner);
      m_pOwner = nullptr;
    }
    // The buffer outlives reopenings; it grows when a later open asks for more, so the size
    // reported is always what it holds.
    if (m_szWriteBuffer.size() < writeBufferSize) m_szWriteBuffer.resize(writeBufferSize);
    // Only the first four bytes are zeroed.
    std::fill_n(m_szWriteBuffer.begin(), std::min<std::size_t>(4, m_szWriteBuffer.size()), 0);
    m_nPortNr = portNumber;
    // GetWriteBufferSize reports this requested size, while WriteToPort limits a write by the
    // vector's actual size, which never shrinks.
    m_nWriteBufferSize = writeBufferSize;
  }

  std::lock_guard<std::mutex> lock(m_csComm);
  // The old line is dropped first; on any failure below, m_hComm stays empty, so StartMonitoring
  // and WriteToPort refuse to work.
  m_hComm.reset();
  m_dwEventMask = eventMask;

  // Built by pieces, so that a zero parity character reaches the parser instead of ending the text.
  std::string settings = "baud=" + std::to_string(baudRate) + " parity=";
  settings += parity;
  settings += " data=" + std::to_string(dataBits) + " stop=" + std::to_string(stopBits);

  // An empty device name means the number is not in the catalogue.
  const std::string device = PortCatalogue().DeviceFor(int(portNumber));
  if (device.empty()) {
    Zemora::OutputDebugPrintf("COM%u is not a known serial port\n", portNumber);
    return 0;
  }
  auto line = std::make_unique<serial_line::SerialLine>();
  serial_line::LineError error;
  if (!line->Open(device, &error)) {
    Zemora::OutputDebugPrintf("COM%u (%s) cannot be opened: %s\n", portNumber, device.c_str(),
                              error.Describe().c_str());
    return 0;
  }
  m_hComm = std::move(line);

  serial_line::LineSettings wanted;
  // The line's current settings are the base, and the parsed text overrides them.
  m_hComm->Read(&wanted, &error);
  const serial_line::LineSettings held = wanted;
  // m_dcb records what the line holds. For example, parity 'x' fails to parse, shows a message
  // naming BuildCommDCB(), keeps the settings read back and still returns 1.
  if (!BuildLineSettings(settings, &wanted)) {
    ProcessErrorMessage("BuildCommDCB()", std::strerror(EINVAL));
    m_dcb = ToDCB(held);
  } else if (!m_hComm->Apply(wanted, &error)) {
    ProcessErrorMessage(error.call.c_str(), error.text.c_str());
    m_dcb = ToDCB(held);
  } else {
    m_dcb = ToDCB(wanted);
  }
  // DTR and RTS stay low, as no flow control drives them; lines without modem control refuse.
  if (!m_hComm->SetModemLines(false, false, &error))
    Zemora::OutputDebugPrintf("COM%u modem lines: %s\n", portNumber, error.Describe().c_str());
  m_hComm->DiscardInput(&error);
  return 1;
}

// Returns 1 when monitoring is already running or has just started, and 0 when no line is open.
int ZemSerialPort::StartMonitoring() {
  if (OnMonitorThread()) return 1;
  std::lock_guard<std::mutex> lock(m_csComm);
  if (!m_hComm) return 0;
  std::lock_guard<std::mutex> state(m_csState);
  if (m_bThreadAlive) return 1;
  // Input from before the monitoring is dropped here rather than on the new thread, where it
  // would race with bytes arriving after this call returned.
  serial_line::LineError error;
  m_hComm->DiscardInput(&error);
  // A thread stopped from its own delivery ends without being joined; it is joined here before a
  // new one starts. This is possible while m_csState is held, because the thread takes no lock
  // after clearing m_bThreadAlive.
  if (m_hThread.joinable()) m_hThread.join();
  m_bShutdown = false;
  // Set before the thread starts, so a second call and any waiting writers already see it as
  // running.
  m_bThreadAlive = 1;
  m_hThread = std::thread(&ZemSerialPort::ThreadProc, this);
  return 1;
}

// The thread checks this only before and after each line wait, so a wait in progress is not cut
// short. Unread input stays in the line until monitoring restarts.
int ZemSerialPort::SuspendMonitoring() {
  std::lock_guard<std::mutex> state(m_csState);
  m_bSuspended = true;
  return 1;
}

int ZemSerialPort::RestartMonitoring() {
  {
    std::lock_guard<std::mutex> state(m_csState);
    m_bSuspended = false;
  }
  m_cvState.notify_all();
  return 1;
}

// The line is woken so that a blocked Wait returns and sees m_bShutdown.
int ZemSerialPort::StopMonitoring() {
  m_bShutdown = true;
  {
    std::lock_guard<std::mutex> lock(m_csComm);
    if (m_hComm) m_hComm->Wake();
  }
  {
    // Taken so that a suspended thread cannot miss the wake-up between its check and its wait.
    std::lock_guard<std::mutex> state(m_csState);
  }
  m_cvState.notify_all();
  // On its own thread it cannot wait: the thread ends once the delivery returns.
  if (OnMonitorThread()) return 1;
  if (m_hThread.joinable()) m_hThread.join();
  {
    std::lock_guard<std::mutex> state(m_csState);
    // A write that was not finished is dropped. m_bShutdown stays set until OpenSerialPort or
    // StartMonitoring clears it, so until then WriteToPort returns false.
    m_bWritePending = false;
  }
  m_cvState.notify_all();
  return 1;
}

int ZemSerialPort::CloseSerivalPort() {
  if (OnMonitorThread()) {
    Zemora::OutputDebugPrintf("COM%u cannot be closed from its own monitoring thread\n", m_nPortNr);
    return 0;
  }
  // The thread uses the line: it ends first.
  StopMonitoring();
  std::lock_guard<std::mutex> lock(m_csComm);
  m_hComm.reset();
  return 1;
}

// Returns true once the data is queued, not once it is sent; only one write is queued at a time. A
// queued write waits until a monitoring thread starts, which then sends it.
bool ZemSerialPort::WriteToPort(const char* data, int length) {
  if (!data || length < 0) return false;
  if (length == 0) return true;
  {
    std::lock_guard<std::mutex> lock(m_csComm);
    if (!m_hComm) return false;
  }
  std::unique_lock<std::mutex> state(m_csState);
  // Example: with a 512-byte buffer, a 600-byte write is refused outright and never split.
  if (std::size_t(length) > m_szWriteBuffer.size()) {
    Zemora::OutputDebugPrintf("COM%u write of %d bytes refused, the write buffer holds %zu\n",
                              m_nPortNr, length, m_szWriteBuffer.size());
    return false;
  }
  // The wait also ends when no thread is alive; a write still pending at that point is refused on
  // the next line.
  m_cvState.wait(state, [&] { return !m_bWritePending || !m_bThreadAlive || m_bShutdown; });
  if (m_bWritePending || m_bShutdown) return false;
  std::memcpy(m_szWriteBuffer.data(), data, std::size_t(length));
  m_nDataLength = length;
  m_nWritten = 0;
  m_bWritePending = true;
  state.unlock();
  m_cvState.notify_all();  // a thread resting on a failed line
  std::lock_guard<std::mutex> lock(m_csComm);
  // The wake makes the thread restart its Wait with interest in writing.
  if (m_hComm) m_hComm->Wake();
  return true;
}

// Sends the text only up to its first NUL byte.
bool ZemSerialPort::WriteToPort(const char* text) {
  if (!text) return false;
  return WriteToPort(text, int(std::strlen(text)));
}

std::uint32_t ZemSerialPort::GetWriteBufferSize() {
  std::lock_guard<std::mutex> state(m_csState);
  return m_nWriteBufferSize;
}

ZemSerialDCB ZemSerialPort::GetDCB() {
  std::lock_guard<std::mutex> lock(m_csComm);
  return m_dcb;
}

int ZemSerialPort::GetPortNO() {
  std::lock_guard<std::mutex> state(m_csState);
  return int(m_nPortNr);
}

// Appends to both vectors without clearing them. Ports are probed in COM-number order; a probe
// result of 1 marks a port available, 0 busy, and any other result leaves it out.
void ZemSerialPort::GetSerialport(std::vector<std::uint16_t>& available,
                                  std::vector<std::uint16_t>& busy) {
  auto ports = PortCatalogue().List();
  std::sort(ports.begin(), ports.end(),
            [](const PortEntry& a, const PortEntry& b) { return a.comNumber < b.comNumber; });
  for (const auto& port : ports) {
    if (port.comNumber < 1 || unsigned(port.comNumber) > kMaxProbedPort) continue;
    const int state = serial_line::ProbeDevice(port.device);
    if (state == 1)
      available.push_back(std::uint16_t(port.comNumber));
    else if (state == 0)
      busy.push_back(std::uint16_t(port.comNumber));
  }
}

// Both control-module calls only log and always return false.
bool ZemSerialPort::RegisterSerialportOcx(const wchar_t* modulePath) {
  Zemora::OutputDebugPrintf("RegisterSerialportOcx(%ls): no control modules on this platform\n",
                            modulePath ? modulePath : L"");
  return false;
}

bool ZemSerialPort::UnRegisterSerialportOcx(const wchar_t* modulePath) {
  Zemora::OutputDebugPrintf("UnRegisterSerialportOcx(%ls): no control modules on this platform\n",
                            modulePath ? modulePath : L"");
  return false;
}

// Shows a blocking message box; the monitor thread calls this too, so delivery pauses until the
// box is dismissed.
void ZemSerialPort::ProcessErrorMessage(const char* name, const char* text) {
  std::wstring message = L"WARNING:  ";
  message += Zemora::ANSI_to_Unicode(std::string(name));
  message += L" Failed with the following error: \n";
  message += Zemora::ANSI_to_Unicode(std::string(text));
  message += L"\nPort: " + std::to_wstring(m_nPortNr) + L"\n";
  Zemora::ShowMessage(message, L"Application Error", Zemora::MessageIcon::Error);
}

// Runs on the monitor thread, once per byte.
void ZemSerialPort::Deliver(unsigned char byte) {
  if (m_resultGetType == RESULT_GET_MESSAGE) {
    if (m_pOwner) m_pOwner->OnSerialMessage(WM_SERIAL_RECV, byte, m_nPortNr);
  } else if (m_pFuncRecv) {
    m_pFuncRecv(byte);
  }
}

std::uint32_t ZemSerialPort::ThreadProc(ZemSerialPort* port) {
  port->m_threadId = std::this_thread::get_id();
  // The pointer is taken once; every path that resets m_hComm stops and joins this thread first.
  serial_line::SerialLine* line;
  {
    std::lock_guard<std::mutex> lock(port->m_csComm);
    line = port->m_hComm.get();
  }
  // Without EV_RXCHAR in the mask, input is never read, and the thread only writes.
  const bool receive = (port->m_dwEventMask & EV_RXCHAR) != 0;
  while (!port->m_bShutdown) {
    bool writing;
    bool failed;
    {
      std::unique_lock<std::mutex> state(port->m_csState);
      // A failed line is not waited on any more: poll reports its hang-up at once, every time,
      // so the thread sleeps until a write (which fails at once and is reported) or the end.
      port->m_cvState.wait(state, [&] {
        // A suspended thread sleeps here, and so does a failed line with nothing to write.
        return port->m_bShutdown ||
               (!port->m_bSuspended && (!port->m_bLineFailed || port->m_bWritePending));
      });
      writing = port->m_bWritePending;
      failed = port->m_bLineFailed;
    }
    if (port->m_bShutdown) break;
    if (failed && writing) {
      // Nothing to wait for: the write fails at once and is reported.
      WriteChar(port, port->m_nDataLength);
      continue;
    }
    // Interest in waking is always included, so WriteToPort and StopMonitoring can interrupt the
    // wait.
    unsigned interest = serial_line::kWaitWoken;
    if (!failed) {
      if (receive) interest |= serial_line::kWaitReadable;
      if (writing) interest |= serial_line::kWaitWritable;
    }
    const unsigned seen = line->Wait(interest, -1);
    if (port->m_bShutdown) break;
    {
      // Suspended while waiting: nothing moves until the restart.
      std::lock_guard<std::mutex> state(port->m_csState);
      // A pending write also waits until the restart.
      if (port->m_bSuspended) continue;
    }
    // The write is attempted whenever one was pending at the top of the loop, whether or not the
    // line reported it writable; WriteSome may write only part of it.
    if (writing) WriteChar(port, port->m_nDataLength);
    if (failed) continue;
    long received = 0;
    // A hang-up also triggers a read, which collects any bytes left behind.
    if (receive && (seen & (serial_line::kWaitReadable | serial_line::kWaitHangup)))
      received = ReceiveChar(port);
    // A hang-up that leaves nothing to read would wake this loop for ever.
    if ((seen & serial_line::kWaitHangup) && received == 0) {
      port->ProcessErrorMessage("poll()", "the line hung up");
      std::lock_guard<std::mutex> state(port->m_csState);
      port->m_bLineFailed = true;
    }
  }
  {
    std::lock_guard<std::mutex> state(port->m_csState);
    // Cleared under the lock and then announced, so that writers waiting in WriteToPort stop
    // waiting.
    port->m_bThreadAlive = 0;
  }
  port->m_cvState.notify_all();
  port->m_threadId = std::thread::id();
  return 0;
}

// Returns the number of bytes read, or -1 on a read error, which marks the line as failed. Bytes
// of the chunk after shutdown are dropped without being delivered.
long ZemSerialPort::ReceiveChar(ZemSerialPort* port) {
  unsigned char chunk[kReadChunk];
  long n;
  serial_line::LineError error;
  {
    std::lock_guard<std::mutex> lock(port->m_csComm);
    n = port->m_hComm->ReadSome(chunk, sizeof chunk, &error);
  }
  if (n < 0) {
    port->ProcessErrorMessage(error.call.c_str(), error.text.c_str());
    std::lock_guard<std::mutex> state(port->m_csState);
    port->m_bLineFailed = true;
    return -1;
  }
  // Delivered outside the lock: the receiver may write.
  for (long i = 0; i < n && !port->m_bShutdown; ++i) port->Deliver(chunk[i]);
  return n;
}

// Resumes at m_nWritten. Example: for 100 bytes, a first call that writes 60 leaves the write
// pending, and a second call writes the remaining 40 from offset 60, clears the pending flag and
// wakes any waiters. A write error drops the rest of the data, while a write of 0 bytes keeps it
// pending. WriteToPort does not copy into the buffer while a write is pending.
void ZemSerialPort::WriteChar(ZemSerialPort* port, int length) {
  serial_line::LineError error;
  long n;
  int written;
  {
    std::lock_guard<std::mutex> state(port->m_csState);
    written = port->m_nWritten;
  }
  {
    std::lock_guard<std::mutex> lock(port->m_csComm);
    n = port->m_hComm->WriteSome(port->m_szWriteBuffer.data() + written,
                                 std::size_t(length - written), &error);
  }
  bool done = false;
  if (n < 0) {
    port->ProcessErrorMessage(error.call.c_str(), error.text.c_str());
    done = true;
  } else {
    done = written + n >= length;
  }
  {
    std::lock_guard<std::mutex> state(port->m_csState);
    port->m_nWritten = written + int(n > 0 ? n : 0);
    if (done) port->m_bWritePending = false;
  }
  if (done) port->m_cvState.notify_all();
}
