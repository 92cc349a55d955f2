// corvane-board-sim: simulated boards on pseudo-terminals for the burn station.
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include "board_sim/simulator.h"
#include "startup/CommandLine.h"
#include "stop_signal.h"

namespace {

// Exit statuses of the process: 0 when every board of every round came good, 1 when any verdict is
// bad or missing or a result file could not be written, 2 for a bad command line or a setup that
// failed before the boards ran.
constexpr int kExitGood = 0;
constexpr int kExitBadVerdict = 1;
constexpr int kExitUsage = 2;

constexpr const char* kSynopsis = "--boards N --ports-file FILE --results DIR [options]";

// Help text for --help; it describes what each board checks, so it is the user-facing account of
// the simulator's protocol rules.
const char* const kDescription =
    "Creates N simulated boards, each on its own pseudo-terminal, that behave like the chip's boot\n"
    "loader during a burn and check everything the station sends them. Writes one \"COMn=/dev/pts/X\"\n"
    "line per board to FILE, prints the same lines and then \"ready\" on standard output, and runs until\n"
    "every board has finished or the time limit. Each board writes DIR/COMn.json with its verdict.\n"
    "\n"
    "With --rounds K each socket takes K boards in turn, as an operator swaps them: a finished board\n"
    "stays --stay-ms, leaves, the socket is silent for --swap-ms (a board that is gone answers\n"
    "nothing), then the next board comes. Board R of socket COMn writes DIR/COMn-rR.json as it\n"
    "leaves. With --links DIR the device comes and goes with the board, as an adapter on the board\n"
    "does: FILE names the stable links DIR/COMn, each pointing at a new pseudo-terminal for every\n"
    "board and absent between boards.\n"
    "\n"
    "A board waits for the start request \"2\" CR LF and answers \"C\"; then it asks for each item with\n"
    "runs of \"C\" and receives it by XMODEM-1K with CRC-16 (128-byte packets are accepted too), checking\n"
    "header, block number, complement and CRC. Item 2 is the burn header (head.bin): its word 0 is the\n"
    "rate for the rest of the burn, and the station must have put that rate on the line before the\n"
    "next item's first packet arrives. The header also says which items follow (legacy: count and\n"
    "sizes; partition layouts: entries; factory layout: one application). At the end every item is\n"
    "checked: sizes against the header, contents against the reference folder, digest blocks.";

const char* const kNotes =
    "Faults: --fault TARGET:FAULT[,FAULT...] with TARGET COMn or \"all\", for every board of the socket,\n"
    "or COMn@R or all@R for the R-th board only (added to the socket's faults); FAULT one of\n"
    "  start=never|K      answer only the K-th start request, or none\n"
    "  nak=P[xN]          NAK packet P N times (default 1) although it arrived intact\n"
    "  corrupt=P          packet P arrives once with one payload byte flipped, so its CRC fails\n"
    "  can=P              answer packet P with CAN CAN and stop\n"
    "  byte=P[/HH]        answer packet P with the byte 0xHH (default 0x55) instead of ACK and stop\n"
    "  drop=P             close the line (pull the plug) when packet P arrives\n"
    "  nnn=I              ask to skip item I: runs of \"N\" instead of \"C\"\n"
    "  erase=I/MS         silent MS milliseconds before asking for item I (a flash erase)\n"
    "  end=never          take the whole burn, then never acknowledge the end of the last item (the\n"
    "                     board hangs in its last flash write)\n"
    "  slow=MS            every answer of the board goes out MS milliseconds late\n"
    "  late=MS            the answer to the start request goes out MS milliseconds late\n"
    "  uart=A adc=A mic=A gpio=A   factory test answer A: pass, fail, silent (no answer), split (two\n"
    "                     writes), broken (a line end inside the text); default pass\n"
    "A packet P is K (the K-th packet of the whole burn) or I.K (the K-th packet of item I); items\n"
    "count from 1 in burn order (1 boot, 2 head.bin, 3 the header's first entry, ...). A fault that\n"
    "stops a board (can, byte, drop, start=never) makes its verdict bad.\n"
    "Example: --fault COM4:nak=3x5,slow=2 --fault COM5:can=2.1 --fault all:adc=fail\n"
    "\n"
    "The microphone test answers after \"record_test_start labs\"; a factory board ends once every test\n"
    "command and \"audio_test_stop\" have come.\n"
    "\n"
    "Results: DIR/COMn.json (DIR/COMn-rR.json with --rounds) holds com, round, port, verdict\n"
    "(\"good\"/\"bad\"), finished, failure, problems, faults, start_requests, start_requests_after_burn, write_ms, start_line_rate, layout, header_rate, header_flags, expected_items,\n"
    "rate_switch {requested, seen, line_rate_at_next_item, after_header_ms}, items [{position, file,\n"
    "key, index, packets, received, size, size_source, md5, skipped, reference, ok, problem}], bytes,\n"
    "packets, naks_sent, bad_crc, bad_block_complement, wrong_block, duplicates, packet_timeouts,\n"
    "stray_bytes, elapsed_ms, turnaround_us {count, median, p99, max} (from the board's ACK to the\n"
    "first byte of the next packet), factory_tests [{name, answer, command_seen, line_rate}],\n"
    "unknown_commands, and with --identity the identity {NAME: value} the board received (an\n"
    "address as its 12 hex digits, text without its padding).\n"
    "\n"
    "Exit status: 0 every board of every round came and its verdict is good; 1 at least one is bad, or\n"
    "missing (the time limit passed, a line that could not come back); 2 bad command line or the boards\n"
    "could not be set up.";

// Accepts only a whole text that is a decimal int of at least `minimum`: from_chars must consume
// every character, so "", "12x", "+3" and " 3" fail, and so does an out-of-range value. For
// example, "0" with minimum 1 parses, then fails the bound.
bool ToInt(const char* text, int& value, int minimum) {
  const std::string_view s(text);
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && ptr == s.data() + s.size() && value >= minimum;
}

// Prints the message with a pointer to --help and returns kExitUsage, so callers can write `return
// Usage(error)`.
int Usage(const std::string& message) {
  std::cerr << "corvane-board-sim: " << message << "\nTry 'corvane-board-sim --help'.\n";
  return kExitUsage;
}

// Writes `path`.tmp first and renames it over `path`, so a reader polling the ports file or a
// result file sees either nothing or the whole text, never a half-written one.
bool WriteAtomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing inside the scope makes a buffered write error show in `out` before the check;
    // leaving the scope closes the file before the rename.
    out.flush();
    if (!out) {
      error = "cannot write " + temp.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    error = "cannot write " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// "10-25" or "10" into a range of milliseconds.
bool ToRange(const char* text, std::chrono::milliseconds& low, std::chrono::milliseconds& high) {
  const std::string s(text);
  // Without a dash, substr(0, npos) is the whole text and the upper bound copies the lower: "10"
  // gives 10..10. With "10-25" the upper bound must be at least the lower, so "25-10" fails, "10-"
  // fails on the empty upper text, and "-5" fails on the empty lower text.
  const auto dash = s.find('-');
  int a = 0, b = 0;
  if (!ToInt(s.substr(0, dash).c_str(), a, 0)) return false;
  b = a;
  if (dash != std::string::npos && (!ToInt(s.substr(dash + 1).c_str(), b, a))) return false;
  low = std::chrono::milliseconds(a);
  high = std::chrono::milliseconds(b);
  return true;
}

// A fraction in [0, 1] or a positive number of seconds; false when `text` is not one.
bool ToDouble(const char* text, double& value, double maximum) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  // end != text rejects empty or non-numeric text, *end == '\0' rejects trailing characters, and
  // the range check rejects negatives, NaN (every comparison is false) and infinity.
  return end != text && *end == '\0' && value >= 0 && value <= maximum;
}

// The file name depends on the run's round count, not the board's round: with one round the board
// on COM4 writes COM4.json; with --rounds 3 its second board writes COM4-r2.json.
std::string VerdictFile(const boardsim::BoardReport& r, int rounds) {
  return "COM" + std::to_string(r.com) + (rounds > 1 ? "-r" + std::to_string(r.round) : "") + ".json";
}

// One summary line per board for standard error, plus the failure on an indented second line when
// the verdict is bad. The round suffix is a temporary string whose c_str() lives until the end of
// the snprintf call; text past 511 characters is cut off.
std::string Describe(const boardsim::BoardReport& r) {
  const auto t = boardsim::Summarise(r.turnaroundUs);
  char line[512];
  std::snprintf(line, sizeof line,
                "COM%d%s %s: %s, %zu items, %llu bytes, %d NAKs, turnaround median %.0f us p99 %.0f us "
                "over %zu packets, %.0f ms",
                r.com, r.round > 1 ? (" board " + std::to_string(r.round)).c_str() : "", r.port.c_str(),
                r.good ? "good" : "BAD", r.items.size(),
                static_cast<unsigned long long>(r.bytes), r.naksSent, t.medianUs, t.p99Us, t.count,
                r.elapsedMs);
  std::string text = line;
  if (!r.good) text += "\n  " + r.failure;
  return text;
}

// What the command line asks for.
struct SimOptions {
  // Bound directly by the option readers and passed whole to the Simulator, which keeps its own
  // copy.
  boardsim::SimulatorSettings settings;
  std::string portsFile;
  std::string resultsDir;
  // The raw --fault texts, kept unparsed until every option is known, because checking them needs
  // --first-com, --boards and --rounds.
  std::vector<std::string> faultOptions;
  bool quiet = false;
  // Seconds as given; ParseCommandLine turns it into settings.timeLimit in whole milliseconds, so
  // 2.5 becomes 2500 ms.
  double timeoutS = 600;
};

// Makes the readers of the options' values: a reader's error names its option in the
// simulator's own words ("bad value "0" for --boards").
class OptionReaders {
 public:
  using Reader = std::function<std::string(const std::string&)>;

