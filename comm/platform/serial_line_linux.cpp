// The one file that speaks the kernel's serial interface. It takes the kernel's termios2 (not the C
// library's termios) so that any rate can be set as a number (BOTHER), and so it must not be mixed
// with <termios.h> in one translation unit.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/serial_line.h"

namespace serial_line {
namespace {

// Pairs a numeric rate with its classic termios speed code.
struct StandardRate {
  unsigned rate;
  unsigned code;
};

// Rates with a classic code keep it, so that tools reading the line with tcgetattr see them.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

struct ParityBits {
  Parity parity;
  char letter;
  tcflag_t cflag;
};

// One table serves letter conversion, setting parity bits in Apply and recognising them in Read;
// mark and space use stick parity (CMSPAR), with PARODD choosing mark.
constexpr ParityBits kParities[] = {
    {Parity::None, 'N', 0},
    {Parity::Odd, 'O', PARENB | PARODD},
    {Parity::Even, 'E', PARENB},
    {Parity::Mark, 'M', PARENB | PARODD | CMSPAR},
    {Parity::Space, 'S', PARENB | CMSPAR},
};

// Indexed by data bits minus 5: 7 gives CS7.
constexpr tcflag_t kDataBits[] = {CS5, CS6, CS7, CS8};

// error may be null; the call name, errno value and text are stored together.
void Fail(LineError* error, const char* call, int code, const std::string& text) {
  if (error) {
    error->call = call;
    error->code = code;
    error->text = text;
  }
}

void Fail(LineError* error, const char* call, int code) {
  Fail(error, call, code, std::strerror(code));
}

// A driver without the serial ioctls (pseudo-terminals among them) answers ENOTTY or EINVAL.
LowLatencyResult LowLatencyFailure(int code) {
  return (code == ENOTTY || code == EINVAL) ? LowLatencyResult::NotSupported
                                            : LowLatencyResult::Failed;
}

// Repeats the ioctl while a signal interrupts it.
int Ioctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = ::ioctl(fd, request, arg);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The kernel's flag constants are plain ints; their complements are masks of tcflag_t.
constexpr tcflag_t Without(tcflag_t flags) { return ~flags; }

// Switches off input translation, software flow control, output processing, echo, canonical mode
// and signal keys, and sets 8 data bits, no parity, one stop bit, no hardware flow control,
// receiver on and modem status ignored (CLOCAL).
void MakeRaw(termios2& tio) {
  tio.c_iflag &= Without(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                         IXANY | INPCK | IUCLC | IMAXBEL);
  tio.c_oflag &= Without(OPOST);
  tio.c_lflag &= Without(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= Without(CRTSCTS | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // One byte satisfies a read; with O_NONBLOCK an empty line gives EAGAIN and a hung-up one EOF.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

unsigned RateOf(const termios2& tio) {
  // BOTHER means the number in c_ospeed is the rate; a classic code maps back through the table;
  // any other code falls back to c_ospeed.
  const unsigned code = tio.c_cflag & CBAUD;
  if (code == BOTHER) return tio.c_ospeed;
  for (const auto& r : kStandardRates)
    if (r.code == code) return r.rate;
  return tio.c_ospeed;
}

}  // namespace

char ParityLetter(Parity parity) {
  for (const auto& p : kParities)
    if (p.parity == parity) return p.letter;
  // A value missing from the table reads as 'N'.
  return 'N';
}

bool ParityFromLetter(char letter, Parity* parity) {
  // Lower case is accepted: 'e' gives Even.
  const char upper = (letter >= 'a' && letter <= 'z') ? char(letter - 'a' + 'A') : letter;
  for (const auto& p : kParities) {
    if (p.letter == upper) {
      *parity = p.parity;
      return true;
    }
  }
  return false;
}

bool ParseSettingNumber(const std::string& text, unsigned* value) {
  // Nine digits at most keep 999999999 within unsigned without overflow; signs, spaces and empty
  // text are refused.
  if (text.empty() || text.size() > 9) return false;
  unsigned result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + unsigned(c - '0');
  }
  *value = result;
  return true;
}

// Owns the line descriptor and the eventfd that Wake signals; SerialLine holds it through
// handles_, so resetting that pointer closes both.
struct SerialLine::Handles {
  int fd = -1;
  int wake = -1;
  ~Handles() {
    if (fd >= 0) ::close(fd);  // closing also drops the flock
    if (wake >= 0) ::close(wake);
  }
};

SerialLine::SerialLine() = default;
SerialLine::~SerialLine() = default;

bool SerialLine::IsOpen() const { return handles_ && handles_->fd >= 0; }

int SerialLine::Descriptor() const { return handles_ ? handles_->fd : -1; }

void SerialLine::Close() {
  // Dropping the handles closes the descriptor and the eventfd and releases the lock.
  handles_.reset();
  device_.clear();
}

bool SerialLine::Open(const std::string& device, LineError* error) {
  // A failed Open leaves the line closed: the new handles live locally, so each early return
  // destroys them, and they reach handles_ only after every step has succeeded.
  Close();
  auto handles = std::make_unique<Handles>();
  handles->fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (handles->fd < 0) {
    Fail(error, "open()", errno);
    return false;
  }
  termios2 tio{};
  // TCGETS2 fails on anything that is not a terminal, before any lock is taken.
  if (Ioctl(handles->fd, TCGETS2, &tio) < 0) {
    Fail(error, "ioctl(TCGETS2)", errno);
    return false;
  }
  // TIOCEXCL keeps other users out, but not root; the advisory lock covers every process that
  // opens lines through this layer, root included.
  if (::flock(handles->fd, LOCK_EX | LOCK_NB) < 0) {
    // A lock held elsewhere is reported as EBUSY.
    Fail(error, "flock()", errno == EWOULDBLOCK ? EBUSY : errno);
    return false;
  }
  if (Ioctl(handles->fd, TIOCEXCL, nullptr) < 0) {
    Fail(error, "ioctl(TIOCEXCL)", errno);
    return false;
  }
  MakeRaw(tio);
  if (Ioctl(handles->fd, TCSETS2, &tio) < 0) {
    Fail(error, "ioctl(TCSETS2)", errno);
    return false;
  }
  handles->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handles->wake < 0) {
    Fail(error, "eventfd()", errno);
    return false;
  }
  handles_ = std::move(handles);
  device_ = device;
  return true;
}

// Starts from the current settings made raw, then sets rate, size, parity and stop bits; a parity
// missing from the table adds no bits and so means none.
bool SerialLine::Apply(const LineSettings& settings, LineError* error) {
  if (!IsOpen()) {
    Fail(error, "ioctl(TCSETSW2)", EBADF);
    return false;
  }
  if (settings.baudRate == 0) {
    Fail(error, "ioctl(TCSETSW2)", EINVAL, "rate 0 is not a rate");
    return false;
  }
  if (settings.dataBits < 5 || settings.dataBits > 8) {
    Fail(error, "ioctl(TCSETSW2)", EINVAL,
         "data bits " + std::to_string(settings.dataBits) + " are not 5 to 8");
    return false;
  }
  termios2 tio{};
  if (Ioctl(handles_->fd, TCGETS2, &tio) < 0) {
    Fail(error, "ioctl(TCGETS2)", errno);
    return false;
  }
  MakeRaw(tio);
  // Clears both the output speed code and the input one stored IBSHIFT bits higher.
  tio.c_cflag &= Without(CBAUD | (CBAUD << IBSHIFT));
  // 115200 finds B115200; 250000 is not in the table and stays BOTHER with the number in c_ospeed.
  unsigned code = BOTHER;
  for (const auto& r : kStandardRates)
    if (r.rate == settings.baudRate) code = r.code;
  // Input speed 0 means "as the output speed".
  tio.c_cflag |= code;
  tio.c_ospeed = settings.baudRate;
  tio.c_ispeed = 0;
  tio.c_cflag &= Without(CSIZE);
  // dataBits was checked to be 5 to 8, so the index is 0 to 3.
  tio.c_cflag |= kDataBits[settings.dataBits - 5];
  for (const auto& p : kParities)
    if (p.parity == settings.parity) tio.c_cflag |= p.cflag;
  // Two stop bits on a 5-bit character are one and a half on the wire.
  if (settings.stopBits != StopBits::One) tio.c_cflag |= CSTOPB;
  // Bytes already queued leave at the old settings before the new ones take over.
  if (Ioctl(handles_->fd, TCSETSW2, &tio) < 0) {
    Fail(error, "ioctl(TCSETSW2)", errno);
    return false;
  }
  // Drivers quietly round a rate they cannot make; more than 3 % off is no longer that rate.
  termios2 check{};
  if (Ioctl(handles_->fd, TCGETS2, &check) == 0) {
    const unsigned actual = RateOf(check);
    const long diff = std::labs(long(actual) - long(settings.baudRate));
    // Requested 250000, driver set 256000: 6000 * 100 = 600000 is within 750000 and passes;
    // requested 100000, got 115200: 1520000 exceeds 300000 and fails. If reading the settings back
    // fails, they count as applied.
    if (diff * 100 > long(settings.baudRate) * 3) {
      Fail(error, "ioctl(TCSETSW2)", EINVAL,
           "rate " + std::to_string(settings.baudRate) + " not supported by the device (it set " +
               std::to_string(actual) + ")");
      return false;
    }
  }
  return true;
}

bool SerialLine::Read(LineSettings* settings, LineError* error) const {
  if (!IsOpen()) {
    Fail(error, "ioctl(TCGETS2)", EBADF);
    return false;
  }
  termios2 tio{};
  if (Ioctl(handles_->fd, TCGETS2, &tio) < 0) {
    Fail(error, "ioctl(TCGETS2)", errno);
    return false;
  }
  settings->baudRate = RateOf(tio);
  // Size, parity and stop bits are read back through the same tables Apply uses; an unmatched
  // parity mask reads as None, and CSTOPB with 5 data bits reads as one and a half.
  settings->dataBits = 8;
  for (unsigned i = 0; i < std::size(kDataBits); ++i)
    if ((tio.c_cflag & CSIZE) == kDataBits[i]) settings->dataBits = 5 + i;
  settings->parity = Parity::None;
  for (const auto& p : kParities)
    if ((tio.c_cflag & (PARENB | PARODD | CMSPAR)) == p.cflag) settings->parity = p.parity;
  settings->stopBits = !(tio.c_cflag & CSTOPB)   ? StopBits::One
                       : settings->dataBits == 5 ? StopBits::OneAndHalf
                                                 : StopBits::Two;
  return true;
}

// Reads the serial flags, adds low latency, writes them back and reads them again to confirm.
LowLatencyResult SerialLine::SetLowLatency(LineError* error) {
  if (!IsOpen()) {
    Fail(error, "ioctl(TIOCGSERIAL)", EBADF);
    return LowLatencyResult::Failed;
  }
  serial_struct info{};
  if (Ioctl(handles_->fd, TIOCGSERIAL, &info) < 0) {
    const int code = errno;
    Fail(error, "ioctl(TIOCGSERIAL)", code);
    // ENOTTY or EINVAL mean the driver has no serial ioctls and give NotSupported; other errors
    // give Failed.
    return LowLatencyFailure(code);
  }
  info.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
  if (Ioctl(handles_->fd, TIOCSSERIAL, &info) < 0) {
    const int code = errno;
    Fail(error, "ioctl(TIOCSSERIAL)", code);
    return LowLatencyFailure(code);
  }
  // Some drivers accept the call and drop the flag.
  serial_struct check{};
  if (Ioctl(handles_->fd, TIOCGSERIAL, &check) == 0 && !(static_cast<unsigned>(check.flags) & ASYNC_LOW_LATENCY)) {
    Fail(error, "ioctl(TIOCSSERIAL)", EOPNOTSUPP, "the driver keeps no low-latency mode");
    return LowLatencyResult::NotSupported;
  }
  return LowLatencyResult::Enabled;
}

bool SerialLine::SetModemLines(bool dtr, bool rts, LineError* error) {
  if (!IsOpen()) {
    Fail(error, "ioctl(TIOCMSET)", EBADF);
    return false;
  }
  // dtr true and rts false raise DTR with TIOCMBIS and lower RTS with TIOCMBIC; an empty mask
  // skips its call.
  int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int lower = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if ((raise && Ioctl(handles_->fd, TIOCMBIS, &raise) < 0) ||
      (lower && Ioctl(handles_->fd, TIOCMBIC, &lower) < 0)) {
    Fail(error, raise ? "ioctl(TIOCMBIS)" : "ioctl(TIOCMBIC)", errno);
    return false;
  }
  return true;
}

bool SerialLine::DiscardInput(LineError* error) {
  if (!IsOpen()) {
    Fail(error, "ioctl(TCFLSH)", EBADF);
    return false;
  }
  // Drops bytes received but not yet read; output is untouched.
  if (::ioctl(handles_->fd, TCFLSH, TCIFLUSH) < 0) {
    Fail(error, "ioctl(TCFLSH)", errno);
    return false;
  }
  return true;
}

// Returns the bytes read, 0 when nothing is waiting, or -1 with error set.
long SerialLine::ReadSome(void* buffer, std::size_t size, LineError* error) {
  if (!IsOpen()) {
    Fail(error, "read()", EBADF);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(handles_->fd, buffer, size);
    if (n > 0) return long(n);
    if (n == 0) {
      // End of file is a hang-up; with another program's VMIN of 0 it may only mean "empty".
      pollfd fd{handles_->fd, POLLIN, 0};
      // A zero-timeout poll tells a real hang-up from an empty line.
      if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        Fail(error, "read()", ENXIO, "the line hung up");
        return -1;
      }
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail(error, "read()", errno);
    return -1;
  }
}

// Returns the bytes written, possibly fewer than size, 0 when the output queue is full, or -1 with
// error set.
long SerialLine::WriteSome(const void* data, std::size_t size, LineError* error) {
  if (!IsOpen()) {
    Fail(error, "write()", EBADF);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::write(handles_->fd, data, size);
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail(error, "write()", errno);
    return -1;
  }
}

unsigned SerialLine::Wait(unsigned interest, int timeoutMs) {
  if (!IsOpen()) return kWaitHangup;
  pollfd fds[2] = {
      {handles_->fd,
       short(((interest & kWaitReadable) ? POLLIN : 0) |
             ((interest & kWaitWritable) ? POLLOUT : 0)),
       0},
      {handles_->wake, POLLIN, 0},
  };
  // The eventfd is watched only when kWaitWoken is asked for; unwatched, its revents stays 0.
  const nfds_t count = (interest & kWaitWoken) ? 2 : 1;
  int n;
  do {
    n = ::poll(fds, count, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // A failing poll is reported as a hang-up.
  if (n < 0) return kWaitHangup;
  // Events are added to kWaitTimeout, so a time-out returns it alone.
  unsigned events = kWaitTimeout;
  if (fds[0].revents & POLLIN) events |= kWaitReadable;
  if (fds[0].revents & POLLOUT) events |= kWaitWritable;
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) events |= kWaitHangup;
  if (fds[1].revents & POLLIN) {
    std::uint64_t wakes;
    // Reading the eventfd resets its counter, so several Wake calls before one Wait give one
    // kWaitWoken.
    while (::read(handles_->wake, &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
    events |= kWaitWoken;
  }
  return events;
}

// Adds one to the eventfd counter so that a Wait watching kWaitWoken returns; does nothing once
// the line is closed.
void SerialLine::Wake() {
  if (!handles_ || handles_->wake < 0) return;
  const std::uint64_t one = 1;
  while (::write(handles_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// 1 for a terminal that no one has locked; 0 when it is busy, not permitted, or locked through
// flock; -1 when it cannot be opened for another reason or is not a terminal. Closing drops the
// probe's own lock.
int ProbeDevice(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return (errno == EBUSY || errno == EACCES || errno == EPERM) ? 0 : -1;
  int result = 1;
  termios2 tio{};
  if (Ioctl(fd, TCGETS2, &tio) < 0)
    result = -1;
  else if (::flock(fd, LOCK_EX | LOCK_NB) < 0)
    result = 0;
  ::close(fd);
  return result;
}

}  // namespace serial_line
