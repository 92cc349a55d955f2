#pragma once
// One serial line of the operating system, in the system's own terms: open a device exclusively,
// put rate/parity/data/stop bits on it (any rate), read and write without blocking, wait for the
// line or for a wake-up from another thread. The platform's serial interface stays in one source
// file behind this header.
#include <cstddef>
#include <memory>
#include <string>

namespace serial_line {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct LineSettings {
  unsigned baudRate = 9600;
  Parity parity = Parity::None;
  unsigned dataBits = 8;  // 5 to 8
  StopBits stopBits = StopBits::One;
};

// A failed call of the platform: its name (for example "ioctl(TCSETS2)"), errno and its text.
struct LineError {
  std::string call;
  int code = 0;
  std::string text;
  std::string Describe() const { return call + ": " + text; }
};

// What Wait saw; several may be set.
enum WaitEvent : unsigned {
  kWaitTimeout = 0,
  kWaitReadable = 1u << 0,
  kWaitWritable = 1u << 1,
  kWaitHangup = 1u << 2,  // peer gone, device removed or failed
  kWaitWoken = 1u << 3,   // Wake() was called
};

enum class LowLatencyResult { Enabled, NotSupported, Failed };

// Parity letter of a LineSettings (N, O, E, M, S) and back (any case; false when unknown).
char ParityLetter(Parity parity);
bool ParityFromLetter(char letter, Parity* parity);
// A rate or a count of data bits as settings texts write them: one to nine decimal digits and
// nothing else (false otherwise).
bool ParseSettingNumber(const std::string& text, unsigned* value);

class SerialLine {
 public:
  SerialLine();
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Opens the device for reading and writing without blocking, exclusively (a second open of the
  // same device, by this or another process, fails with EBUSY), in raw mode with every kind of
  // flow control off and the modem lines ignored. Any line open before is closed first.
  bool Open(const std::string& device, LineError* error);
  void Close();
  bool IsOpen() const;
  const std::string& Device() const { return device_; }
  // The open line's descriptor (-1 when closed), to tell which device it is; the line keeps it.
  int Descriptor() const;

  // Puts the settings on the line; a rate that is not a standard one is set as an exact number.
  bool Apply(const LineSettings& settings, LineError* error);
  // Settings the driver holds now.
  bool Read(LineSettings* settings, LineError* error) const;

  // Asks the driver to hand on received bytes at once instead of batching them (USB adapters).
  LowLatencyResult SetLowLatency(LineError* error);

  // Raises or lowers the DTR and RTS lines (fails on lines without modem control, such as
  // pseudo-terminals).
  bool SetModemLines(bool dtr, bool rts, LineError* error);

  // Discards bytes received and not yet read.
  bool DiscardInput(LineError* error);

  // Bytes read (> 0), 0 when none is waiting, -1 on failure (hang-up reads as a failure).
  long ReadSome(void* buffer, std::size_t size, LineError* error);
  // Bytes accepted (>= 0; 0 when the driver's buffer is full), -1 on failure.
  long WriteSome(const void* data, std::size_t size, LineError* error);

  // Waits up to timeoutMs (negative: without limit) for what `interest` names (kWaitReadable,
  // kWaitWritable, kWaitWoken) or for a hang-up, which is always reported. Returns the WaitEvent
  // bits seen. A Wait that names kWaitWoken consumes the wake-up.
  unsigned Wait(unsigned interest, int timeoutMs);
  // Ends a current or the next Wait that waits for kWaitWoken; safe from any thread while the line
  // is open.
  void Wake();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string device_;
};

// Whether a device can be opened now: 1 free, 0 in use (open elsewhere exclusively, or no
// permission), -1 absent or not a serial line.
int ProbeDevice(const std::string& device);

}  // namespace serial_line