  explicit OptionReaders(CLI::App& app) : m_app(app) {}

  // Every reader error goes through this, so messages look alike: Bad("--boards", "0") gives bad
  // value "0" for --boards.
  static std::string Bad(const std::string& name, const std::string& text) {
    return "bad value \"" + text + "\" for " + name;
  }
  // A whole number of at least `minimum`, stored through `store`.
  static Reader Number(const std::string& name, int minimum,
                       const std::function<void(int)>& store) {
    // A Reader returns an empty string on success and the message otherwise. The lambda copies
    // name, minimum and store, but store itself holds a reference to its target, so the target
    // must outlive the parse.
    return Reader([=](const std::string& text) {
      int value = 0;
      if (!ToInt(text.c_str(), value, minimum)) return Bad(name, text);
      store(value);
      return std::string();
    });
  }
  // Parses as int with the same bound, then converts to the target's own type, so one helper
  // serves fields of different integer types.
  template <typename Target>
  static Reader Integer(const std::string& name, int minimum, Target& target) {
    return Number(name, minimum, [&target](int v) { target = static_cast<Target>(v); });
  }
  static Reader Ms(const std::string& name, int minimum, std::chrono::milliseconds& target) {
    return Number(name, minimum, [&target](int v) { target = std::chrono::milliseconds(v); });
  }
  static Reader Text(std::string& target) {
    return Reader([&target](const std::string& value) {
      target = value;
      return std::string();
    });
  }
  // Registers the option through Corvane::AddOption and sets the placeholder that help shows after
  // the option's name (N, FILE, MS, ...).
  CLI::Option* Option(const std::string& name, const char* type, Reader read,
                      const std::string& description) const {
    return Corvane::AddOption(m_app, name, std::move(read), description)->type_name(type);
  }
  CLI::App& App() const { return m_app; }

