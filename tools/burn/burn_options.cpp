/*
 * Declares corvane-burn's command-line options on a CLI::App. Each option has a callback that
 * parses its text into BurnOptions and returns an error message, where an empty string means
 * accepted. ParseBurnOptions builds the command line, declares the options, parses them and then
 * runs CheckBurnOptions for the rules that span several options. LockedSettingOverride later names
 * the first given option that a station with LOCKED=1 refuses.
 */
#include "burn_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "core/CommandOptions.h"
#include "startup/CommandLine.h"
#include "package/BurnItems.h"
#include "package/StationSettings.h"
#include "metrics/MetricsServer.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"

const char* const kBurnDescription =
    "Burns the firmware into every board on the station's serial ports at once, as the\n"
    "station's burn button does, and exits 0 only when every board succeeded.\n"
    "With --continuous every port takes the next board as soon as its last one is gone.";

const char* const kBurnNotes =
    "Exit status: 0 every board burned, 1 a board failed or the burn could not start,\n"
    "2 bad usage, bad settings, a refused package (unreadable, empty, truncated, or refused\n"
    "by the station's TRUSTED_KEYS: unsigned, changed, or signed by an unknown key) or the\n"
    "station is in use by another burn, 70 an internal error, 130 stopped by the operator\n"
    "(Ctrl-C). With --continuous the same holds for the boards it recorded: 0 when\n"
    "--boards N boards all burned, 1 when one of them failed, 130 after Ctrl-C.\n"
    "With TRUSTED_KEYS=DIR in [SECURITY] of tarvikdebug.ini only a package whose signature\n"
    "(PACKAGE.sig, see corvane-package sign) is by a public key in DIR is burned.\n"
    "With LOCKED=1 there (see corvane-station) --rate, --silence-limit, --full-erase,\n"
    "--without and --ports-file are refused (exit 2): the station's settings hold.";

namespace {

// Keeps empty parts. "a,,b" gives {"a", "", "b"}, "a," gives {"a", ""} and "" gives {""}, so the
// callers see and reject the empty names.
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

// A value read as "--name=value" is in the station's settings, with the same text naming it.
template <typename Check>
std::function<std::string(const std::string&)> Checked(const char* name, Check check, int& out) {
  return [name, check, &out](const std::string& text) {
    return Zemora::Unicode_to_UTF8(
        check(Zemora::ANSI_to_Unicode(name), Zemora::ANSI_to_Unicode(text), &out));
  };
}

// A wait given with a flag pointer marks the flag and rejects 0. The flag is set before that
// check, so "0" still marks it. Without a pointer, as for the wait options of DeclareWaitOptions,
// 0 is accepted.
std::function<std::string(const std::string&)> Wait(std::chrono::milliseconds& out,
                                                    bool* given = nullptr) {
  return [&out, given](const std::string& text) -> std::string {
    if (!Corvane::ParseWaitMs(text, out)) return "needs a wait in milliseconds, not " + text;
    if (given != nullptr) {
      *given = true;
      if (out.count() == 0) return "needs at least 1 ms";
    }
    return "";
  };
}

// out is assigned even when the text is empty; the empty text is then refused.
std::function<std::string(const std::string&)> File(std::string& out) {
  return [&out](const std::string& text) {
    out = text;
    return text.empty() ? "needs a file" : "";
  };
}

}  // namespace

