// corvane-board-sim: simulated boards on pseudo-terminals for the burn station.
#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "board_sim/simulator.h"
#include "stop_signal.h"

namespace {

constexpr int kExitGood = 0;
constexpr int kExitBadVerdict = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: corvane-board-sim --boards N --ports-file FILE --results DIR [options]

Creates N simulated boards, each on its own pseudo-terminal, that behave like the chip's boot
loader during a burn and check everything the station sends them. Writes one "COMn=/dev/pts/X"
line per board to FILE, prints the same lines and then "ready" on standard output, and runs until
every board has finished or the time limit. Each board writes DIR/COMn.json with its verdict.

With --rounds K each socket takes K boards in turn, as an operator swaps them: a finished board
stays --stay-ms, leaves, the socket is silent for --swap-ms (a board that is gone answers
nothing), then the next board comes. Board R of socket COMn writes DIR/COMn-rR.json as it
leaves. With --links DIR the device comes and goes with the board, as an adapter on the board
does: FILE names the stable links DIR/COMn, each pointing at a new pseudo-terminal for every
board and absent between boards.

A board waits for the start request "2" CR LF and answers "C"; then it asks for each item with
runs of "C" and receives it by XMODEM-1K with CRC-16 (128-byte packets are accepted too), checking
header, block number, complement and CRC. Item 2 is the burn header (head.bin): its word 0 is the
rate for the rest of the burn, and the station must have put that rate on the line before the
next item's first packet arrives. The header also says which items follow (legacy: count and
sizes; partition layouts: entries; factory layout: one application). At the end every item is
checked: sizes against the header, contents against the reference folder, digest blocks.

Options:
  --boards N           number of boards (default 1)
  --first-com N        COM number of the first board (default 3); the others follow
  --ports-file FILE    where to write the "COMn=DEVICE" lines (required)
  --results DIR        folder for the per-board COMn.json results (required; created)
  --reference DIR      folder with the item files by name (boot.bin, head.bin, spl.bin, app_md5.bin,
                       boot_spl.bin, rtthread.bin, ...); every item is compared byte for byte after
                       its 0x1A fill is removed; head.bin may be absent
  --pace BAUD          emulate a real line: the board's output and its reading take
                       bytes x 10 / rate; BAUD until the header's rate takes over; the summary
                       adds the mean turnaround and what the simulator itself added to the line
  --never-sleep        with --pace: the simulator polls its lines without sleeping, as a board's
                       own hardware listens, so that neither its timer's nor its wake-ups' delays
                       count against the station (costs a processor; for benchmarks)
  --factory            expect the factory burn (boot_spl.bin, head.bin, rtthread.bin), then act as
                       the factory test firmware and answer the test commands
  --fault FAULTS       faults of one board or all, repeatable; see below
  --timeout S          time limit in seconds, fractions allowed (default 600); unfinished
                       boards fail
  --c-cadence MS       pause between runs of "C" while asking for an item (default 20)
  --c-run N            "C" bytes per run (default 3); 1 asks with a single "C" as some boot
                       loaders do, so the station needs three requests to start
  --c-cross            a run of "C" leaves the board just as the first byte of an item's first
                       packet reaches it, so the run crosses the packet on the line, as happens
                       with a loader that asks every few milliseconds
  --packet-timeout MS  silence inside a packet before the board NAKs it (default 1000)
  --split-gap MS       pause between the two writes of a split test answer (default 20)
  --layout L           how to read the header: auto, legacy, partition, digest, factory (default auto)
  --header-item N      burn position of head.bin (default 2)
  --give-up-ms MS      a board whose burn has not moved this long (no start request answered,
                       no packet or end of item) gives up and ends bad, as a receiver's retries
                       run out; with --rounds the next board then comes (default 60000; 0 never)
  --linger MS          keep the lines open this long after the last board ended (default 100)
  --rounds K           boards per socket, one after another (default 1)
  --stay-ms MS         a finished board stays in its socket this long before it leaves (default 0)
  --swap-ms MS         the socket is empty this long between two boards (default 0)
  --links DIR          devices come and go with the boards, named by stable links in DIR
  --after-burn WHAT    what a finished board in its socket does: "boot" starts its new firmware,
                       which ignores start requests (default); "loader" stays in its boot loader
                       and answers every start request with "C" (a packet then burns it twice,
                       which makes its verdict bad)
  --after-fault WHAT   what a board does after a fault that stops its burn: "stop" stays stopped
                       (default); "loader" goes back to its boot loader and answers the next start
                       request as a fresh board, its verdict that of its last attempt (a fault
                       with attempts=N shows in the first N attempts only)
  --write-ms MIN[-MAX] flash write time per packet before its ACK, drawn for each board from
                       MIN..MAX, so boards finish at different times (default 0)
  --random-faults P    give about this share (0 to 1) of the boards one random fault: nak,
                       corrupt, can or byte at one of the first 6 packets, or drop with --links
  --recoverable        draw only recoverable faults for --random-faults: a NAK once or several
                       times, line noise, or slow answers
  --seed N             seed of the draws of --write-ms and --random-faults (default 1); each
                       board's draw depends only on the seed, its COM number and its round
  --identity-item FILE the item (by file name, e.g. config.bin) that carries each board's own
                       identity; it is compared with the reference everywhere but its fields
  --identity FIELDS    where the identity lies in that item: NAME@OFFSET for six bytes (a MAC
                       address or Bluetooth serial: not all 0x00 or 0xFF), NAME@OFFSET:LENGTH
                       for printable text padded with NUL; comma-separated, e.g.
                       wifimac@0x10,btsn@0x16,sn@0x20:32. A board whose fields are missing or
                       malformed, or that never received the item, is bad
  --quiet              no per-board lines and summary on standard error
  -h, --help           show this help

