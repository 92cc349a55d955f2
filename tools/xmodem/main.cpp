// corvane-xmodem: sends or receives one file with XMODEM-CRC over a serial line, driving the
// communication library's engine. Exit 0 only when the transfer completed.
#include <glog/logging.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/serial_line.h"
#include "startup/CommandLine.h"
#include "startup/ProgramStart.h"
#include "uart/PortCatalogue.h"
#include "uart/TarvikXmoderm.h"
#include "uart/UartApp.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

using Clock = std::chrono::steady_clock;

// A transfer ends in one of two outcomes: 0 when the whole file was taken or received, 1 for every
// failure or time-out.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;

// XMODEM control bytes: SOH opens a 128-byte block, STX a 1024-byte block, EOT ends the file, ACK
// and NAK accept or reject, CAN cancels.
constexpr unsigned char SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

const char kDescription[] = "Sends FILE to, or receives FILE from, an XMODEM-CRC peer on a serial line.";

const char kNotes[] =
    "Commands:\n"
    "  send          wait for the receiver's start request (\"CCC\") and send FILE\n"
    "  recv          request a transfer and write what arrives to FILE, which is\n"
    "                replaced only when the transfer completed (data collects in\n"
    "                FILE.part); the last packet's fill bytes (0x1A) stay in the file;\n"
    "                a repeated packet is kept once, a skipped one cancels the transfer\n"
    "\n"
    "Progress goes to standard error. Exit status: 0 transfer complete, 1 transfer failed or\n"
    "timed out, 2 bad command line.";

// Filled in two stages. The option callbacks set port, baud, small, verbose and timeoutSeconds
// while parsing, and ParseArguments copies mode and file out of words once it has checked them.
struct Options {
  std::vector<std::string> words;  // send|recv FILE
  std::string mode;
  std::string port;
  std::string file;
  unsigned baud = 115200;
  bool small = false;
  bool verbose = false;
  // Silence limit in seconds; Transfer also makes it the write stall limit, in milliseconds.
  double timeoutSeconds = 60;
};

// Accepts only a text that strtod reads completely as a number in (0, 1e7]. "2.5" passes; "",
// "2x", "0", "-1", "nan" (it fails v > 0) and "1e8" are refused. *value is written only on
// success, so a refusal leaves the caller's default in place.
bool ParsePositive(const std::string& text, double* value) {
  char* end = nullptr;
  // errno is cleared so that an ERANGE left by an earlier call cannot refuse a good number.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || errno || !(v > 0) || v > 1e7) return false;
  *value = v;
  return true;
}

// Each callback returns the complaint for its option, or the empty text when the value is
// accepted.
void DeclareOptions(CLI::App& app, Options* options) {
  Corvane::AddOption(
      app, "--port",
      [options](const std::string& text) {
        options->port = text;
        return text.empty() ? "needs a device or COMn" : "";
      },
      "serial device path, or COMn as the port catalogue maps it (ports file in "
      "CORVANE_PORTS_FILE, USB/ACM devices)")
      ->type_name("P");
  Corvane::AddOption(
      app, "--baud",
      [options](const std::string& text) {
        double rate = 0;
        // The round trip through unsigned refuses fractions: "9600.5" becomes 9600, which differs,
        // so it is refused. The 1e7 ceiling in ParsePositive keeps the cast in range.
        if (!ParsePositive(text, &rate) || rate != double(unsigned(rate)))
          return "needs a positive whole number";
        options->baud = unsigned(rate);
        return "";
      },
      "line rate, any positive number (default 115200); 8 data bits, no parity, 1 stop bit, no "
      "flow control")
      ->type_name("N");
  app.add_flag("--128", options->small,
               "send 128-byte packets instead of 1024-byte packets (recv takes either size, as "
               "each packet's header says)");
  Corvane::AddOption(
      app, "--timeout",
      [options](const std::string& text) {
        // ParsePositive writes timeoutSeconds only on success, so a bad value leaves the default
        // of 60.
        return ParsePositive(text, &options->timeoutSeconds) ? ""
                                                             : "needs a positive number of seconds";
      },
      "give up when the peer has been silent for S seconds (default 60)")
      ->type_name("S");
  app.add_flag("-v,--verbose", options->verbose, "also print the engine's traces");
  // Both positional words land in one vector; their count and order are checked by ParseArguments,
  // not here.
  app.add_option("words", options->words, "send|recv and FILE");
}

