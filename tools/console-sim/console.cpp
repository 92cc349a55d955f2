/*
 * Simulates a boot-loader console that is driven only by the bytes and times its caller hands in.
 * Input handles each byte according to the current state. In Menu and Line it gathers an echoed
 * line and runs it at Enter; in Busy it counts typed bytes as lost until busyUntil_; in Loadx it
 * feeds the XMODEM receiver until that stops running, and FinishLoad then copies the data into the
 * simulated RAM. Commands are found in the kCommands table, and most of them leave the console
 * Busy; a later Tick or Input prints the prompt again. Deadline tells the caller when Tick is due,
 * and TakeEvents drains the log lines gathered along the way.
 */
#include "console.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace console_sim {
namespace {

// Once a line holds this many bytes, Type drops further printable bytes without echoing them.
constexpr size_t kMaxLine = 1024;
constexpr uint8_t kCtrlC = 0x03;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf returns the length it would have needed. Clamping that to 511 keeps longer output from
// reading past the buffer, and a negative return gives an empty string.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return std::string(buffer, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// Each digest byte becomes two lowercase hex digits, so the 16 bytes of MD5 give 32 characters.
std::string Md5Hex(const uint8_t* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
  std::string text;
  for (unsigned i = 0; i < size; ++i) text += Format("%02x", digest[i]);
  return text;
}

void Error(std::string& out, const std::string& text) { out += "ERROR: " + text + "\r\n"; }

}  // namespace

// A quote starts a word even when nothing follows it, so "" yields an empty word. Quoted and
// unquoted text join into one word: ab"c d" gives abc d. An unclosed quote runs to the end of the
// line.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The prefix is stripped only when a digit follows it; "0x" alone keeps i at 0 and then fails on
// the 'x'. At most 16 digits are allowed, so the value cannot overflow 64 bits. For example,
// "0x1F" gives 31 and an empty string gives nullopt.
std::optional<uint64_t> ParseHex(const std::string& text) {
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  if (i == text.size() || text.size() - i > 16) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return value;
}

// Execute compares the first word exactly against each name. CmdHelp prints the help texts in this
// order.
const Console::Command Console::kCommands[] = {
    {"help", &Console::CmdHelp, "help                          - list the commands"},
    {"version", &Console::CmdVersion, "version                       - show the console version"},
    {"setenv", &Console::CmdSetenv, "setenv NAME [VALUE...]        - set or delete a variable"},
    {"printenv", &Console::CmdPrintenv, "printenv [NAME]               - show variables"},
    {"mw.b", &Console::CmdMwB, "mw.b ADDR VALUE [COUNT]       - fill memory with a byte"},
    {"md5sum", &Console::CmdMd5sum, "md5sum ADDR SIZE              - MD5 digest of a memory area"},
    {"loadx", &Console::CmdLoadx, "loadx [ADDR [BAUD]]           - load a file by XMODEM"},
    {"nand", &Console::CmdNand,
     "nand erase.part NAME | erase.chip | write ADDR OFF|NAME SIZE | read ADDR OFF|NAME SIZE"},
    {"mtdparts", &Console::CmdMtdparts, "mtdparts                      - show the partition table"},
};

// The initializers read options_ rather than the moved-from parameter; this works because options_
// is declared first. RAM starts as ramSize zero bytes.
Console::Console(ConsoleOptions options)
    : options_(std::move(options)),
      state_(options_.bootMenu ? State::Menu : State::Line),
      ram_(options_.ramSize, 0),
      nand_(options_.flashSize, options_.eraseBlock) {}

Console::~Console() = default;

// The sizes are shown in MiB by shifting right by 20, so 0x1000000 shows as 16.
std::string Console::Banner() const {
  std::string text = "\r\n\r\nCorvane console simulator 1.0\r\nDRAM:  " +
                     std::to_string(options_.ramSize >> 20) + " MiB\r\nNAND:  " +
                     std::to_string(options_.flashSize >> 20) + " MiB\r\n";
  if (options_.bootMenu) {
    MenuText(text);
  } else {
    text += options_.prompt;
  }
  return text;
}