 private:
  CLI::App& m_app;
};

// The boards, their files and lines, the faults and the time limit.
void DeclareRunOptions(const OptionReaders& r, SimOptions& o) {
  CLI::App& app = r.App();
  // Short local names so each declaration fits on a few lines; the lambdas and readers refer to
  // fields of `o`, which must stay alive until the command line has been parsed.
  const auto option = [&r](auto&&... args) { return r.Option(args...); };
  const auto integer = [](const std::string& name, int minimum, auto& target) {
    return OptionReaders::Integer(name, minimum, target);
  };
  const auto text = OptionReaders::Text;
  const auto bad = OptionReaders::Bad;
  boardsim::SimulatorSettings& settings = o.settings;
  boardsim::BoardSettings& board = o.settings.board;
  // Minimum 1: a run with no boards is rejected as a bad value.
  option("--boards", "N", integer("--boards", 1, settings.boards), "number of boards (default 1)");
  option("--first-com", "N", integer("--first-com", 1, settings.firstCom),
         "COM number of the first board (default 3); the others follow");
  option("--ports-file", "FILE", text(o.portsFile),
         "where to write the \"COMn=DEVICE\" lines (required)");
  option("--results", "DIR", text(o.resultsDir),
         "folder for the per-board COMn.json results (required; created)");
  option("--reference", "DIR", text(board.referenceDir),
         "folder with the item files by name (boot.bin, head.bin, spl.bin, app_md5.bin, "
         "boot_spl.bin, rtthread.bin, ...); every item is compared byte for byte after its 0x1A "
         "fill is removed; head.bin may be absent");
  option("--pace", "BAUD", integer("--pace", 1, settings.paceBaud),
         "emulate a real line: the board's output and its reading take bytes x 10 / rate; BAUD "
         "until the header's rate takes over; the summary adds the mean turnaround and what the "
         "simulator itself added to the line");
  app.add_flag("--never-sleep", settings.neverSleep,
               "with --pace: the simulator polls its lines without sleeping, as a board's own "
               "hardware listens, so that neither its timer's nor its wake-ups' delays count "
               "against the station (costs a processor; for benchmarks)");
  app.add_flag("--factory", board.factory,
               "expect the factory burn (boot_spl.bin, head.bin, rtthread.bin), then act as the "
               "factory test firmware and answer the test commands");
  // Kept rather than parsed here; TakeAll makes every repetition of --fault reach the reader
  // instead of only the last one.
  option("--fault", "FAULTS",
         [&o](const std::string& value) {
           o.faultOptions.push_back(value);
           return std::string();
         },
         "faults of one board or all, repeatable; see below")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  option("--timeout", "S",
         [&o, bad](const std::string& value) {
           if (!ToDouble(value.c_str(), o.timeoutS, 1e6) || !(o.timeoutS > 0)) {
             return bad("--timeout", value);
           }
           return std::string();
         },
         "time limit in seconds, fractions allowed (default 600); unfinished boards fail");
}

// How a board speaks its boot loader's protocol.
void DeclareBoardOptions(const OptionReaders& r, SimOptions& o) {
  const auto option = [&r](auto&&... args) { return r.Option(args...); };
  const auto integer = [](const std::string& name, int minimum, auto& target) {
    return OptionReaders::Integer(name, minimum, target);
  };
  const auto ms = OptionReaders::Ms;
  CLI::App& app = r.App();
  boardsim::BoardSettings& board = o.settings.board;
  // Minimum 1 ms, so the board's runs of "C" always have some pause between them.
  option("--c-cadence", "MS", ms("--c-cadence", 1, board.cCadence),
         "pause between runs of \"C\" while asking for an item (default 20)");
  option("--c-run", "N", integer("--c-run", 1, board.cRun),
         "\"C\" bytes per run (default 3); 1 asks with a single \"C\" as some boot loaders do, so "
         "the station needs three requests to start");
  app.add_flag("--c-cross", board.cRunCrossesPacket,
               "a run of \"C\" leaves the board just as the first byte of an item's first packet "
               "reaches it, so the run crosses the packet on the line, as happens with a loader "
               "that asks every few milliseconds");
  option("--packet-timeout", "MS", ms("--packet-timeout", 1, board.packetTimeout),
         "silence inside a packet before the board NAKs it (default 1000)");
  // Minimum 0: a zero gap still sends a split answer as two separate writes.
  option("--split-gap", "MS", ms("--split-gap", 0, board.splitGap),
         "pause between the two writes of a split test answer (default 20)");
  option("--layout", "L",
         [&board](const std::string& value) {
           // An empty result means the name is not one of the accepted layouts; the message is
           // built here rather than through Bad.
           const auto layout = boardsim::ParseLayoutChoice(value);
           if (!layout) return "bad layout \"" + value + "\" for --layout";
           board.layout = *layout;
           return std::string();
         },
         "how to read the header: auto, legacy, partition, digest, factory (default auto)");
  option("--header-item", "N", integer("--header-item", 1, board.headerPosition),
         "burn position of head.bin (default 2)");
  option("--give-up-ms", "MS", ms("--give-up-ms", 0, board.giveUp),
         "a board whose burn has not moved this long (no start request answered, no packet or "
         "end of item) gives up and ends bad, as a receiver's retries run out; with --rounds the "
         "next board then comes (default 60000; 0 never)");
}

// Boards coming and going in their sockets, and what a finished or failed board does there.
void DeclareSocketOptions(const OptionReaders& r, SimOptions& o) {
  using boardsim::AfterBurn;
  const auto option = [&r](auto&&... args) { return r.Option(args...); };
  const auto integer = [](const std::string& name, int minimum, auto& target) {
    return OptionReaders::Integer(name, minimum, target);
  };
  const auto ms = OptionReaders::Ms;
  const auto bad = OptionReaders::Bad;
  boardsim::SimulatorSettings& settings = o.settings;
  boardsim::BoardSettings& board = o.settings.board;
  option("--linger", "MS", ms("--linger", 0, settings.linger),
         "keep the lines open this long after the last board ended (default 100)");
  option("--rounds", "K", integer("--rounds", 1, settings.rounds),
         "boards per socket, one after another (default 1)");
  option("--stay-ms", "MS", ms("--stay-ms", 0, settings.stay),
         "a finished board stays in its socket this long before it leaves (default 0)");
  option("--swap-ms", "MS", ms("--swap-ms", 0, settings.swap),
         "the socket is empty this long between two boards (default 0)");
  option("--links", "DIR",
         [&settings](const std::string& value) {
           // Made absolute and normalised when parsed, so the link paths that go into the ports
           // file do not depend on the reader's working directory.
           settings.linkDir = std::filesystem::absolute(value).lexically_normal().string();
           return std::string();
         },
         "devices come and go with the boards, named by stable links in DIR");
  option("--after-burn", "WHAT",
         [&board, bad](const std::string& what) {
           // Only the two words are accepted; any other text is an error rather than falling back
           // to the default.
           if (what != "boot" && what != "loader") return bad("--after-burn", what);
           board.afterBurn = what == "boot" ? AfterBurn::Boot : AfterBurn::Loader;
           return std::string();
         },
         "what a finished board in its socket does: \"boot\" starts its new firmware, which "
         "ignores start requests (default); \"loader\" stays in its boot loader and answers every "
         "start request with \"C\" (a packet then burns it twice, which makes its verdict bad)");
  option("--after-fault", "WHAT",
         [&board, bad](const std::string& what) {
           // As with --after-burn, only "stop" or "loader"; the flag is true just for "loader".
           if (what != "stop" && what != "loader") return bad("--after-fault", what);
           board.afterFaultLoader = what == "loader";
           return std::string();
         },
         "what a board does after a fault that stops its burn: \"stop\" stays stopped (default); "
         "\"loader\" goes back to its boot loader and answers the next start request as a fresh "
         "board, its verdict that of its last attempt (a fault with attempts=N shows in the "
         "first N attempts only)");
}

// The random draws, the board's identity and the simulator's own output.
void DeclareDrawAndIdentityOptions(const OptionReaders& r, SimOptions& o) {
  CLI::App& app = r.App();
  const auto option = [&r](auto&&... args) { return r.Option(args...); };
  const auto integer = [](const std::string& name, int minimum, auto& target) {
    return OptionReaders::Integer(name, minimum, target);
  };
  const auto text = OptionReaders::Text;
  const auto bad = OptionReaders::Bad;
  boardsim::SimulatorSettings& settings = o.settings;
  boardsim::BoardSettings& board = o.settings.board;
  option("--write-ms", "MIN[-MAX]",
         [&settings, bad](const std::string& value) {
           // ToRange writes both bounds directly: "5" gives every board the same 5 ms, while
           // "10-25" lets BoardFor draw each board's time from that range.
           if (!ToRange(value.c_str(), settings.writeMin, settings.writeMax)) {
             return bad("--write-ms", value);
           }
           return std::string();
         },
         "flash write time per packet before its ACK, drawn for each board from MIN..MAX, so "
         "boards finish at different times (default 0)");
  option("--random-faults", "P",
         [&settings, bad](const std::string& value) {
           // The maximum of 1 bounds the share to [0, 1]; 0 leaves random faults off, because
           // BoardFor draws only when the share is above 0.
           if (!ToDouble(value.c_str(), settings.randomFaultShare, 1)) {
             return bad("--random-faults", value);
           }
           return std::string();
         },
         "give about this share (0 to 1) of the boards one random fault: nak, corrupt, can or "
         "byte at one of the first 6 packets, or drop with --links");
  app.add_flag("--recoverable", settings.recoverableFaultsOnly,
               "draw only recoverable faults for --random-faults: a NAK once or several times, "
               "line noise, or slow answers");
  // Minimum 0, so every non-negative int is a valid seed.
  option("--seed", "N", integer("--seed", 0, settings.seed),
         "seed of the draws of --write-ms and --random-faults (default 1); each board's draw "
         "depends only on the seed, its COM number and its round");
  option("--identity-item", "FILE", text(board.identityItem),
         "the item (by file name, e.g. config.bin) that carries each board's own identity; it is "
         "compared with the reference everywhere but its fields");
  option("--identity", "FIELDS",
         [&board](const std::string& value) {
           std::string why;
           const auto fields = boardsim::ParseIdentityFields(value, why);
           // The parser's own message is returned unchanged, so identity errors are not phrased by
           // Bad.
           if (!fields) return why;
           board.identityFields = *fields;
           return std::string();
         },
         "where the identity lies in that item: NAME@OFFSET for six bytes (a MAC address or "
         "Bluetooth serial: not all 0x00 or 0xFF), NAME@OFFSET:LENGTH for printable text padded "
         "with NUL; comma-separated, e.g. wifimac@0x10,btsn@0x16,sn@0x20:32. A board whose fields "
         "are missing or malformed, or that never received the item, is bad");
  app.add_flag("--quiet", o.quiet, "no per-board lines and summary on standard error");
}

// The options, bound to `o`, in the order the help lists them.
void DeclareOptions(CLI::App& app, SimOptions& o) {
  // The order of the Declare calls is the order the help lists the options in.
  const OptionReaders readers(app);
  DeclareRunOptions(readers, o);
  DeclareBoardOptions(readers, o);
  DeclareSocketOptions(readers, o);
  DeclareDrawAndIdentityOptions(readers, o);
}

// The command line, checked; false with *error set when it is wrong.
bool CheckOptions(const SimOptions& o, std::string* error) {
  // Only the first problem found is reported. The caller passes an empty string, since success is
  // read back as error->empty(). For example, --identity-item given without --identity makes the
  // two empty() tests differ and fails.
  if (o.portsFile.empty()) *error = "--ports-file is required";
  else if (o.resultsDir.empty()) *error = "--results is required";
  else if (o.settings.neverSleep && o.settings.paceBaud == 0) *error = "--never-sleep needs --pace";
  else if (o.settings.board.identityItem.empty() != o.settings.board.identityFields.empty())
    *error = "--identity-item and --identity go together";
  return error->empty();
}

// The --fault options into the settings' plans: per socket, and per board of a round on top of
// its socket's. False with *error set on a fault that names no simulated board or is malformed.
bool PlanFaults(SimOptions& o, std::string* error) {
  using namespace boardsim;
  SimulatorSettings& settings = o.settings;
  // Board-specific fault texts keyed by (COM, round); they are merged only after every option has
  // been read.
  std::map<std::pair<int, int>, std::vector<std::string>> roundFaults;
  // The last simulated COM: --first-com 3 with --boards 4 covers COM3 to COM6.
  const int lastCom = settings.firstCom + settings.boards - 1;
  for (const std::string& option : o.faultOptions) {
    // A false result means SplitFaultOption has already set *error.
    const auto fault = SplitFaultOption(option, *error);
    if (!fault) return false;
    if (!fault->allBoards && (fault->com < settings.firstCom || fault->com > lastCom)) {
      *error = "--fault names COM" + std::to_string(fault->com) + ", which is not simulated";
      return false;
    }
    // Round 0 means the fault names the socket and not one board. A round beyond --rounds is
    // rejected, for example COM4@3 with --rounds 2.
    if (fault->round > settings.rounds) {
      *error = "--fault names board " + std::to_string(fault->round) +
               " of a socket, but there are " + std::to_string(settings.rounds) + " rounds";
      return false;
    }
    // An "all" target applies the fault to every simulated COM; a named target applies it to just
    // that one.
    for (int com = settings.firstCom; com <= lastCom; ++com) {
      if (!fault->allBoards && com != fault->com) continue;
      // Socket faults go straight into the socket's plan, in the order the options were given.
      if (fault->round == 0 && !AddFaults(fault->faults, settings.faults[com], *error)) return false;
      if (fault->round > 0) {
        // A board's own faults come on top of its socket's, whatever the options' order.
        if (FaultPlan check; !AddFaults(fault->faults, check, *error)) return false;
        // The text has already been checked against a scratch plan, so a malformed board fault
        // fails here with its message; what is stored is the raw text.
        roundFaults[{com, fault->round}].push_back(fault->faults);
      }
    }
  }
  // Each board plan starts from its socket's complete plan, so COM4@2:nak=1 given before
  // COM4:slow=2 still gets slow=2 as well. AddFaults' result is ignored at this point because
  // every text passed the earlier check.
  for (const auto& [key, faults] : roundFaults) {
    FaultPlan plan = settings.faults[key.first];
    for (const std::string& f : faults) AddFaults(f, plan, *error);
    // BoardFor looks in roundFaults first, so this merged plan replaces the socket plan for that
    // one board.
    settings.roundFaults[key] = plan;
  }
  return true;
}

// Parses and checks the command line. kExitGood with *run set when the boards are to run;
// kExitGood after the help or the version; kExitUsage after a message.
int ParseCommandLine(int argc, char** argv, SimOptions& o, bool* run) {
  Corvane::CommandLine line("corvane-board-sim", {kSynopsis}, kDescription, kNotes);
  DeclareOptions(line.Options(), o);
  std::string error;
  // A parse error exits with status 2 before help or version are looked at.
  if (!line.Parse(argc, argv, &error)) return Usage(error);
  if (line.HelpAsked()) {
    std::cout << line.Help();
    return kExitGood;
  }
  if (line.VersionAsked()) {
    std::cout << line.VersionText() << "\n";
    return kExitGood;
  }
  // Required options and faults are checked only after help and version, so `--help` on its own
  // does not fail for a missing --ports-file.
  if (!CheckOptions(o, &error) || !PlanFaults(o, &error)) return Usage(error);
  o.settings.timeLimit = std::chrono::milliseconds(static_cast<long long>(o.timeoutS * 1000));
  *run = true;
  return kExitGood;
}

// The folders the run writes to, created; false after a message when one cannot be.
bool PrepareFolders(const SimOptions& o) {
  // A reference folder that is given must already exist, whereas the results and link folders are
  // created with their parents. An empty entry, such as no --links, is skipped.
  const std::string& reference = o.settings.board.referenceDir;
  if (!reference.empty() && !std::filesystem::is_directory(reference)) {
    std::cerr << "corvane-board-sim: reference folder " << reference << " does not exist\n";
    return false;
  }
  for (const std::string& dir : {o.resultsDir, o.settings.linkDir}) {
    std::error_code ec;
    if (dir.empty()) continue;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::cerr << "corvane-board-sim: cannot create " << dir << ": " << ec.message() << "\n";
      return false;
    }
  }
  return true;
}