// False with *error set when the command line is wrong.
bool ParseArguments(Corvane::CommandLine& line, int argc, char** argv, Options* options,
                    std::string* error) {
  DeclareOptions(line.Options(), options);
  if (!line.Parse(argc, argv, error)) return false;
  // Help and version skip the positional checks, so "--help" alone is a valid command line.
  if (line.HelpAsked() || line.VersionAsked()) return true;
  const std::vector<std::string>& positional = options->words;
  if (positional.size() != 2) *error = "expected send|recv and one FILE";
  else if (positional[0] != "send" && positional[0] != "recv")
    *error = "the first word must be send or recv, not " + positional[0];
  else if (options->port.empty()) *error = "--port is required";
  // Relies on *error being empty on entry, as RunMain passes it; each of the three checks above
  // sets it.
  if (!error->empty()) return false;
  options->mode = positional[0];
  options->file = positional[1];
  return true;
}

// The engine's write callback has no context: one line per process.
serial_line::SerialLine* g_line = nullptr;
// Replaced by the silence limit in Transfer before any write happens.
int g_writeStallMs = 60000;
// Sticky: once it is set, WriteAll writes nothing more and returns false. Send and Receive check
// it after each step because WriteCallback cannot pass a failure back to the engine.
bool g_writeFailed = false;
std::string g_writeError;

// Writes the whole buffer or fails. A partial write advances the pointer and tries again. A write
// of zero bytes waits up to g_writeStallMs for the line to become writable; a wait that ends
// without that, by hang-up or time-out, marks the failure.
bool WriteAll(const void* data, std::size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && !g_writeFailed) {
    serial_line::LineError error;
    const long n = g_line->WriteSome(p, size, &error);
    if (n < 0) {
      g_writeFailed = true;
      g_writeError = error.Describe();
      break;
    }
    if (n > 0) {
      p += n;
      size -= std::size_t(n);
      continue;
    }
    const unsigned seen = g_line->Wait(serial_line::kWaitWritable, g_writeStallMs);
    if (!(seen & serial_line::kWaitWritable)) {
      g_writeFailed = true;
      g_writeError =
          (seen & serial_line::kWaitHangup) ? "the line hung up" : "the line takes no data";
    }
  }
  return !g_writeFailed;
}

class Progress {
 public:
  // Chooses between one self-overwriting line (stderr is a terminal) and one line per step (stderr
  // is a file or pipe).
  Progress() : terminal_(::isatty(STDERR_FILENO)) {}
  void Packets(int sent, int total) {
    if (total <= 0) return;
    // Widened to long so that sent * 100 cannot overflow int. Example: 7 of 50 packets gives 14.
    const int percent = int(long(sent) * 100 / total);
    // A terminal gets a line that updates itself; a log gets a line every tenth.
    if (percent == last_ || (!terminal_ && percent / 10 == last_ / 10 && percent != 100)) return;
    last_ = percent;
    std::fprintf(stderr, terminal_ ? "\rsent %d/%d packets (%d%%)" : "sent %d/%d packets (%d%%)\n",
                 sent, total, percent);
    if (terminal_ && percent == 100) std::fputc('\n', stderr);
  }
  void Received(std::size_t bytes) {
    // A line is printed each time the received total crosses a multiple of the step. On a terminal
    // that is at 16 KiB, 32 KiB and so on, so 17408 bytes after 16384 prints nothing.
    const std::size_t step = terminal_ ? 16 * 1024 : 256 * 1024;
    if (bytes / step == lastBytes_ / step) return;
    lastBytes_ = bytes;
    std::fprintf(stderr, terminal_ ? "\rreceived %zu KiB" : "received %zu KiB\n", bytes / 1024);
  }
  void End() {
    // Ends the self-updating received line only when one was drawn; a send ends its own line at
    // 100% in Packets.
    if (terminal_ && lastBytes_) std::fputc('\n', stderr);
  }