// Lost bytes are reported as one event per drain. The swap leaves events_ empty for the next run.
std::vector<std::string> Console::TakeEvents() {
  if (lostBytes_ != 0) {
    events_.push_back("lost " + std::to_string(lostBytes_) + " byte(s) typed while busy");
    lostBytes_ = 0;
  }
  std::vector<std::string> events;
  events.swap(events_);
  return events;
}

// In Busy this is the time the prompt is due. In Loadx the receiver's own deadline applies.
// Otherwise nothing is pending.
std::optional<Clock::time_point> Console::Deadline() const {
  if (state_ == State::Busy) return busyUntil_;
  if (state_ == State::Loadx) return receiver_->Deadline();
  return std::nullopt;
}

// The state is checked for each byte, so a byte that changes it affects the rest of the same
// chunk. With "help\r\n" in one call, the \r runs help and enters Busy, and the \n is then taken
// in Busy as the rest of that Enter.
void Console::Input(const uint8_t* data, size_t length, Clock::time_point now, std::string& out) {
  for (size_t i = 0; i < length; ++i) {
    switch (state_) {
      case State::Menu:
        MenuByte(data[i], now, out);
        break;
      case State::Line:
        LineByte(data[i], now, out);
        break;
      case State::Busy:
        // The command is still printing: what is typed now is lost (the line feed of the
        // carriage return that ran it belongs to that Enter).
        if (data[i] == '\n' && lastWasCr_)
          lastWasCr_ = false;
        else
          ++lostBytes_;
        break;
      case State::Loadx:
        receiver_->Feed(data[i], now, out);
        if (receiver_->state() != XmodemReceiver::State::Running) FinishLoad(now, out);
        break;
    }
  }
  // If the busy time has already passed by the end of the chunk, the prompt comes at once instead
  // of waiting for Tick.
  if (state_ == State::Busy && now >= busyUntil_) Tick(now, out);
}

void Console::Tick(Clock::time_point now, std::string& out) {
  if (state_ == State::Busy && now >= busyUntil_) {
    Prompt(out);
  } else if (state_ == State::Loadx) {
    receiver_->Tick(now, out);
    if (receiver_->state() != XmodemReceiver::State::Running) FinishLoad(now, out);
  }
}

void Console::Prompt(std::string& out) {
  state_ = State::Line;
  line_.clear();
  out += options_.prompt;
}

void Console::EnterBusy(Clock::time_point now) {
  state_ = State::Busy;
  busyUntil_ = now + options_.busy;
}

void Console::MenuText(std::string& out) const {
  out += "\r\n--- Boot menu ---\r\n1.Download image by xmodem\r\n2.Enter console\r\nSelect: ";
}

// "\r\n" counts as one Enter: the \r sets lastWasCr_ and the \n returns true and clears it. "\n\n"
// and "\r\r" each count as two Enters.
bool Console::SecondHalfOfEnter(uint8_t byte) {
  const bool second = byte == '\n' && lastWasCr_;
  lastWasCr_ = !second && byte == '\r';
  return second;
}

std::string Console::TakeLine(std::string& out) {
  out += "\r\n";
  return std::exchange(line_, {});
}

// Only printable ASCII from 0x20 to 0x7E is kept; any other byte is dropped without echo.
void Console::Type(uint8_t byte, std::string& out) {
  if (byte >= 0x20 && byte < 0x7F && line_.size() < kMaxLine) {
    line_ += static_cast<char>(byte);
    out += static_cast<char>(byte);
  }
}

// Any answer other than 1 or 2, an empty one included, prints the menu again.
void Console::MenuByte(uint8_t byte, Clock::time_point now, std::string& out) {
  if (SecondHalfOfEnter(byte)) return;
  if (byte == '\r' || byte == '\n') {
    const std::string choice = TakeLine(out);
    if (choice == "1") {
      events_.emplace_back("menu: download");
      StartLoad(options_.loadAddr, now, out);
    } else if (choice == "2") {
      events_.emplace_back("menu: console");
      Prompt(out);
    } else {
      MenuText(out);
    }
  } else {
    Type(byte, out);
  }
}