Faults: --fault TARGET:FAULT[,FAULT...] with TARGET COMn or "all", for every board of the socket,
or COMn@R or all@R for the R-th board only (added to the socket's faults); FAULT one of
  start=never|K      answer only the K-th start request, or none
  nak=P[xN]          NAK packet P N times (default 1) although it arrived intact
  corrupt=P          packet P arrives once with one payload byte flipped, so its CRC fails
  can=P              answer packet P with CAN CAN and stop
  byte=P[/HH]        answer packet P with the byte 0xHH (default 0x55) instead of ACK and stop
  drop=P             close the line (pull the plug) when packet P arrives
  nnn=I              ask to skip item I: runs of "N" instead of "C"
  erase=I/MS         silent MS milliseconds before asking for item I (a flash erase)
  end=never          take the whole burn, then never acknowledge the end of the last item (the
                     board hangs in its last flash write)
  slow=MS            every answer of the board goes out MS milliseconds late
  late=MS            the answer to the start request goes out MS milliseconds late
  uart=A adc=A mic=A gpio=A   factory test answer A: pass, fail, silent (no answer), split (two
                     writes), broken (a line end inside the text); default pass
A packet P is K (the K-th packet of the whole burn) or I.K (the K-th packet of item I); items
count from 1 in burn order (1 boot, 2 head.bin, 3 the header's first entry, ...). A fault that
stops a board (can, byte, drop, start=never) makes its verdict bad.
Example: --fault COM4:nak=3x5,slow=2 --fault COM5:can=2.1 --fault all:adc=fail

The microphone test answers after "record_test_start labs"; a factory board ends once every test
command and "audio_test_stop" have come.

Results: DIR/COMn.json (DIR/COMn-rR.json with --rounds) holds com, round, port, verdict
("good"/"bad"), finished, failure, problems, faults, start_requests, start_requests_after_burn, write_ms, start_line_rate, layout, header_rate, header_flags, expected_items,
rate_switch {requested, seen, line_rate_at_next_item, after_header_ms}, items [{position, file,
key, index, packets, received, size, size_source, md5, skipped, reference, ok, problem}], bytes,
packets, naks_sent, bad_crc, bad_block_complement, wrong_block, duplicates, packet_timeouts,
stray_bytes, elapsed_ms, turnaround_us {count, median, p99, max} (from the board's ACK to the
first byte of the next packet), factory_tests [{name, answer, command_seen, line_rate}],
unknown_commands, and with --identity the identity {NAME: value} the board received (an address as
its 12 hex digits, text without its padding).

Exit status: 0 every board of every round came and its verdict is good; 1 at least one is bad, or
missing (the time limit passed, a line that could not come back); 2 bad command line or the boards
could not be set up.
)";

bool ToInt(const char* text, int& value, int minimum) {
  const std::string_view s(text);
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && ptr == s.data() + s.size() && value >= minimum;
}

int Usage(const std::string& message) {
  std::cerr << "corvane-board-sim: " << message << "\nTry 'corvane-board-sim --help'.\n";
  return kExitUsage;
}

bool WriteAtomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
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
  return end != text && *end == '\0' && value >= 0 && value <= maximum;
}