 private:
  bool terminal_;
  int last_ = -100;
  std::size_t lastBytes_ = 0;
};

Progress* g_progress = nullptr;

// Every byte the engine emits goes through WriteAll, and the write's outcome is left in
// g_writeFailed for the caller's loop. Packets ignores calls whose total is zero or less.
void WriteCallback(int, const char* data, int length, int sent, int total) {
  if (length > 0) WriteAll(data, std::size_t(length));
  if (g_progress) g_progress->Packets(sent, total);
}

// Waits for peer bytes until the silence limit; empty on time-out or failure (reason in *why).
std::vector<unsigned char> ReadPeer(int silenceMs, std::string* why) {
  // At most 4096 bytes are returned per call; further waiting bytes come on the next call.
  std::vector<unsigned char> bytes(4096);
  const unsigned seen = g_line->Wait(serial_line::kWaitReadable, silenceMs);
  // A hang-up counts like readable data, so the read below can report it instead of waiting out
  // the time-out.
  if (!(seen & (serial_line::kWaitReadable | serial_line::kWaitHangup))) {
    char text[80];
    // Receive recognises a time-out by the "timed out" prefix of this text, so the wording must
    // keep it.
    std::snprintf(text, sizeof text, "timed out, the peer was silent for %.1f s",
                  silenceMs / 1000.0);
    *why = text;
    return {};
  }
  serial_line::LineError error;
  const long n = g_line->ReadSome(bytes.data(), bytes.size(), &error);
  // On a hang-up with bytes still buffered, those bytes are returned first; the hang-up is
  // reported when a read finds nothing.
  if (n < 0 || (n == 0 && (seen & serial_line::kWaitHangup))) {
    *why = n < 0 ? error.Describe() : "the line hung up";
    return {};
  }
  // When n is 0 without a hang-up, the result is empty and *why stays empty. Send and ConfirmEnd
  // treat that as nothing to act on and wait again.
  bytes.resize(std::size_t(n));
  return bytes;
}

// The engine ends the file with one EOT and does not wait for its answer. Every data packet has
// been acknowledged by then; the answer to the EOT is still awaited for a short while, so that a
// receiver that asks for the EOT again (NAK) gets it, and one that cancels is reported. A lost EOT
// is sent again after a silent while, as XMODEM senders do. Some receivers (rx) may leave without
// acknowledging the EOT: that is only worth a note.
int ConfirmEnd(const Options& options, int silenceMs) {
  constexpr int kMaxEotRepeats = 10;
  constexpr int kMaxSilentEotRepeats = 3;
  // The grace period is at most 2 s: with the default 60 s limit it is 2000 ms, and with --timeout
  // 0.5 it is 500 ms.
  const int graceMs = std::min(silenceMs, 2000);
  for (int repeats = 0, silentRepeats = 0;;) {
    std::string why;
    const auto bytes = ReadPeer(graceMs, &why);
    if (bytes.empty() && !why.empty()) {
      // Each of the first three silent periods brings a fresh EOT. The fourth silence, about 8 s
      // at the default limit, ends the wait as a success with a note, since every data packet was
      // already acknowledged.
      if (silentRepeats++ < kMaxSilentEotRepeats && WriteAll(&EOT, 1)) continue;
      std::fprintf(stderr, "sent %s (the receiver did not acknowledge the end: %s)\n",
                   options.file.c_str(), why.c_str());
      return kExitDone;
    }
    // Bytes are taken in order, and the first ACK or CAN decides the outcome; any other byte apart
    // from NAK is ignored.
    for (unsigned char b : bytes) {
      if (b == ACK) {
        std::fprintf(stderr, "sent %s\n", options.file.c_str());
        return kExitDone;
      }
      if (b == CAN) {
        std::fprintf(stderr, "corvane-xmodem: the receiver cancelled at the end\n");
        return kExitFailed;
      }
      if (b == NAK) {
        // Ten NAKs are each answered with an EOT; the eleventh, or a failed write, fails the run.
        // The NAK counter and the silence counter are kept apart.
        if (++repeats > kMaxEotRepeats || !WriteAll(&EOT, 1)) {
          std::fprintf(stderr, "corvane-xmodem: the receiver did not take the end of the file\n");
          return kExitFailed;
        }
      }
    }
  }
}