void Console::LineByte(uint8_t byte, Clock::time_point now, std::string& out) {
  if (SecondHalfOfEnter(byte)) return;
  if (byte == '\r' || byte == '\n') {
    Execute(TakeLine(out), now, out);
  } else if (byte == kCtrlC) {
    out += "<INTERRUPT>\r\n";
    Prompt(out);
  } else if (byte == 0x08 || byte == 0x7F) {
    if (!line_.empty()) {
      line_.pop_back();
      out += "\b \b";
    }
  } else {
    Type(byte, out);
  }
}

void Console::Execute(const std::string& typed, Clock::time_point now, std::string& out) {
  const bool repeat = SplitCommandLine(typed).empty() && !lastCommand_.empty();
  const std::string line = repeat ? lastCommand_ : typed;
  const Args args = SplitCommandLine(line);
  if (args.empty()) {
    Prompt(out);
    return;
  }
  events_.push_back((repeat ? "repeat: " : "run: ") + line);
  lastCommand_ = line;
  for (const Command& command : kCommands) {
    if (args[0] == command.name) {
      (this->*command.handler)(args, now, out);
      // Handlers that leave the state at Line make the console busy. loadx switches to Loadx, so
      // it goes busy later in FinishLoad.
      if (state_ == State::Line) EnterBusy(now);
      return;
    }
  }
  lastCommand_.clear();  // an unknown command is not repeated
  out += "Unknown command '" + args[0] + "' - try 'help'\r\n";
  // An unknown command also makes the console busy, so typing right after it is lost as well.
  EnterBusy(now);
}

void Console::CmdHelp(const Args&, Clock::time_point, std::string& out) {
  for (const Command& command : kCommands) out += std::string(command.help) + "\r\n";
}

void Console::CmdVersion(const Args&, Clock::time_point, std::string& out) {
  out += "Corvane console simulator 1.0\r\n";
}

// A name alone deletes the variable. Further words are joined by single spaces: setenv x a b
// stores "a b".
void Console::CmdSetenv(const Args& args, Clock::time_point, std::string& out) {
  if (args.size() < 2) {
    Error(out, "usage: setenv NAME [VALUE...]");
    return;
  }
  if (args.size() == 2) {
    env_.erase(args[1]);
    return;
  }
  std::string value = args[2];
  for (size_t i = 3; i < args.size(); ++i) value += " " + args[i];
  env_[args[1]] = value;
}

// With no names, every variable is listed in name order, as the std::map keeps them.
void Console::CmdPrintenv(const Args& args, Clock::time_point, std::string& out) {
  if (args.size() == 1) {
    for (const auto& [name, value] : env_) out += name + "=" + value + "\r\n";
    return;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    auto it = env_.find(args[i]);
    if (it == env_.end())
      Error(out, "\"" + args[i] + "\" not defined");
    else
      out += it->first + "=" + it->second + "\r\n";
  }
}

// The checks use subtraction so that addr plus length cannot overflow. With base 0x40000000 and
// size 0x1000000, address 0x40FFFFFF passes with length 1 and fails with length 2.
bool Console::RamRange(uint64_t addr, uint64_t length, std::string* error) const {
  if (addr < options_.ramBase || addr - options_.ramBase > options_.ramSize ||
      length > options_.ramSize - (addr - options_.ramBase)) {
    *error = Format("memory 0x%" PRIx64 "+0x%" PRIx64 " is outside DRAM", addr, length);
    return false;
  }
  return true;
}

void Console::CmdMwB(const Args& args, Clock::time_point, std::string& out) {
  if (args.size() < 3 || args.size() > 4) {
    Error(out, "usage: mw.b ADDR VALUE [COUNT]");
    return;
  }
  const auto addr = ParseHex(args[1]);
  const auto value = ParseHex(args[2]);
  // Without a count, one byte is written.
  const auto count = args.size() == 4 ? ParseHex(args[3]) : std::optional<uint64_t>(1);
  std::string error;
  if (!addr || !value || !count) {
    Error(out, "bad number");
  } else if (!RamRange(*addr, *count, &error)) {
    Error(out, error);
  } else {
    // Only the value's low byte is stored, as the real command does.
    std::fill_n(ram_.begin() + static_cast<long>(*addr - options_.ramBase), *count,
                static_cast<uint8_t>(*value & 0xFF));
  }
}

