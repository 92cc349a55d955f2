// corvane-ledger: the line engineer's tool for the identity ledger: create it, fill its pools,
// see what is left, find which board got a value, void a value, export the whole ledger.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ledger/IdentityLedger.h"
#include "ledger/LedgerLocation.h"
#include "package/StationRoot.h"
#include "startup/CommandLine.h"
#include "startup/ProgramStart.h"
#include "zemora/path.h"

namespace {

using namespace Corvane;

// Usage errors give 2; see the unknown-command path in Run.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

constexpr const char* kDescription =
    "The identity ledger: pools of serial numbers and addresses, and which board got each value.\n"
    "\n"
    "Commands:\n"
    "  init                           create the ledger (or bring it to this version)\n"
    "  pool add NAME --range FIRST-LAST [--step N]\n"
    "                                 add a range of hexadecimal values (MAC addresses:\n"
    "                                 12 digits, e.g. 0A1B2C000000-0A1B2C00FFFF)\n"
    "  pool add NAME --list FILE.csv  add the values of the first column of a CSV file\n"
    "  pool add NAME --format TEXT --start N [--end N]\n"
    "                                 add a counter, e.g. --format 'CV2612{seq:06}' --start 1\n"
    "  pool list                      the pools and what they hold\n"
    "  status                         free, reserved, burned and void values per pool\n"
    "  find VALUE                     the board, station, socket, time, package and result of\n"
    "                                 a value (or of a board's label or record)\n"
    "  void VALUE --reason TEXT       never hand out VALUE (a free or reserved value)\n"
    "  export FILE.csv                every value with its state and board, as CSV\n"
    "'corvane-ledger COMMAND --help' shows a command's options.";

constexpr const char* kNotes =
    "Adding to an existing pool extends it; a value that any pool already holds is refused.\n"
    "Pools wifimac and btsn hold addresses: twelve hexadecimal digits.\n"
    "\n"
    "Exit status: 0 success, 1 failure (find: no such value), 2 usage error.";

// One parsed command line. name is shared: it is the pool for pool add, the value for find and
// void, and the file for export.
struct LedgerCommand {
  std::string ledger;
  std::string command;  // "init", "pool add", "pool list", "status", "find", "void", "export"
  std::string name;     // pool name, value or file
  std::string range;
  std::uint64_t step = 1;
  std::string list;
  std::string format;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string reason;
};

// Declares the options and commands on `parser` and parses; false after a message when the
// command line is wrong.
bool ParseCommandLine(const ProgramStart& start, CommandLine& parser, int argc, char** argv,
                      LedgerCommand* line) {
  // Every subcommand writes into the same LedgerCommand fields. The Option pointers are kept so
  // the count() checks below can tell which options were given.
  CLI::App& app = parser.Options();
  app.add_option("--ledger", line->ledger,
                 "the ledger file, or a line's database as postgresql://USER@HOST/DB (default: "
                 "LEDGER= of [STATION] in the station's tarvikdebug.ini, else ledger.sqlite in "
                 "the station folder)")
      ->type_name("PATH");
  start.AddRootOption(parser);

  CLI::App* init = parser.AddCommand("init", {}, "Creates the ledger, or brings it to this version.");
  CLI::App* pool = parser.AddCommand(
      "pool",
      {"add NAME --range FIRST-LAST [--step N]", "add NAME --list FILE.csv",
       "add NAME --format TEXT --start N [--end N]", "list"},
      "Adds to a pool, or lists the pools.");
  CLI::App* add = pool->add_subcommand("add", "Adds values to a pool (a new one, or extends it).");
  add->add_option("NAME", line->name, "the pool")->required();
  CLI::Option* range =
      add->add_option("--range", line->range, "hexadecimal values FIRST-LAST")->type_name("RANGE");
  CLI::Option* step = add->add_option("--step", line->step, "every N-th value of the range");
  CLI::Option* list =
      add->add_option("--list", line->list, "the first column of a CSV file")->type_name("FILE");
  CLI::Option* format =
      add->add_option("--format", line->format, "a counter's text, e.g. 'CV2612{seq:06}'")
          ->type_name("TEXT");
  CLI::Option* first = add->add_option("--start", line->start, "the counter's first number");
  CLI::Option* end = add->add_option("--end", line->end, "the counter's last number");
  CLI::App* poolList = pool->add_subcommand("list", "Lists the pools and what they hold.");
  // pool alone is refused; add or list must follow.
  pool->require_subcommand(1);
  CLI::App* status =
      parser.AddCommand("status", {}, "Free, reserved, burned and void values per pool.");
  CLI::App* find = parser.AddCommand("find", {"VALUE"}, "Which board got a value.");
  find->add_option("VALUE", line->name, "a value, a board's label or record id")->required();
  CLI::App* voidValue =
      parser.AddCommand("void", {"VALUE --reason TEXT"}, "Never hands out a value again.");
  voidValue->add_option("VALUE", line->name, "a free or reserved value")->required();
  voidValue->add_option("--reason", line->reason, "why, kept with the value")->required();
  CLI::App* exportCsv =
      parser.AddCommand("export", {"FILE.csv"}, "Every value with its state and board, as CSV.");
  exportCsv->add_option("FILE", line->name, "the CSV file written")->required();

  std::string error;
  // The library's message for a missing required --reason is replaced by a shorter one; other
  // errors pass through unchanged.
  if (!parser.Parse(argc, argv, &error)) {
    if (error.find("--reason") != std::string::npos && error.find("required") != std::string::npos) {
      error = "void needs --reason TEXT";
    }
    start.UsageError(error);
    return false;
  }
  // Help and version return true with command still empty, so the "no command given" check below
  // is not reached.
  if (parser.HelpAsked() || parser.VersionAsked()) return true;
  // command is set from whichever subcommand was parsed; pool add is checked last and so wins.
  if (init->parsed()) line->command = "init";
  if (poolList->parsed()) line->command = "pool list";
  if (status->parsed()) line->command = "status";
  if (find->parsed()) line->command = "find";
  if (voidValue->parsed()) line->command = "void";
  if (exportCsv->parsed()) line->command = "export";
  if (add->parsed()) {
    line->command = "pool add";
    // Exactly one source is allowed: --range with --list gives 2 and is refused, and none gives 0.
    const int kinds =
        (range->count() ? 1 : 0) + (list->count() ? 1 : 0) + (format->count() ? 1 : 0);
    if (kinds != 1) {
      start.UsageError(
          "pool add needs one of --range FIRST-LAST, --list FILE.csv or "
          "--format TEXT --start N");
      return false;
    }
    if (step->count() && !range->count()) {
      start.UsageError("--step goes with --range");
      return false;
    }
    if ((first->count() || end->count()) && !format->count()) {
      start.UsageError("--start and --end go with --format");
      return false;
    }
    if (format->count() && !first->count()) {
      start.UsageError("a counter needs --start N");
      return false;
    }
    // Only the presence of a '-' is checked here; RangeSpec finds where the range splits.
    if (range->count() && line->range.find('-') == std::string::npos) {
      start.UsageError("--range needs FIRST-LAST, e.g. 0A1B2C000000-0A1B2C00FFFF");
      return false;
    }
  }
  if (line->command.empty()) {
    start.UsageError("no command given");
    return false;
  }
  // An empty --reason "" satisfies required() but is still refused here.
  if (line->reason.empty() && line->command == "void") {
    start.UsageError("void needs a --reason that is not empty");
    return false;
  }
  return true;
}

int Fail(const ProgramStart& start, const LedgerError& error) {
  start.Error(error.message);
  return kExitFailure;
}

// "0A1B2C000000-0A1B2C00FFFF", also with colons in the addresses.
PoolSpec RangeSpec(const LedgerCommand& line) {
  PoolSpec newPool;
  newPool.name = line.name;
  newPool.kind = PoolKind::Range;
  // Addresses may be written with '-' between their bytes: split at the middle '-' then.
  const auto dashes = std::count(line.range.begin(), line.range.end(), '-');
  std::size_t split = line.range.find('-');
  if (dashes > 1) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < line.range.size(); ++i) {
      // With dashes inside the addresses, "0A-1B-2C-00-00-00-0A-1B-2C-00-FF-FF" has 11 dashes,
      // 11/2+1 = 6, and the sixth dash is the one between the two addresses. With a single dash
      // the split from find is kept.
      if (line.range[i] == '-' && ++seen == static_cast<std::size_t>(dashes / 2 + 1)) split = i;
    }
  }
  newPool.first = line.range.substr(0, split);
  newPool.last = line.range.substr(split + 1);
  newPool.step = line.step;
  return newPool;
}