std::string VerdictFile(const boardsim::BoardReport& r, int rounds) {
  return "COM" + std::to_string(r.com) + (rounds > 1 ? "-r" + std::to_string(r.round) : "") + ".json";
}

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

}  // namespace

int main(int argc, char** argv) {
  using namespace boardsim;
  SimulatorSettings settings;
  std::string portsFile, resultsDir;
  std::vector<std::string> faultOptions;
  std::map<std::pair<int, int>, std::vector<std::string>> roundFaults;
  bool quiet = false;
  double timeoutS = 600;

  enum Opt { kBoards = 1000, kFirstCom, kPorts, kResults, kReference, kPace, kFactory, kFault,
             kTimeout, kCadence, kRun, kPacketTimeout, kSplitGap, kLayout, kHeaderItem, kLinger,
             kQuiet, kRounds, kStay, kSwap, kLinks, kAfterBurn, kAfterFault, kWrite, kRandomFaults,
             kSeed, kNeverSleep, kCross, kRecoverable, kGiveUp, kIdentityItem, kIdentity };
  static const option kOptions[] = {
      {"boards", required_argument, nullptr, kBoards},
      {"first-com", required_argument, nullptr, kFirstCom},
      {"ports-file", required_argument, nullptr, kPorts},
      {"results", required_argument, nullptr, kResults},
      {"reference", required_argument, nullptr, kReference},
      {"pace", required_argument, nullptr, kPace},
      {"never-sleep", no_argument, nullptr, kNeverSleep},
      {"factory", no_argument, nullptr, kFactory},
      {"fault", required_argument, nullptr, kFault},
      {"timeout", required_argument, nullptr, kTimeout},
      {"c-cadence", required_argument, nullptr, kCadence},
      {"c-run", required_argument, nullptr, kRun},
      {"c-cross", no_argument, nullptr, kCross},
      {"recoverable", no_argument, nullptr, kRecoverable},
      {"packet-timeout", required_argument, nullptr, kPacketTimeout},
      {"split-gap", required_argument, nullptr, kSplitGap},
      {"layout", required_argument, nullptr, kLayout},
      {"header-item", required_argument, nullptr, kHeaderItem},
      {"linger", required_argument, nullptr, kLinger},
      {"give-up-ms", required_argument, nullptr, kGiveUp},
      {"quiet", no_argument, nullptr, kQuiet},
      {"rounds", required_argument, nullptr, kRounds},
      {"stay-ms", required_argument, nullptr, kStay},
      {"swap-ms", required_argument, nullptr, kSwap},
      {"links", required_argument, nullptr, kLinks},
      {"after-burn", required_argument, nullptr, kAfterBurn},
      {"after-fault", required_argument, nullptr, kAfterFault},
      {"write-ms", required_argument, nullptr, kWrite},
      {"random-faults", required_argument, nullptr, kRandomFaults},
      {"seed", required_argument, nullptr, kSeed},
      {"identity-item", required_argument, nullptr, kIdentityItem},
      {"identity", required_argument, nullptr, kIdentity},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int value = 0;
  for (int c, index = -1; (c = getopt_long(argc, argv, ":h", kOptions, &index)) != -1; index = -1) {
    std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    for (const option& o : kOptions) {
      if (o.name && (&o - kOptions == index || (c == ':' && o.val == optopt))) name = std::string("--") + o.name;
    }
    const auto number = [&](int minimum) {
      if (!ToInt(optarg, value, minimum)) {
        throw std::invalid_argument("bad value \"" + std::string(optarg) + "\" for " + name);
      }
      return value;
    };
    try {
      switch (c) {
        case 'h': std::cout << kUsage; return kExitGood;
        case kBoards: settings.boards = number(1); break;
        case kFirstCom: settings.firstCom = number(1); break;
        case kPorts: portsFile = optarg; break;
        case kResults: resultsDir = optarg; break;
        case kReference: settings.board.referenceDir = optarg; break;
        case kPace: settings.paceBaud = static_cast<std::uint32_t>(number(1)); break;
        case kNeverSleep: settings.neverSleep = true; break;
        case kFactory: settings.board.factory = true; break;
        case kFault: faultOptions.emplace_back(optarg); break;
        case kTimeout:
          if (!ToDouble(optarg, timeoutS, 1e6) || !(timeoutS > 0)) {
            return Usage("bad value \"" + std::string(optarg) + "\" for " + name);
          }
          break;
        case kRounds: settings.rounds = number(1); break;
        case kStay: settings.stay = std::chrono::milliseconds(number(0)); break;
        case kSwap: settings.swap = std::chrono::milliseconds(number(0)); break;
        case kLinks: settings.linkDir = std::filesystem::absolute(optarg).lexically_normal().string(); break;
        case kAfterBurn: {
          const std::string what = optarg;
          if (what != "boot" && what != "loader") return Usage("bad value \"" + what + "\" for " + name);
          settings.board.afterBurn = what == "boot" ? AfterBurn::Boot : AfterBurn::Loader;
          break;
        }
        case kAfterFault: {
          const std::string what = optarg;
          if (what != "stop" && what != "loader") return Usage("bad value \"" + what + "\" for " + name);
          settings.board.afterFaultLoader = what == "loader";
          break;
        }
        case kWrite:
          if (!ToRange(optarg, settings.writeMin, settings.writeMax)) {
            return Usage("bad value \"" + std::string(optarg) + "\" for " + name);
          }
          break;
        case kRandomFaults:
          if (!ToDouble(optarg, settings.randomFaultShare, 1)) {
            return Usage("bad value \"" + std::string(optarg) + "\" for " + name);
          }
          break;
        case kSeed: settings.seed = static_cast<std::uint32_t>(number(0)); break;
        case kCadence: settings.board.cCadence = std::chrono::milliseconds(number(1)); break;
        case kRun: settings.board.cRun = number(1); break;
        case kCross: settings.board.cRunCrossesPacket = true; break;
        case kRecoverable: settings.recoverableFaultsOnly = true; break;
        case kPacketTimeout: settings.board.packetTimeout = std::chrono::milliseconds(number(1)); break;
        case kSplitGap: settings.board.splitGap = std::chrono::milliseconds(number(0)); break;
        case kLayout: {
          const auto layout = ParseLayoutChoice(optarg);
          if (!layout) return Usage("bad layout \"" + std::string(optarg) + "\"");
          settings.board.layout = *layout;
          break;
        }
        case kHeaderItem: settings.board.headerPosition = number(1); break;
        case kGiveUp: settings.board.giveUp = std::chrono::milliseconds(number(0)); break;
        case kLinger: settings.linger = std::chrono::milliseconds(number(0)); break;
        case kQuiet: quiet = true; break;
        case kIdentityItem: settings.board.identityItem = optarg; break;
        case kIdentity: {
          std::string why;
          const auto fields = ParseIdentityFields(optarg, why);
          if (!fields) return Usage(why);
          settings.board.identityFields = *fields;
          break;
        }
        case ':': return Usage("option " + name + " needs a value");
        default: return Usage("unknown option " + name);
      }
    } catch (const std::invalid_argument& e) {
      return Usage(e.what());
    }
  }
  if (optind < argc) return Usage("unexpected argument \"" + std::string(argv[optind]) + "\"");
  if (portsFile.empty()) return Usage("--ports-file is required");
  if (resultsDir.empty()) return Usage("--results is required");
  if (settings.neverSleep && settings.paceBaud == 0) return Usage("--never-sleep needs --pace");
  if (settings.board.identityItem.empty() != settings.board.identityFields.empty()) {
    return Usage("--identity-item and --identity go together");
  }
  settings.timeLimit = std::chrono::milliseconds(static_cast<long long>(timeoutS * 1000));

  const int lastCom = settings.firstCom + settings.boards - 1;
  std::string error;
  for (const std::string& option : faultOptions) {
    const auto fault = SplitFaultOption(option, error);
    if (!fault) return Usage(error);
    if (!fault->allBoards && (fault->com < settings.firstCom || fault->com > lastCom)) {
      return Usage("--fault names COM" + std::to_string(fault->com) + ", which is not simulated");
    }
    if (fault->round > settings.rounds) {
      return Usage("--fault names board " + std::to_string(fault->round) + " of a socket, but there are " +
                   std::to_string(settings.rounds) + " rounds");
    }
    for (int com = settings.firstCom; com <= lastCom; ++com) {
      if (!fault->allBoards && com != fault->com) continue;
      if (fault->round == 0 && !AddFaults(fault->faults, settings.faults[com], error)) return Usage(error);
      if (fault->round > 0) {
        // A board's own faults come on top of its socket's, whatever the options' order.
        if (FaultPlan check; !AddFaults(fault->faults, check, error)) return Usage(error);
        roundFaults[{com, fault->round}].push_back(fault->faults);
      }
    }
  }
  for (const auto& [key, faults] : roundFaults) {
    FaultPlan plan = settings.faults[key.first];
    for (const std::string& f : faults) AddFaults(f, plan, error);
    settings.roundFaults[key] = plan;
  }
  if (!settings.board.referenceDir.empty() && !std::filesystem::is_directory(settings.board.referenceDir)) {
    std::cerr << "corvane-board-sim: reference folder " << settings.board.referenceDir
              << " does not exist\n";
    return kExitUsage;
  }
  for (const std::string& dir : {resultsDir, settings.linkDir}) {
    std::error_code ec;
    if (dir.empty()) continue;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::cerr << "corvane-board-sim: cannot create " << dir << ": " << ec.message() << "\n";
      return kExitUsage;
    }
  }
  if (!quiet) {
    settings.onBoardEnd = [](const BoardReport& r) { std::cerr << Describe(r) << std::endl; };
  }

  bool written = true;
  settings.onBoardLeft = [&written, &resultsDir, rounds = settings.rounds](const BoardReport& r) {
    std::string why;
    if (!WriteAtomically(std::filesystem::path(resultsDir) / VerdictFile(r, rounds), ToJson(r), why)) {
      std::cerr << "corvane-board-sim: " << why << "\n";
      written = false;
    }
  };

  Simulator simulator(settings);
  if (!simulator.Open(error)) {
    std::cerr << "corvane-board-sim: " << error << "\n";
    return kExitUsage;
  }
  StopOnSignals(simulator.StopFd());
  std::string ports;
  for (const SimulatedPort& port : simulator.Ports()) {
    ports += "COM" + std::to_string(port.com) + "=" + port.path + "\n";
  }
  if (!WriteAtomically(portsFile, ports, error)) {
    std::cerr << "corvane-board-sim: " << error << "\n";
    return kExitUsage;
  }
  std::cout << ports << "ready" << std::endl;

  const bool allGood = simulator.Run();
  if (!simulator.RunError().empty()) std::cerr << "corvane-board-sim: " << simulator.RunError() << "\n";

  std::vector<std::uint32_t> allTurnarounds;
  int good = 0;
  const auto reports = simulator.Reports();
  for (const BoardReport& r : reports) {
    allTurnarounds.insert(allTurnarounds.end(), r.turnaroundUs.begin(), r.turnaroundUs.end());
    good += r.good ? 1 : 0;
  }
  if (!quiet) {
    const auto t = Summarise(allTurnarounds);
    std::fprintf(stderr,
                 "%d of %zu boards good; host turnaround over %zu packets: median %.0f us, p99 %.0f us, "
                 "max %.0f us; results in %s\n",
                 good, reports.size(), t.count, t.medianUs, t.p99Us, t.maxUs, resultsDir.c_str());
    if (const int missing = simulator.MissingBoards()) {
      std::fprintf(stderr, "%d boards never came\n", missing);
    }
    const PacingStats& pace = simulator.Pacing();
    if (settings.paceBaud != 0 && pace.answers > 0) {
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
  return allGood && written ? kExitGood : kExitBadVerdict;
}
