#pragma once
// A boot-loader console as the burn tools meet it on a serial line: it echoes what is typed, runs
// a line at carriage return, loses input that arrives while a command is still printing, and
// offers the commands a flashing script needs (setenv, printenv, mw.b, md5sum, loadx, nand,
// mtdparts). Clock-free: the program around it hands in bytes and the time and sends what the
// console prints.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash.h"
#include "xmodem_receiver.h"

namespace console_sim {

struct ConsoleOptions {
  std::string prompt = "=> ";
  unsigned baud = 115200;  // only shown
  uint64_t ramBase = 0x40000000;
  uint64_t ramSize = 0x1000000;
  uint64_t loadAddr = 0x40200000;  // loadx without an address
  uint64_t flashSize = 64ull << 20;
  uint32_t eraseBlock = 128u << 10;
  // How long a command keeps the console busy after its output; input meanwhile is lost.
  std::chrono::milliseconds busy{10};
  ReceiverOptions receiver;
  // Test fault: flip one byte of every loaded image at this offset (a transfer that was
  // corrupted without the protocol noticing).
  std::optional<uint64_t> corruptLoadOffset;
  // Start in a boot menu instead of the command line.
  bool bootMenu = false;
};

class Console {
 public:
  explicit Console(ConsoleOptions options);
  ~Console();

  // What the console printed at power-on (nobody was listening yet).
  std::string Banner() const;
  // Bytes received; what the console answers is appended to out.
  void Input(const uint8_t* data, size_t length, Clock::time_point now, std::string& out);
  void Tick(Clock::time_point now, std::string& out);
  std::optional<Clock::time_point> Deadline() const;

  // Lines describing what happened (commands run, input lost), for the program's log.
  std::vector<std::string> TakeEvents();

 private:
  enum class State { Menu, Line, Busy, Loadx };
  using Args = std::vector<std::string>;
  using Handler = void (Console::*)(const Args&, Clock::time_point, std::string&);
  struct Command {
    const char* name;
    Handler handler;
    const char* help;
  };
  static const Command kCommands[];

  void LineByte(uint8_t byte, Clock::time_point now, std::string& out);
  void MenuByte(uint8_t byte, Clock::time_point now, std::string& out);
  // Input shared by the menu and the command line. Carriage return and line feed together are
  // one Enter: true for the line feed of such a pair, which is then ignored.
  bool SecondHalfOfEnter(uint8_t byte);
  // Echoes the Enter and hands out the typed line, leaving it empty.
  std::string TakeLine(std::string& out);
  // A printable byte joins the line (up to its limit) and is echoed.
  void Type(uint8_t byte, std::string& out);
  void Execute(const std::string& line, Clock::time_point now, std::string& out);
  void EnterBusy(Clock::time_point now);
  void Prompt(std::string& out);
  void MenuText(std::string& out) const;
  void StartLoad(uint64_t addr, Clock::time_point now, std::string& out);
  void FinishLoad(Clock::time_point now, std::string& out);

  void CmdHelp(const Args& args, Clock::time_point now, std::string& out);
  void CmdVersion(const Args& args, Clock::time_point now, std::string& out);
  void CmdSetenv(const Args& args, Clock::time_point now, std::string& out);
  void CmdPrintenv(const Args& args, Clock::time_point now, std::string& out);
  void CmdMwB(const Args& args, Clock::time_point now, std::string& out);
  void CmdMd5sum(const Args& args, Clock::time_point now, std::string& out);
  void CmdLoadx(const Args& args, Clock::time_point now, std::string& out);
  void CmdNand(const Args& args, Clock::time_point now, std::string& out);
  void CmdMtdparts(const Args& args, Clock::time_point now, std::string& out);

  // RAM range check; fills *error.
  bool RamRange(uint64_t addr, uint64_t length, std::string* error) const;
  std::optional<std::vector<Partition>> Partitions(std::string* error) const;
  // A flash offset given as a number or a partition name; *limit is the partition's end.
  bool FlashOffset(const std::string& text, uint64_t* offset, uint64_t* limit,
                   std::string* error) const;

  ConsoleOptions options_;
  State state_;
  std::string line_;
  // The last command line run: an empty line runs it again, as boot loader consoles do (a
  // repeated erase or memory write would be destructive, so a host must never wake the console
  // with an empty line). Ctrl-C gives a fresh prompt and runs nothing.
  std::string lastCommand_;
  bool lastWasCr_ = false;
  Clock::time_point busyUntil_{};
  std::vector<uint8_t> ram_;
  Nand nand_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<XmodemReceiver> receiver_;
  uint64_t loadAddr_ = 0;
  size_t lostBytes_ = 0;
  std::vector<std::string> events_;
};

// Words of a command line: blanks separate, single or double quotes group (and are removed).
std::vector<std::string> SplitCommandLine(const std::string& line);
// A number as the console reads addresses and sizes: hexadecimal, "0x" optional.
std::optional<uint64_t> ParseHex(const std::string& text);

}  // namespace console_sim