// The lines at the end on standard error: boards good, the host's turnaround, the pacing.
void PrintSummary(const SimOptions& o, const boardsim::Simulator& simulator) {
  using namespace boardsim;
  // Turnarounds from every board of every round are pooled, so the median and p99 describe the
  // whole run, not one board.
  std::vector<std::uint32_t> allTurnarounds;
  int good = 0;
  // Reports returns the boards that have left, sorted by round and then by COM.
  const auto reports = simulator.Reports();
  for (const BoardReport& r : reports) {
    allTurnarounds.insert(allTurnarounds.end(), r.turnaroundUs.begin(), r.turnaroundUs.end());
    good += r.good ? 1 : 0;
  }
  const auto t = Summarise(allTurnarounds);
  std::fprintf(stderr,
               "%d of %zu boards good; host turnaround over %zu packets: median %.0f us, p99 %.0f us, "
               "max %.0f us; results in %s\n",
               good, reports.size(), t.count, t.medianUs, t.p99Us, t.maxUs, o.resultsDir.c_str());
  // Counts boards that never arrived: each socket's --rounds minus the boards that came to it. It
  // is non-zero when the time limit or a stop ended the run early.
  if (const int missing = simulator.MissingBoards()) {
    std::fprintf(stderr, "%d boards never came\n", missing);
  }
  const PacingStats& pace = simulator.Pacing();
  // This block is printed only for paced runs with at least one answer, which keeps the divisions
  // by pace.answers away from zero; deliveries and the host mean have their own guards.
  if (o.settings.paceBaud != 0 && pace.answers > 0) {
    double sum = 0;
    for (const std::uint32_t us : allTurnarounds) sum += us;
    const auto side = Summarise(pace.boardSideUs);
    std::fprintf(stderr,
                 "paced lines: host turnaround mean %.1f us; board side over %llu answers: mean "
                 "%.1f us, median %.0f us, p99 %.0f us, max %.0f us; deliveries late by mean "
                 "%.1f us, max %.0f us\n",
                 allTurnarounds.empty() ? 0.0 : sum / static_cast<double>(allTurnarounds.size()),
                 static_cast<unsigned long long>(pace.answers),
                 pace.boardSideUsTotal / static_cast<double>(pace.answers), side.medianUs,
                 side.p99Us, pace.boardSideUsMax,
                 pace.deliveries ? pace.lateUsTotal / static_cast<double>(pace.deliveries) : 0.0,
                 pace.lateUsMax);
  }
}