void DeclareBurnOptions(CLI::App& app, BurnOptions& options) {
  using Corvane::AddOption;
  AddOption(app, "--package", File(options.package),
            "firmware package (flash_all.bin) to unpack first; without it the files already "
            "in addtion/Image/ImageBin are burned")
      ->type_name("FILE");
  AddOption(app, "--ports-file", File(options.portsFile),
            "\"COMn=DEVICE\" lines naming the serial devices")
      ->type_name("FILE");
  AddOption(
      app, "--ports",
      [&options](const std::string& list) -> std::string {
        // Each use resets allPorts and clears the list first, so a later --ports replaces an
        // earlier one. A parse result of 0 counts as a bad name. Repeated ports keep their first
        // place: "COM3,COM1,COM3" gives {3, 1}.
        options.allPorts = list == "all";
        options.ports.clear();
        if (list.empty()) return "needs all or COM names";
        if (options.allPorts) return "";
        for (const std::string& name : SplitList(list)) {
          const int com = PortCatalogue::ParseComName(name);
          if (com == 0) return "needs COM port names, not \"" + name + "\"";
          if (std::find(options.ports.begin(), options.ports.end(), com) == options.ports.end())
            options.ports.push_back(com);
        }
        return "";
      },
      "all ports found (default) or the given COM ports, in that order")
      ->type_name("LIST");
  AddOption(app, "--rate", Checked("--rate", CheckBaudRate, options.rate),
            "download rate after the burn header (default HBAUDRATE)")
      ->type_name("N");
  AddOption(app, "--silence-limit", Checked("--silence-limit", CheckSilenceLimit, options.silenceLimitMs),
            "fail a board that answered and then stays silent S seconds (default SILENCE_LIMIT "
            "of tarvikdebug.ini, else 120; 0: no limit)")
      ->type_name("S");
  AddOption(app, "--open-stagger",
            Checked("--open-stagger", CheckOpenStagger, options.openStaggerMs),
            "pause after each port open of a burn (default OPEN_STAGGER_MS of [STATION] in "
            "tarvikdebug.ini, else the open wait, 500); 0 opens every port at once")
      ->type_name("MS");
  AddOption(
      app, "--retries",
      Checked("--retries",
              [](const std::wstring& name, const std::wstring& text, int* out) {
                return CheckWholeNumber(name, text, 0, kMostRetries, out);
              },
              options.retries),
      "burn a board again up to N times (0 to 3) after a failure a new attempt may cure "
      "(default RETRIES of tarvikdebug.ini, else 0)")
      ->type_name("N");
  app.add_flag("--full-erase", options.fullErase, "set the full-erase flag of the burn header");
  AddOption(
      app, "--without",
      [&options](const std::string& list) -> std::string {
        // Keys must appear in ItemEnableMap and are added without removing repeats. Because
        // TakeAll keeps every use, several --without lists accumulate. An unknown key leaves the
        // keys before it in that list already added.
        if (list.empty()) return "needs image keys";
        for (const std::string& key : SplitList(list)) {
          const std::wstring wide = Zemora::ANSI_to_Unicode(key);
          if (ItemEnableMap().count(wide) == 0)
            return "names an unknown image \"" + key + "\" (known: app, dsp, module, pcm)";
          options.without.push_back(wide);
        }
        return "";
      },
      "leave these images out (developer switches): app,dsp,module,pcm")
      ->type_name("KEYS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--factory", options.factory, "burn the factory test firmware from factorytest/");
  AddOption(app, "--results", File(options.results),
            "append one JSON line per board to FILE (synced per board); without it, to "
            "results/YYYY-MM-DD.jsonl in the station folder (RESULTS_DIR in [STATION] of the "
            "settings moves that folder)")
      ->type_name("FILE");
  AddOption(
      app, "--results-db",
      [&options](const std::string& url) -> std::string {
        options.resultsDb = url;
        return url.empty() ? "needs a database URL" : "";
      },
      "also store every record in a line's PostgreSQL record store (default RESULTS_DB of "
      "[STATION]); a database that is away never stops the burn: the records wait in their "
      "file and are sent later")
      ->type_name("URL");
  AddOption(
      app, "--metrics",
      [&options](const std::string& address) -> std::string {
        // The address is stored before it is checked. The parsed host and port only serve the
        // check and are then dropped.
        options.metrics = address;
        std::string host, problem;
        int port = 0;
        if (address.empty()) return "needs HOST:PORT";
        if (!Corvane::metrics::ParseListenAddress(address, &host, &port, &problem)) {
          return problem;
        }
        return "";
      },
      "serve the station's live figures for Prometheus on http://HOST:PORT/metrics (default "
      "METRICS of [STATION]; port 0 takes a free one and prints it)")
      ->type_name("HOST:PORT");
  AddOption(
      app, "--ledger",
      [&options](const std::string& path) -> std::string {
        options.ledger = path;
        // ledgerGiven records that the path came from the command line, even if it is empty and
        // refused.
        options.ledgerGiven = true;
        return path.empty() ? "needs a path" : "";
      },
      "the identity ledger that hands each board its values when [IDENTITY] of tarvikdebug.ini "
      "names the item that carries them (default LEDGER= of [STATION], else ledger.sqlite in "
      "the station folder, or a postgresql:// URL); each board is sent its own copy of the item")
      ->type_name("PATH");
  AddOption(app, "--labels", File(options.labels),
            "the boards' labels, one per line in socket order (blank lines and lines starting "
            "with # skipped): label N goes to the board of the N-th port, or with --continuous "
            "to the N-th board that starts; a board left without a label, or whose label is "
            "already on a board burned ok, is not burned")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", options.quiet, "no progress lines, only the summary");
  app.add_flag("--continuous", options.continuous,
               "burn board after board: each port waits for a board (its answer to the start "
               "request, or its serial device appearing), burns it, waits until it is taken out "
               "(device gone, or nothing heard from it for the presence gap) and waits for the "
               "next; a line and a results record per board, written when its burn ends (its "
               "removal follows as a \"board-removed\" record); runs until Ctrl-C or SIGTERM "
               "(boards in a burn are recorded as stopped)");
  AddOption(
      app, "--boards",
      [&options](const std::string& text) -> std::string {
        // strtol must consume the whole text, and errno catches overflow. The count must lie in 1
        // through 1000000: "12x" fails on its 'x', "0" fails the range.
        char* end = nullptr;
        errno = 0;
        const long count = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || count < 1 || count > 1000000)
          return "needs a number of boards, not " + text;
        options.cycle.boardLimit = static_cast<int>(count);
        return "";
      },
      "with --continuous: end once N boards have ended (burned, failed, or a device that came "
      "and went without answering)")
      ->type_name("N");
  AddOption(app, "--request-interval",
            Wait(options.cycle.requestInterval, &options.requestIntervalGiven),
            "with --continuous: how often a port repeats its start request or tries to open its "
            "device (default REQUEST_INTERVAL of [CONTINUOUS] in tarvikdebug.ini, else 1000)")
      ->type_name("MS");
  AddOption(app, "--removal-interval",
            Wait(options.cycle.removalInterval, &options.removalIntervalGiven),
            "how often a port asks a board whose burn ended whether it is still in its socket "
            "(default REMOVAL_INTERVAL, else 100)")
      ->type_name("MS");
  AddOption(app, "--presence-gap", Wait(options.cycle.presenceGap, &options.presenceGapGiven),
            "a board unheard this long is gone, so a board swapped in after it is burned "
            "(default PRESENCE_GAP, else 250; keep it below the fastest swap)")
      ->type_name("MS");
  DeclareWaitOptions(app, options.timings);
}