// Claim details print only when the value was handed out, and empty fields are skipped; socket
// always prints because its text is never empty.
void PrintRecord(const ValueRecord& r) {
  std::printf("%s %s: %s\n", r.pool.c_str(), r.value.c_str(), ValueStateName(r.state));
  const auto field = [](const char* name, const std::string& value) {
    if (!value.empty()) std::printf("  %-9s %s\n", name, value.c_str());
  };
  if (r.claim) {
    field("station", r.station);
    field("socket", std::to_string(r.socket));
    field("reserved", r.reservedAt);
    field("package", r.package);
    field("label", r.label);
    field("record", r.recordId);
    field("result", r.result);
    field("burned", r.burnedAt);
  }
  field("reason", r.reason);
  field("voided", r.voidedAt);
  if (r.state == ValueState::Free && !r.claim) std::printf("  never handed out\n");
}

int Run(const ProgramStart& start, const LedgerCommand& line) {
  // LedgerLocation resolves an empty --ledger to the default place named in the help text.
  const std::string location = LedgerLocation(line.ledger);
  LedgerOpenOptions options;
  // Only init may create the ledger; every other command needs one that already exists.
  options.create = line.command == "init";
  LedgerError error;
  std::unique_ptr<IdentityLedger> ledger = OpenIdentityLedger(location, options, &error);
  if (!ledger) return Fail(start, error);

  if (line.command == "init") {
    // The doubled parentheses assign error and then test it.
    if ((error = ledger->Init())) return Fail(start, error);
    std::printf("ledger %s is ready\n", location.c_str());
    return kExitOk;
  }
  if (line.command == "pool add") {
    PoolSpec newPool;
    // The pool kind is chosen by which source text is non-empty; ParseCommandLine let exactly one
    // source through.
    if (!line.range.empty()) {
      newPool = RangeSpec(line);
    } else if (!line.list.empty()) {
      newPool.name = line.name;
      newPool.kind = PoolKind::List;
      std::string why;
      if (!ReadPoolListCsv(line.list, &newPool.values, &why)) {
        return Fail(start, {LedgerErrc::Io, why});
      }
    } else {
      newPool.name = line.name;
      newPool.kind = PoolKind::Counter;
      newPool.format = line.format;
      newPool.start = line.start;
      newPool.end = line.end;
    }
    if ((error = ledger->AddPool(newPool))) return Fail(start, error);
    PoolStatus status;
    // Read back after adding, so the line shows the pool's whole size and free count, including
    // values from earlier adds.
    if ((error = ledger->PoolStatusOf(line.name, &status))) return Fail(start, error);
    std::printf("pool %s: %s (%llu values, %llu free)\n", status.name.c_str(),
                status.description.c_str(), static_cast<unsigned long long>(status.size),
                static_cast<unsigned long long>(status.free));
    return kExitOk;
  }
  if (line.command == "pool list" || line.command == "status") {
    std::vector<PoolStatus> pools;
    if ((error = ledger->ListPools(&pools))) return Fail(start, error);
    // Checked before pools.front() is read below.
    if (pools.empty()) {
      std::printf("no pools (corvane-ledger pool add NAME ... adds one)\n");
      return kExitOk;
    }
    if (line.command == "pool list") {
      std::printf("%-12s %-8s %12s  %s\n", "POOL", "KIND", "VALUES", "HOLDS");
      for (const auto& p : pools) {
        std::printf("%-12s %-8s %12llu  %s\n", p.name.c_str(), PoolKindName(p.kind),
                    static_cast<unsigned long long>(p.size), p.description.c_str());
      }
      return kExitOk;
    }
    std::printf("%-12s %12s %10s %10s %10s\n", "POOL", "FREE", "RESERVED", "BURNED", "VOID");
    // A board takes one value from every pool, so the boards left is the smallest free count: 500
    // free in wifimac and 320 in btsn give 320.
    std::uint64_t boardsLeft = pools.front().free;
    for (const auto& p : pools) {
      std::printf(
          "%-12s %12llu %10llu %10llu %10llu\n", p.name.c_str(),
          static_cast<unsigned long long>(p.free), static_cast<unsigned long long>(p.reserved),
          static_cast<unsigned long long>(p.burned), static_cast<unsigned long long>(p.voided));
      boardsLeft = std::min(boardsLeft, p.free);
    }
    std::printf("boards left (one value of every pool each): %llu\n",
                static_cast<unsigned long long>(boardsLeft));
    return kExitOk;
  }
  if (line.command == "find") {
    std::vector<ValueRecord> found;
    // A value, a board's label or a record id may match several records; each one found is
    // printed.
    if ((error = ledger->Find(line.name, &found))) return Fail(start, error);
    for (const auto& r : found) PrintRecord(r);
    return kExitOk;
  }
  if (line.command == "void") {
    ValueRecord voided;
    if ((error = ledger->VoidValue(line.name, line.reason, &voided))) return Fail(start, error);
    std::printf("%s %s is void: %s\n", voided.pool.c_str(), voided.value.c_str(),
                voided.reason.c_str());
    return kExitOk;
  }
  if (line.command == "export") {
    if ((error = ExportLedgerCsv(*ledger, line.name))) return Fail(start, error);
    std::printf("ledger written to %s\n", line.name.c_str());
    return kExitOk;
  }
  start.UsageError("unknown command " + line.command);
  // 2 matches the usage-error exit status listed in kNotes.
  return 2;
}

int RunMain(const ProgramStart& start, int argc, char** argv) {
  // The help text is taken after parsing, so ExitCode can print it for --help or next to a usage
  // error.
  CommandLine parser(start.Program(), {"[--ledger PATH] [--root DIR] COMMAND [ARGS]"},
                     kDescription, kNotes);
  LedgerCommand line;
  const bool parsed = ParseCommandLine(start, parser, argc, argv, &line);
  const std::string usage = parser.Help();
  return start.ExitCode(parsed, parser.HelpAsked(), parser.VersionAsked(), usage.c_str(),
                        [&] { return Run(start, line); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-ledger");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