// Opens the boards' lines, announces them and runs every board to its end; the exit code.
int Run(SimOptions& o) {
  using namespace boardsim;
  // Folder problems exit with status 2 before any pseudo-terminal is opened.
  if (!PrepareFolders(o)) return kExitUsage;
  SimulatorSettings& settings = o.settings;
  if (!o.quiet) {
    // onBoardEnd fires when a board has finished; onBoardLeft fires when it leaves its socket, at
    // which point its result file is written.
    settings.onBoardEnd = [](const BoardReport& r) { std::cerr << Describe(r) << std::endl; };
  }
  bool written = true;
  // The callback captures `written` by reference; it runs only inside simulator.Run() while this
  // frame is alive. A failed write turns the exit status to 1 even when every verdict is good.
  settings.onBoardLeft = [&written, &o](const BoardReport& r) {
    std::string why;
    if (!WriteAtomically(std::filesystem::path(o.resultsDir) / VerdictFile(r, o.settings.rounds),
                         ToJson(r), why)) {
      std::cerr << "corvane-board-sim: " << why << "\n";
      written = false;
    }
  };

  // The Simulator takes its settings by value, so both callbacks have to be set before this line
  // to reach it.
  Simulator simulator(settings);
  std::string error;
  // Open creates the stop pipe and brings the first board into each socket, opening its line; if
  // any of that fails, the exit status is 2.
  if (!simulator.Open(error)) {
    std::cerr << "corvane-board-sim: " << error << "\n";
    return kExitUsage;
  }
  StopOnSignals(simulator.StopFd());
  std::string ports;
  // With --links a port's path is the stable link DIR/COMn; otherwise it is the pseudo-terminal's
  // own name.
  for (const SimulatedPort& port : simulator.Ports()) {
    ports += "COM" + std::to_string(port.com) + "=" + port.path + "\n";
  }
  // The ports file is complete on disk before "ready" is printed, so a station that waits for
  // "ready" finds every line in it.
  if (!WriteAtomically(o.portsFile, ports, error)) {
    std::cerr << "corvane-board-sim: " << error << "\n";
    return kExitUsage;
  }
  // endl flushes, so a parent reading through a pipe sees "ready" at once.
  std::cout << ports << "ready" << std::endl;

  // Blocks until every socket is over, the time limit passes or a stop arrives, then waits out
  // --linger. The result is true only with no run error, no missing board and every verdict good.
  const bool allGood = simulator.Run();
  if (!simulator.RunError().empty()) std::cerr << "corvane-board-sim: " << simulator.RunError() << "\n";
  if (!o.quiet) PrintSummary(o, simulator);
  return allGood && written ? kExitGood : kExitBadVerdict;
}

}  // namespace

// Runs the boards only when the command line was accepted and neither help nor version was asked;
// otherwise the parse status (0 or 2) is the exit status.
int main(int argc, char** argv) {
  SimOptions options;
  bool run = false;
  const int parsed = ParseCommandLine(argc, argv, options, &run);
  return run ? Run(options) : parsed;
}