int Send(const Options& options, int silenceMs) {
  std::error_code ec;
  // The error_code form keeps a missing or inaccessible path from throwing. Anything but a regular
  // file, such as a folder or a device, is refused before the engine sees it.
  if (!std::filesystem::is_regular_file(options.file, ec)) {
    std::fprintf(stderr, "corvane-xmodem: %s is not a readable file\n", options.file.c_str());
    return kExitFailed;
  }
  UartApp app(XMODERM_SEND);
  app.SetWriteDataCallFunc(&WriteCallback);
  app.SetXmodermPackageSize(options.small ? XMODERM_PACKAGE_128 : XMODERM_PACKAGE_1K);
  // The engine takes a wide path, so the narrow name is converted from the ANSI code page.
  app.SetXmodermOperFile(Zemora::ANSI_to_Unicode(options.file));
  std::fprintf(stderr, "waiting for the receiver to start...\n");
  // The receiver's start requests, and later its ACKs and NAKs, are fed to the engine one byte at
  // a time; the engine answers through WriteCallback.
  for (;;) {
    std::string why;
    const auto bytes = ReadPeer(silenceMs, &why);
    if (bytes.empty() && !why.empty()) {
      std::fprintf(stderr, "corvane-xmodem: send failed: %s\n", why.c_str());
      return kExitFailed;
    }
    for (unsigned char b : bytes) {
      // Result 0 means the engine gave up and 2 that it has sent the EOT; any other value keeps
      // the transfer going.
      const int result = app.UartDeal(b);
      // Checked after every byte, because a failed write inside the callback is otherwise
      // invisible to the engine.
      if (g_writeFailed) {
        std::fprintf(stderr, "corvane-xmodem: send failed: %s\n", g_writeError.c_str());
        return kExitFailed;
      }
      if (result == 0) {
        std::fprintf(stderr, "corvane-xmodem: send failed\n");
        return kExitFailed;
      }
      if (result == 2) return ConfirmEnd(options, silenceMs);
    }
  }
}

// Received data goes to FILE.part; only a complete transfer replaces FILE.
class PartFile {
 public:
  // The part path is the target's with ".part" appended, so a run for out.bin writes out.bin.part.
  explicit PartFile(const std::string& target) : target_(target), part_(target + ".part") {}
  ~PartFile() {
    // Every exit from Receive without a successful Keep deletes the partial data, including an
    // exception thrown through it.
    if (!kept_) std::remove(part_.c_str());
  }
  // Truncates any .part left by an earlier run, so data from two runs never mixes.
  bool Create() { return bool(std::ofstream(part_, std::ios::binary | std::ios::trunc)); }
  bool Keep() {
    // On POSIX, rename replaces an existing FILE in one step. If it fails, kept_ stays false and
    // the destructor removes the part.
    kept_ = std::rename(part_.c_str(), target_.c_str()) == 0;
    return kept_;
  }
  const std::string& Path() const { return part_; }

 private:
  std::string target_, part_;
  bool kept_ = false;
};