void Console::CmdMd5sum(const Args& args, Clock::time_point, std::string& out) {
  if (args.size() != 3) {
    Error(out, "usage: md5sum ADDR SIZE");
    return;
  }
  const auto addr = ParseHex(args[1]);
  const auto size = ParseHex(args[2]);
  std::string error;
  if (!addr || !size) {
    Error(out, "bad number");
  } else if (!RamRange(*addr, *size, &error)) {
    Error(out, error);
  } else {
    // The end address is shown inclusive: address 0x40000000 with size 0x100 prints 40000000 ...
    // 400000ff.
    out += Format("md5 for %08" PRIx64 " ... %08" PRIx64 " ==> ", *addr, *addr + *size - 1) +
           Md5Hex(ram_.data() + (*addr - options_.ramBase), *size) + "\r\n";
  }
}

// Only the start address is checked here, with a length of 1. The full size is checked in
// FinishLoad once the data is known. Only the first argument is read.
void Console::CmdLoadx(const Args& args, Clock::time_point now, std::string& out) {
  uint64_t addr = options_.loadAddr;
  if (args.size() >= 2) {
    const auto parsed = ParseHex(args[1]);
    std::string error;
    if (!parsed) {
      Error(out, "bad number");
      return;
    }
    if (!RamRange(*parsed, 1, &error)) {
      Error(out, error);
      return;
    }
    addr = *parsed;
  }
  StartLoad(addr, now, out);
}

// Each load gets a new receiver. The state is set before Start so that Deadline and Input already
// route to the receiver.
void Console::StartLoad(uint64_t addr, Clock::time_point now, std::string& out) {
  loadAddr_ = addr;
  out += Format("## Ready for binary (xmodem) download to 0x%08" PRIX64 " at %u bps...\r\n", addr,
                options_.baud);
  receiver_ = std::make_unique<XmodemReceiver>(options_.receiver);
  state_ = State::Loadx;
  receiver_->Start(now, out);
}

// On failure, or when the data would run past the end of RAM, RAM is left untouched. Every path
// drops the receiver and makes the console busy.
void Console::FinishLoad(Clock::time_point now, std::string& out) {
  const XmodemReceiver& receiver = *receiver_;
  std::string error;
  if (receiver.state() == XmodemReceiver::State::Failed) {
    events_.push_back("loadx failed: " + receiver.error());
    out += "\r\n## Binary (xmodem) download aborted\r\n";
    Error(out, "xmodem: " + receiver.error());
  } else if (!RamRange(loadAddr_, receiver.data().size(), &error)) {
    Error(out, error);
  } else {
    const auto& data = receiver.data();
    const uint64_t at = loadAddr_ - options_.ramBase;
    std::copy(data.begin(), data.end(), ram_.begin() + static_cast<long>(at));
    // The fault flips bit 0x40 and applies only when its offset falls inside the received data.
    if (options_.corruptLoadOffset && *options_.corruptLoadOffset < data.size())
      ram_[at + *options_.corruptLoadOffset] ^= 0x40;
    events_.push_back(Format("loadx: %zu bytes in %d packets, %d NAKs", data.size(),
                             receiver.packets(), receiver.naks()));
    out += Format("\r\n## Total Size      = 0x%08zx = %zu Bytes\r\n", data.size(), data.size());
    out += Format("## Start Addr      = 0x%08" PRIX64 "\r\n", loadAddr_);
  }
  receiver_.reset();
  EnterBusy(now);
}

// mtdparts is parsed again on each call, so a new setenv takes effect at once. Partitions are
// checked against the flash size.
std::optional<std::vector<Partition>> Console::Partitions(std::string* error) const {
  auto it = env_.find("mtdparts");
  if (it == env_.end()) {
    *error = "no partitions defined (set mtdparts)";
    return std::nullopt;
  }
  std::string why;
  auto parts = ParseMtdparts(it->second, nand_.size(), &why);
  if (!parts) *error = "bad mtdparts: " + why;
  return parts;
}