// Each entry of kWaitOptions selects its BurnTimings field through a member pointer looked up by
// the option's name.
void DeclareWaitOptions(CLI::App& app, Corvane::BurnTimings& timings) {
  for (const Corvane::WaitOption& wait : Corvane::kWaitOptions) {
    Corvane::AddOption(app, wait.name, Wait(timings.*Corvane::WaitOptionField(wait.name)),
                       wait.description)
        ->type_name("MS");
  }
}

// The checks run in order and only the first broken rule is reported. error may be null, and then
// only false is returned.
bool CheckBurnOptions(const BurnOptions& options, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (!options.continuous && options.cycle.boardLimit > 0)
    return fail("--boards counts the boards of --continuous");
  if (options.continuous && options.factory)
    return fail("--continuous burns the firmware package, not the factory test firmware");
  if (options.factory && (!options.package.empty() || !options.without.empty()))
    return fail("--factory burns factorytest/ and takes neither --package nor --without");
  return true;
}

// The parser's own message is passed through unchanged; the cross-option checks run only after a
// clean parse.
bool ParseBurnOptions(int argc, char** argv, BurnOptions& options, std::string* error) {
  Corvane::CommandLine line("corvane-burn", {"[OPTION]..."}, kBurnDescription);
  DeclareBurnOptions(line.Options(), options);
  std::string text;
  if (!line.Parse(argc, argv, &text)) {
    if (error != nullptr) *error = text;
    return false;
  }
  return CheckBurnOptions(options, error);
}

// Option values mark what was given: a rate above 0, and a silence limit or retries of 0 or more.
// An empty option name marks an entry as not given. The first given entry in array order is
// returned, so --retries 2 together with --full-erase gives {"--retries", "2"}.
std::optional<SettingOverride> LockedSettingOverride(const BurnOptions& options) {
  std::string without;
  for (const std::wstring& key : options.without) {
    // Joins the keys with commas for the message, as "app,pcm".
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