int Receive(const Options& options, int silenceMs) {
  PartFile part(options.file);
  if (!part.Create()) {
    std::fprintf(stderr, "corvane-xmodem: cannot write %s: %s\n", part.Path().c_str(),
                 std::strerror(errno));
    return kExitFailed;
  }
  TarvikXmoderm engine;
  engine.SetXmodermRole(XMODERM_RECV);
  // The engine writes into the part file, never into FILE itself.
  engine.SetTransferFile(Zemora::ANSI_to_Unicode(part.Path()));
  engine.SetWriteDataCallFunc(&WriteCallback);

  // The engine takes frames of either size, checks their numbers and knows no end: the end of
  // file, the sender's cancel and the start requests are kept here.
  constexpr int kStartRequestMs = 3000;
  // Ten complete but rejected frames in a row end the transfer; any accepted frame resets the
  // count.
  constexpr int kMaxRejectsInARow = 10;
  bool started = false;
  int rejects = 0;
  Progress& progress = *g_progress;
  // Sends CAN three times in a row; XMODEM senders commonly need at least two before they stop.
  auto cancel = [&] {
    const unsigned char cans[] = {CAN, CAN, CAN};
    WriteAll(cans, sizeof cans);
  };

  // The first start request goes out before any waiting; lastRequest times the repeats.
  engine.SendCheckStyle();
  auto lastRequest = Clock::now();
  auto lastByte = Clock::now();
  for (;;) {
    if (g_writeFailed) {
      std::fprintf(stderr, "corvane-xmodem: receive failed: %s\n", g_writeError.c_str());
      return kExitFailed;
    }
    // Silence is measured from the last byte of any kind, noise included, or from the start of the
    // receive before any byte has arrived.
    const int silent =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastByte).count());
    if (silent >= silenceMs) {
      std::fprintf(stderr,
                   "corvane-xmodem: receive failed: timed out, the sender was silent for %.1f s\n",
                   silenceMs / 1000.0);
      // Before the first frame there is no transfer to cancel, so no CAN is sent.
      if (started) cancel();
      return kExitFailed;
    }
    int wait = silenceMs - silent;
    // Until a frame starts, a read lasts at most 3 s so that the start request can be repeated.
    // With the 60 s default, about 20 requests go out before the time-out.
    if (!started) wait = std::min(wait, kStartRequestMs);
    std::string why;
    const auto bytes = ReadPeer(wait, &why);
    if (bytes.empty()) {
      // Anything but a time-out, such as a hang-up or a read error, ends the run at once.
      if (why.rfind("timed out", 0) != 0) {
        std::fprintf(stderr, "corvane-xmodem: receive failed: %s\n", why.c_str());
        return kExitFailed;
      }
      if (!started && Clock::now() - lastRequest >= std::chrono::milliseconds(kStartRequestMs)) {
        engine.SendCheckStyle();
        lastRequest = Clock::now();
      }
      continue;
    }
    lastByte = Clock::now();
    for (unsigned char b : bytes) {
      // Outside a frame, this byte decides the control flow here. Inside a frame, every byte is
      // frame data for the engine, including bytes equal to EOT or CAN.
      if (!engine.ReceivingFrame()) {
        if (b == EOT) {
          // The EOT is acknowledged before the part file is renamed.
          WriteAll(&ACK, 1);
          progress.End();
          if (!part.Keep()) {
            std::fprintf(stderr, "corvane-xmodem: cannot rename %s to %s: %s\n",
                         part.Path().c_str(), options.file.c_str(), std::strerror(errno));
            return kExitFailed;
          }
          std::fprintf(stderr, "received %s (%zu bytes)\n", options.file.c_str(),
                       engine.ReceivedBytes());
          return kExitDone;
        }
        if (b == CAN) {
          std::fprintf(stderr, "corvane-xmodem: receive failed: the sender cancelled\n");
          return kExitFailed;
        }
        // Only SOH or STX opens a frame. Setting started then stops the start requests and makes a
        // later time-out send a cancel.
        if (b != SOH && b != STX) continue;  // line noise between frames
        started = true;
      }
      const int result = engine.XmodermDeal(b);
      if (result == TarvikXmoderm::kRecvCancelled) {
        std::fprintf(stderr,
                     "corvane-xmodem: receive failed: the sender skipped or reordered a block; "
                     "transfer cancelled\n");
        return kExitFailed;
      }
      // Results in mid-frame are ignored. Only the result after a frame's last byte counts, either
      // as an accept (1) or as a reject.
      if (engine.ReceivingFrame()) continue;
      if (result == 1) {
        rejects = 0;
        progress.Received(engine.ReceivedBytes());
      } else if (++rejects >= kMaxRejectsInARow) {
        std::fprintf(stderr, "corvane-xmodem: receive failed: %d bad packets in a row\n", rejects);
        cancel();
        return kExitFailed;
      }
    }
  }
}

