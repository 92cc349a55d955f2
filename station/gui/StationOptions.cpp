#include "StationOptions.h"

#include <QString>

#include "StationLanguage.h"
#include "core/CommandOptions.h"
#include "package/StationSettings.h"

const char* const kStationUsage =
    "Usage: CorvaneBurnTool [--root DIR] [--ports-file FILE] [--package FILE] [--lang zh|en]\n"
    "                       [--continuous [--request-interval MS] [--removal-interval MS]\n"
    "                        [--presence-gap MS]]\n"
    "                       [--open-stagger MS] [--screenshot FILE [--screenshot-limit MS]]\n"
    "                       [Qt options]\n"
    "The burn station's window: burns one firmware package into every board on the station's\n"
    "serial ports at once. One station runs per machine; a second start brings the first\n"
    "window to the front.\n"
    "\n"
    "  --root DIR            station folder (image folders, tarvikdebug.ini, Logs/); default\n"
    "                        $CORVANE_ROOT, else the program's folder\n"
    "  --ports-file FILE     \"COMn=DEVICE\" lines naming the serial devices (also\n"
    "                        $CORVANE_PORTS_FILE); the table follows changes of the file\n"
    "  --package FILE        image package shown in the path box at start\n"
    "  --lang zh|en          window language (default: the locale's; Chinese for a\n"
    "                        Chinese or unset locale, English otherwise)\n"
    "  --continuous          tick \"连续烧录\": the burn button starts and stops the continuous\n"
    "                        mode, in which every port takes the next board as soon as its\n"
    "                        last one is gone\n"
    "  --request-interval MS how often a port of the continuous mode repeats its start\n"
    "                        request or tries to open its device (default\n"
    "                        REQUEST_INTERVAL of [CONTINUOUS] in tarvikdebug.ini, else 1000)\n"
    "  --removal-interval MS how often a port asks a burned board whether it is still in\n"
    "                        its socket (default REMOVAL_INTERVAL, else 100)\n"
    "  --presence-gap MS     a board unheard this long is gone (default PRESENCE_GAP, else\n"
    "                        250; keep it below the fastest swap)\n"
    "  --open-stagger MS     pause after each port open of a burn (default OPEN_STAGGER_MS\n"
    "                        of [STATION] in tarvikdebug.ini, else the open wait, 500); 0\n"
    "                        opens every port at once\n"
    "  --screenshot FILE     press the burn button, save the window as PNG once some boards\n"
    "                        have finished while the others show their progress (with\n"
    "                        --continuous: once the ports have counted a board each on\n"
    "                        average while one still burns), stop and quit\n"
    "  --screenshot-limit MS save it anyway after this long (default 120000)\n"
    "  --screenshot-stopped  press Stop mid-burn and then save the picture: boards cut short\n"
    "                        beside the finished and failed ones\n"
    "  --wait-handshake MS, --wait-open MS, --wait-reopen MS, --wait-rate MS\n"
    "                        the station's fixed waits (1000, 500, 1000, 5 ms)\n"
    "  -h, --help            this text;  --version  the program's version\n"
    "\n"
    "Exit status: 0 after the window was closed (or the screenshot saved), 1 the screenshot\n"
    "failed, 2 bad usage. Instance lock and socket: $CORVANE_INSTANCE_DIR, else the temporary\n"
    "folder.\n";

bool ParseStationOptions(const std::vector<std::string>& args, StationOptions& options,
                         std::vector<std::string>* rest, std::string* error) {
  auto fail = [error](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    auto [arg, value, hasValue] = Corvane::SplitArgument(args[i]);
    auto take = [&](std::string& out) {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("option " + arg + " needs a value");
        value = args[++i];
      }
      if (value.empty()) return fail("option " + arg + " needs a value");
      out = value;
      return true;
    };
    auto wait = [&](std::chrono::milliseconds& out) {
      std::string text;
      if (!take(text)) return false;
      if (!Corvane::ParseWaitMs(text, out)) return fail("bad wait for " + arg + ": " + text);
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--ports-file") {
      if (!take(options.portsFile)) return false;
    } else if (arg == "--package") {
      if (!take(options.package)) return false;
    } else if (arg == "--lang") {
      if (!take(options.language)) return false;
      if (!ParseStationLanguage(QString::fromStdString(options.language))) {
        return fail("unknown language " + options.language + " (zh or en)");
      }
    } else if (arg == "--continuous") {
      if (hasValue) return fail("option --continuous takes no value");
      options.continuous = true;
    } else if (arg == "--request-interval" || arg == "--removal-interval" ||
               arg == "--presence-gap") {
      const bool request = arg == "--request-interval";
      const bool removal = arg == "--removal-interval";
      std::chrono::milliseconds& field = request   ? options.requestInterval
                                         : removal ? options.removalInterval
                                                   : options.presenceGap;
      if (!wait(field)) return false;
      if (field.count() == 0) return fail(arg + " needs at least 1 ms");
      (request ? options.requestIntervalGiven
               : removal ? options.removalIntervalGiven : options.presenceGapGiven) = true;
    } else if (arg == "--open-stagger") {
      std::chrono::milliseconds stagger{0};
      if (!wait(stagger)) return false;
      if (stagger.count() > kLongestOpenStaggerMs) {
        return fail("bad wait for " + arg + ": " + value + " (at most " +
                    std::to_string(kLongestOpenStaggerMs) + " ms)");
      }
      options.openStaggerMs = static_cast<int>(stagger.count());
    } else if (arg == "--screenshot") {
      if (!take(options.screenshot)) return false;
    } else if (arg == "--screenshot-stopped") {
      options.screenshotStopped = true;
    } else if (arg == "--screenshot-limit") {
      if (!wait(options.screenshotLimit)) return false;
    } else if (const auto field = Corvane::WaitOptionField(arg)) {
      if (!wait(options.timings.*field)) return false;
    } else if (rest != nullptr) {
      rest->push_back(args[i]);
    } else {
      return fail("unknown argument " + args[i]);
    }
  }
  return true;
}