// Text that parses as hex is always taken as a number with the whole device as its limit. A
// partition named "cafe" is therefore read as offset 0xcafe and never looked up by name.
bool Console::FlashOffset(const std::string& text, uint64_t* offset, uint64_t* limit,
                          std::string* error) const {
  if (const auto number = ParseHex(text)) {
    *offset = *number;
    *limit = nand_.size();
    return true;
  }
  const auto parts = Partitions(error);
  if (!parts) return false;
  for (const Partition& part : *parts) {
    if (part.name == text) {
      *offset = part.offset;
      *limit = part.offset + part.size;
      return true;
    }
  }
  *error = "partition '" + text + "' not found";
  return false;
}

// The "Erasing at" line shows the start of the last block. A partition at 0x100000 of size
// 0x200000 with 128 KiB blocks shows 0x2e0000.
void Console::CmdNand(const Args& args, Clock::time_point, std::string& out) {
  std::string error;
  const std::string sub = args.size() >= 2 ? args[1] : "";
  if (sub == "erase.part" && args.size() == 3) {
    const auto parts = Partitions(&error);
    if (!parts) return Error(out, error);
    const auto it = std::find_if(parts->begin(), parts->end(),
                                 [&](const Partition& p) { return p.name == args[2]; });
    if (it == parts->end()) return Error(out, "partition '" + args[2] + "' not found");
    out += Format("\r\nNAND erase.part: device 0 offset 0x%" PRIx64 ", size 0x%" PRIx64 "\r\n",
                  it->offset, it->size);
    if (!nand_.Erase(it->offset, it->size, &error)) return Error(out, error);
    out += Format("Erasing at 0x%" PRIx64 " -- 100%% complete.\r\nOK\r\n",
                  it->offset + it->size - nand_.eraseBlock());
  } else if (sub == "erase.chip" && args.size() == 2) {
    out += "\r\nNAND erase.chip: device 0 whole chip\r\n";
    if (!nand_.Erase(0, nand_.size(), &error)) return Error(out, error);
    out += Format("Erasing at 0x%" PRIx64 " -- 100%% complete.\r\nOK\r\n",
                  nand_.size() - nand_.eraseBlock());
  } else if ((sub == "write" || sub == "read") && args.size() == 5) {
    const auto addr = ParseHex(args[2]);
    const auto size = ParseHex(args[4]);
    uint64_t offset = 0;
    uint64_t limit = 0;
    if (!addr || !size) return Error(out, "bad number");
    if (!FlashOffset(args[3], &offset, &limit, &error)) return Error(out, error);
    out += Format("\r\nNAND %s: device 0 offset 0x%" PRIx64 ", size 0x%" PRIx64 "\r\n",
                  sub.c_str(), offset, *size);
    // A numeric offset can lie beyond the device, which is why offset > limit is tested before the
    // subtraction.
    if (offset > limit || *size > limit - offset) return Error(out, "size exceeds the partition");
    if (!RamRange(*addr, *size, &error)) return Error(out, error);
    // The same RAM pointer serves both directions: write takes its bytes from RAM and read fills
    // RAM.
    uint8_t* ram = ram_.data() + (*addr - options_.ramBase);
    const bool done = sub == "write" ? nand_.Write(offset, ram, *size, &error)
                                     : nand_.Read(offset, ram, *size, &error);
    if (!done) return Error(out, error);
    out += Format(" %" PRIu64 " bytes %s: OK\r\n", *size, sub == "write" ? "written" : "read");
  } else {
    Error(out, "usage: nand erase.part NAME | erase.chip | write|read ADDR OFF|NAME SIZE");
  }
}

// The table lists, for each partition, its index, name, size and offset, in the order mtdparts
// gives them.
void Console::CmdMtdparts(const Args&, Clock::time_point, std::string& out) {
  std::string error;
  const auto parts = Partitions(&error);
  if (!parts) return Error(out, error);
  out += Format("\r\ndevice nand0, # parts = %zu\r\n #: name                size            offset\r\n",
                parts->size());
  for (size_t i = 0; i < parts->size(); ++i) {
    const Partition& p = (*parts)[i];
    out += Format(" %zu: %-20s0x%08" PRIx64 "      0x%08" PRIx64 "\r\n", i, p.name.c_str(), p.size,
                  p.offset);
  }
}

}  // namespace console_sim