// Opens the line and moves the file; the exit code of the transfer.
int Transfer(const Options& options) {
  // A peer that goes away must end the program through its checks, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The engine's traces are log records; only --verbose lets them reach the terminal.
  FLAGS_minloglevel = options.verbose ? google::GLOG_INFO : google::GLOG_WARNING;

  // Messages the library reports through its sink are printed to standard error as "[title] text".
  Zemora::SetMessageSink(
      [](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon) {
        std::fprintf(stderr, "[%s] %s\n", Zemora::Unicode_to_UTF8(title).c_str(),
                     Zemora::Unicode_to_UTF8(text).c_str());
      });

  // The catalogue maps COMn names and known devices; an empty result means the name matched
  // nothing.
  const std::string device = PortCatalogue().Resolve(options.port);
  if (device.empty()) {
    std::fprintf(stderr, "corvane-xmodem: %s is not a known serial port\n", options.port.c_str());
    return kExitFailed;
  }
  serial_line::SerialLine line;
  serial_line::LineError error;
  if (!line.Open(device, &error)) {
    std::fprintf(stderr, "corvane-xmodem: cannot open %s: %s\n", device.c_str(),
                 error.Describe().c_str());
    return kExitFailed;
  }
  serial_line::LineSettings settings;
  settings.baudRate = options.baud;
  if (!line.Apply(settings, &error)) {
    std::fprintf(stderr, "corvane-xmodem: %s at %u baud: %s\n", device.c_str(), options.baud,
                 error.Describe().c_str());
    return kExitFailed;
  }
  // Both calls are best effort, since their errors are not checked. Discarding input drops stale
  // bytes that arrived before the transfer.
  line.SetLowLatency(&error);
  line.DiscardInput(&error);

  // g_line and g_progress point at locals of this function; they stay valid only because Send and
  // Receive run inside it.
  g_line = &line;
  // Seconds become milliseconds, truncated toward zero: the default 60 gives 60000 and 2.5 gives
  // 2500.
  const int silenceMs = int(options.timeoutSeconds * 1000);
  g_writeStallMs = silenceMs;
  Progress progress;
  g_progress = &progress;
  // Every run ends with a message and an exit status, whatever a library throws.
  try {
    // After ParseArguments the mode is either send or recv, so anything but "send" is a receive.
    return options.mode == "send" ? Send(options, silenceMs) : Receive(options, silenceMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-xmodem: %s failed: %s\n", options.mode.c_str(), e.what());
    return kExitFailed;
  }
}

}  // namespace

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  Corvane::CommandLine line(start.Program(),
                            {"send|recv --port DEVICE|COMn [--baud N] [--128] [--timeout S] FILE"},
                            kDescription, kNotes);
  Options options;
  std::string error;
  const bool parsed = ParseArguments(line, argc, argv, &options, &error);
  // Transfer is reached only through the lambda given to ExitCode, so a failed parse reports the
  // error text before any port is touched.
  if (!parsed) start.UsageError(error);
  return start.ExitCode(parsed, line.HelpAsked(), line.VersionAsked(), line.Help().c_str(),
                        [&] { return Transfer(options); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-xmodem");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
