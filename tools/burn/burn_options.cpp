#include "burn_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/CommandOptions.h"
#include "package/BurnItems.h"
#include "package/StationSettings.h"
#include "metrics/MetricsServer.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"

const char* const kBurnUsage =
    "Usage: corvane-burn [--root DIR] [--package FILE] [--ports-file FILE]\n"
    "                    [--ports all|COM3,COM5,...] [--rate N] [--full-erase]\n"
    "                    [--without app,dsp,module,pcm] [--factory] [--results FILE] [--quiet]\n"
    "                    [--open-stagger MS] [--metrics HOST:PORT] [--results-db URL]\n"
    "                    [--ledger PATH] [--labels FILE]\n"
    "                    [--continuous [--boards N] [--request-interval MS]\n"
    "                     [--removal-interval MS] [--presence-gap MS]]\n"
    "Burns the firmware into every board on the station's serial ports at once, as the\n"
    "station's burn button does, and exits 0 only when every board succeeded.\n"
    "With --continuous every port takes the next board as soon as its last one is gone.\n"
    "\n"
    "  --root DIR          station folder (image folders, tarvikdebug.ini, Logs/); default\n"
    "                      $CORVANE_ROOT, else the program's folder when it can be\n"
    "                      written, else ~/.local/share/corvane-station\n"
    "  --package FILE      firmware package (flash_all.bin) to unpack first; without it the\n"
    "                      files already in addtion/Image/ImageBin are burned\n"
    "  --ports-file FILE   \"COMn=DEVICE\" lines naming the serial devices\n"
    "  --ports LIST        all ports found (default) or the given COM ports, in that order\n"
    "  --rate N            download rate after the burn header (default HBAUDRATE)\n"
    "  --silence-limit S   fail a board that answered and then stays silent S seconds\n"
    "                      (default SILENCE_LIMIT of tarvikdebug.ini, else 120; 0: no limit)\n"
    "  --open-stagger MS   pause after each port open of a burn (default OPEN_STAGGER_MS of\n"
    "                      [STATION] in tarvikdebug.ini, else the open wait, 500); 0 opens\n"
    "                      every port at once\n"
    "  --retries N         burn a board again up to N times (0 to 3) after a failure a new\n"
    "                      attempt may cure (default RETRIES of tarvikdebug.ini, else 0)\n"
    "  --full-erase        set the full-erase flag of the burn header\n"
    "  --without KEYS      leave these images out (developer switches): app,dsp,module,pcm\n"
    "  --factory           burn the factory test firmware from factorytest/\n"
    "  --results FILE      append one JSON line per board to FILE (synced per board);\n"
    "                      without it, to results/YYYY-MM-DD.jsonl in the station folder\n"
    "                      (RESULTS_DIR in [STATION] of the settings moves that folder)\n"
    "  --quiet             no progress lines, only the summary\n"
    "  --results-db URL    also store every record in a line's PostgreSQL record store\n"
    "                      (default RESULTS_DB of [STATION]); a database that is away never\n"
    "                      stops the burn: the records wait in their file and are sent later\n"
    "  --metrics HOST:PORT serve the station's live figures for Prometheus on\n"
    "                      http://HOST:PORT/metrics (default METRICS of [STATION]; port 0\n"
    "                      takes a free one and prints it)\n"
    "  --ledger PATH       the identity ledger that hands each board its values when\n"
    "                      [IDENTITY] of tarvikdebug.ini names the item that carries them\n"
    "                      (default LEDGER= of [STATION], else ledger.sqlite in the station\n"
    "                      folder); each board is sent its own copy of the item\n"
    "  --labels FILE       the boards' labels, one per line in socket order (blank lines and\n"
    "                      lines starting with # skipped): label N goes to the board of the\n"
    "                      N-th port, or with --continuous to the N-th board that starts; a\n"
    "                      board left without a label, or whose label is already on a board\n"
    "                      burned ok, is not burned\n"
    "  --continuous        burn board after board: each port waits for a board (its answer\n"
    "                      to the start request, or its serial device appearing), burns it,\n"
    "                      waits until it is taken out (device gone, or nothing heard from\n"
    "                      it for the presence gap) and waits for the next; a line and a\n"
    "                      results record per board, written when its burn ends (its\n"
    "                      removal follows as a \"board-removed\" record); runs until\n"
    "                      Ctrl-C or SIGTERM (boards in a burn are recorded as stopped)\n"
    "  --boards N          with --continuous: end once N boards have ended (burned, failed,\n"
    "                      or a device that came and went without answering)\n"
    "  --request-interval MS  with --continuous: how often a port repeats its start request\n"
    "                      or tries to open its device (default REQUEST_INTERVAL of\n"
    "                      [CONTINUOUS] in tarvikdebug.ini, else 1000)\n"
    "  --removal-interval MS  how often a port asks a board whose burn ended whether it is\n"
    "                      still in its socket (default REMOVAL_INTERVAL, else 100)\n"
    "  --presence-gap MS   a board unheard this long is gone, so a board swapped in after it\n"
    "                      is burned (default PRESENCE_GAP, else 250; keep it below the\n"
    "                      fastest swap)\n"
    "  --wait-handshake MS, --wait-open MS, --wait-reopen MS, --wait-rate MS\n"
    "                      the station's fixed waits (1000, 500, 1000, 5 ms)\n"
    "  -h, --help          this text;  --version  the program's version\n"
    "\n"
    "Exit status: 0 every board burned, 1 a board failed or the burn could not start,\n"
    "2 bad usage, bad settings, a refused package (unreadable, empty, truncated, or refused\n"
    "by the station's TRUSTED_KEYS: unsigned, changed, or signed by an unknown key) or the\n"
    "station is in use by another burn, 70 an internal error, 130 stopped by the operator\n"
    "(Ctrl-C). With --continuous the same holds for the boards it recorded: 0 when\n"
    "--boards N boards all burned, 1 when one of them failed, 130 after Ctrl-C.\n"
    "With TRUSTED_KEYS=DIR in [SECURITY] of tarvikdebug.ini only a package whose signature\n"
    "(PACKAGE.sig, see corvane-package sign) is by a public key in DIR is burned.\n"
    "With LOCKED=1 there (see corvane-station) --rate, --silence-limit, --full-erase,\n"
    "--without and --ports-file are refused (exit 2): the station's settings hold.\n";

namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    parts.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

bool ParseBurnOptions(int argc, char** argv, BurnOptions& options, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const auto [arg, value, hasValue] = Corvane::SplitArgument(argv[i]);
    auto needValue = [&](std::string& out) {
      if (hasValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto flag = [&](bool& out) {
      if (hasValue) return false;
      out = true;
      return true;
    };
    auto wait = [&](std::chrono::milliseconds& out) {
      std::string text;
      if (!needValue(text)) return fail("option " + arg + " needs a value in milliseconds");
      if (!Corvane::ParseWaitMs(text, out)) return fail("bad wait for " + arg + ": " + text);
      return true;
    };

    // A value checked as the station's settings are, with the same text naming it.
    auto checked = [&](const char* what, auto check, int& out) {
      std::string text;
      if (!needValue(text)) return fail("option " + arg + " needs " + what);
      const std::wstring problem =
          check(Zemora::ANSI_to_Unicode(arg), Zemora::ANSI_to_Unicode(text), &out);
      return problem.empty() || fail(Zemora::Unicode_to_UTF8(problem));
    };

    if (arg == "-h" || arg == "--help") {
      if (!flag(options.help)) return fail("option " + arg + " takes no value");
    } else if (arg == "--version") {
      if (!flag(options.version)) return fail("option --version takes no value");
    } else if (arg == "--package") {
      if (!needValue(options.package) || options.package.empty())
        return fail("option --package needs a file");
    } else if (arg == "--ports-file") {
      if (!needValue(options.portsFile) || options.portsFile.empty())
        return fail("option --ports-file needs a file");
    } else if (arg == "--ports") {
      std::string list;
      if (!needValue(list) || list.empty()) return fail("option --ports needs all or COM names");
      if (list == "all") {
        options.allPorts = true;
        options.ports.clear();
        continue;
      }
      options.allPorts = false;
      options.ports.clear();
      for (const std::string& name : SplitList(list)) {
        const int com = PortCatalogue::ParseComName(name);
        if (com == 0) return fail("not a COM port name: \"" + name + "\"");
        if (std::find(options.ports.begin(), options.ports.end(), com) == options.ports.end())
          options.ports.push_back(com);
      }
    } else if (arg == "--rate") {
      if (!checked("a baud rate", CheckBaudRate, options.rate)) return false;
    } else if (arg == "--silence-limit") {
      if (!checked("a number of seconds", CheckSilenceLimit, options.silenceLimitMs)) return false;
    } else if (arg == "--open-stagger") {
      if (!checked("a number of milliseconds", CheckOpenStagger, options.openStaggerMs))
        return false;
    } else if (arg == "--retries") {
      const auto wholeNumber = [](const std::wstring& name, const std::wstring& text, int* out) {
        return CheckWholeNumber(name, text, 0, kMostRetries, out);
      };
      if (!checked("a number of attempts", wholeNumber, options.retries)) return false;
    } else if (arg == "--full-erase") {
      if (!flag(options.fullErase)) return fail("option --full-erase takes no value");
    } else if (arg == "--without") {
      std::string list;
      if (!needValue(list) || list.empty()) return fail("option --without needs image keys");
      for (const std::string& key : SplitList(list)) {
        const std::wstring wide = Zemora::ANSI_to_Unicode(key);
        if (ItemEnableMap().count(wide) == 0)
          return fail("unknown image \"" + key + "\" (known: app, dsp, module, pcm)");
        options.without.push_back(wide);
      }
    } else if (arg == "--factory") {
      if (!flag(options.factory)) return fail("option --factory takes no value");
    } else if (arg == "--results") {
      if (!needValue(options.results) || options.results.empty())
        return fail("option --results needs a file");
    } else if (arg == "--ledger") {
      if (!needValue(options.ledger) || options.ledger.empty())
        return fail("option --ledger needs a path");
      options.ledgerGiven = true;
    } else if (arg == "--labels") {
      if (!needValue(options.labels) || options.labels.empty())
        return fail("option --labels needs a file");
    } else if (arg == "-q" || arg == "--quiet") {
      if (!flag(options.quiet)) return fail("option " + arg + " takes no value");
    } else if (arg == "--results-db") {
      if (!needValue(options.resultsDb) || options.resultsDb.empty())
        return fail("option --results-db needs a database URL");
    } else if (arg == "--metrics") {
      std::string host, problem;
      int port = 0;
      if (!needValue(options.metrics) || options.metrics.empty())
        return fail("option --metrics needs HOST:PORT");
      if (!Corvane::metrics::ParseListenAddress(options.metrics, &host, &port, &problem))
        return fail("option --metrics: " + problem);
    } else if (arg == "--continuous") {
      if (!flag(options.continuous)) return fail("option --continuous takes no value");
    } else if (arg == "--boards") {
      std::string text;
      if (!needValue(text)) return fail("option --boards needs a number of boards");
      char* end = nullptr;
      errno = 0;
      const long count = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || count < 1 || count > 1000000)
        return fail("bad number of boards for --boards: " + text);
      options.cycle.boardLimit = static_cast<int>(count);
    } else if (arg == "--request-interval" || arg == "--removal-interval" ||
               arg == "--presence-gap") {
      const bool request = arg == "--request-interval";
      const bool removal = arg == "--removal-interval";
      std::chrono::milliseconds& field = request   ? options.cycle.requestInterval
                                         : removal ? options.cycle.removalInterval
                                                   : options.cycle.presenceGap;
      if (!wait(field)) return false;
      if (field.count() == 0) return fail(arg + " needs at least 1 ms");
      (request ? options.requestIntervalGiven
               : removal ? options.removalIntervalGiven : options.presenceGapGiven) = true;
    } else if (const auto field = Corvane::WaitOptionField(arg)) {
      if (!wait(options.timings.*field)) return false;
    } else {
      return fail("unknown argument \"" + arg + "\"");
    }
  }
  if (!options.continuous && options.cycle.boardLimit > 0)
    return fail("--boards counts the boards of --continuous");
  if (options.continuous && options.factory)
    return fail("--continuous burns the firmware package, not the factory test firmware");
  if (options.factory && (!options.package.empty() || !options.without.empty()))
    return fail("--factory burns factorytest/ and takes neither --package nor --without");
  return true;
}

std::optional<SettingOverride> LockedSettingOverride(const BurnOptions& options) {
  std::string without;
  for (const std::wstring& key : options.without) {
    without += (without.empty() ? "" : ",") + Zemora::Unicode_to_UTF8(key);
  }
  // The download rate, the silence limit, the retries, the header's flags, the images and the
  // sockets are the station's; the package, the ports to burn and the waits belong to the run.
  const SettingOverride overrides[] = {
      {options.rate > 0 ? "--rate" : "", std::to_string(options.rate)},
      {options.silenceLimitMs >= 0 ? "--silence-limit" : "",
       std::to_string(options.silenceLimitMs) + " ms"},
      {options.retries >= 0 ? "--retries" : "", std::to_string(options.retries)},
      {options.fullErase ? "--full-erase" : "", "on"},
      {!options.without.empty() ? "--without" : "", without},
      {!options.portsFile.empty() ? "--ports-file" : "", options.portsFile},
  };
  for (const SettingOverride& given : overrides) {
    if (!given.option.empty()) return given;
  }
  return std::nullopt;
}
