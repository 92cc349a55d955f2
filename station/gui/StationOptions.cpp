/*
 * Declares CorvaneBurnTool's command-line options on a CLI11 app and binds each one to a field of
 * StationOptions. Each option's callback returns an empty string when the value is accepted and an
 * error text otherwise. ParseStationOptions builds a fresh StationCommandLine, declares the
 * options into it and parses. When a rest vector is given, unknown arguments such as Qt's are left
 * in it rather than refused.
 */
#include "StationOptions.h"

#include <QString>

#include <functional>

#include "StationLanguage.h"
#include "core/CommandOptions.h"
#include "package/StationSettings.h"

namespace {

// The program description shown in the help output.
const char* const kDescription =
    "The burn station's window: burns one firmware package into every board on the station's\n"
    "serial ports at once. One station runs per machine; a second start brings the first\n"
    "window to the front.";

// Help text after the options: the exit statuses and where the instance lock lives.
const char* const kNotes =
    "Exit status: 0 after the window was closed (or the screenshot saved), 1 the screenshot\n"
    "failed, 2 bad usage. Instance lock and socket: $CORVANE_INSTANCE_DIR, else the temporary\n"
    "folder.";

using Reader = std::function<std::string(const std::string&)>;

// The value is stored before the check, so an empty value still overwrites the field while it is
// reported as an error.
Reader Text(std::string& out) {
  return [&out](const std::string& value) {
    out = value;
    return value.empty() ? "needs a value" : "";
  };
}

// Zero is refused only when a given flag is passed, which applies to the three continuous-mode
// intervals. For example, "--presence-gap 0" fails, while "--screenshot-limit 0" and the wait
// options accept 0. The flag is set before that check.
Reader Wait(std::chrono::milliseconds& out, bool* given = nullptr) {
  return [&out, given](const std::string& text) -> std::string {
    if (!Corvane::ParseWaitMs(text, out)) return "needs a wait in milliseconds, not " + text;
    if (given != nullptr) {
      *given = true;
      if (out.count() == 0) return "needs at least 1 ms";
    }
    return "";
  };
}

}  // namespace

// The program name and the usage line of the help output.
StationCommandLine::StationCommandLine()
    : Corvane::CommandLine("CorvaneBurnTool", {"[OPTION]... [Qt options]"}, kDescription, kNotes) {}

void DeclareStationOptions(CLI::App& app, StationOptions& options) {
  using Corvane::AddOption;
  AddOption(app, "--ports-file", Text(options.portsFile),
            "\"COMn=DEVICE\" lines naming the serial devices (also $CORVANE_PORTS_FILE); the "
            "table follows changes of the file")
      ->type_name("FILE");
  AddOption(app, "--package", Text(options.package), "image package shown in the path box at start")
      ->type_name("FILE");
  AddOption(
      app, "--lang",
      [&options](const std::string& value) -> std::string {
        // The raw text is kept, in any of the forms ParseStationLanguage accepts, and is
        // interpreted again later.
        options.language = value;
        if (ParseStationLanguage(QString::fromStdString(value))) return "";
        return "names an unknown language " + value + " (zh or en)";
      },
      "window language (default: the locale's; Chinese for a Chinese or unset locale, English "
      "otherwise)")
      ->type_name("zh|en");
  app.add_flag("--continuous", options.continuous,
               "tick \"连续烧录\": the burn button starts and stops the continuous mode, in which "
               "every port takes the next board as soon as its last one is gone");
  AddOption(app, "--request-interval", Wait(options.requestInterval, &options.requestIntervalGiven),
            "how often a port of the continuous mode repeats its start request or tries to open "
            "its device (default REQUEST_INTERVAL of [CONTINUOUS] in tarvikdebug.ini, else 1000)")
      ->type_name("MS");
  AddOption(app, "--removal-interval", Wait(options.removalInterval, &options.removalIntervalGiven),
            "how often a port asks a burned board whether it is still in its socket (default "
            "REMOVAL_INTERVAL, else 100)")
      ->type_name("MS");
  AddOption(app, "--presence-gap", Wait(options.presenceGap, &options.presenceGapGiven),
            "a board unheard this long is gone (default PRESENCE_GAP, else 250; keep it below the "
            "fastest swap)")
      ->type_name("MS");
  AddOption(
      app, "--open-stagger",
      [&options](const std::string& text) -> std::string {
        // The wait is parsed into a local and stored only if it is in range, so a rejected value
        // leaves openStaggerMs at -1, which means the station's setting. "0" stores 0: every port
        // opens at once.
        std::chrono::milliseconds stagger{0};
        if (!Corvane::ParseWaitMs(text, stagger)) return "needs a wait in milliseconds, not " + text;
        if (stagger.count() > kLongestOpenStaggerMs) {
          return "needs at most " + std::to_string(kLongestOpenStaggerMs) + " ms, not " + text;
        }
        options.openStaggerMs = static_cast<int>(stagger.count());
        return "";
      },
      "pause after each port open of a burn (default OPEN_STAGGER_MS of [STATION] in "
      "tarvikdebug.ini, else the open wait, 500); 0 opens every port at once")
      ->type_name("MS");
  AddOption(app, "--screenshot", Text(options.screenshot),
            "press the burn button, save the window as PNG once some boards have finished while "
            "the others show their progress (with --continuous: once the ports have counted a "
            "board each on average while one still burns), stop and quit")
      ->type_name("FILE");
  AddOption(app, "--screenshot-limit", Wait(options.screenshotLimit),
            "save it anyway after this long (default 120000)")
      ->type_name("MS");
  app.add_flag("--screenshot-stopped", options.screenshotStopped,
               "press Stop mid-burn and then save the picture: boards cut short beside the "
               "finished and failed ones");
  // One option for each entry of kWaitOptions. WaitOptionField turns the option's name into a
  // member pointer, which selects the BurnTimings field that the option writes.
  for (const Corvane::WaitOption& wait : Corvane::kWaitOptions) {
    AddOption(app, wait.name, Wait(options.timings.*Corvane::WaitOptionField(wait.name)),
              wait.description)
        ->type_name("MS");
  }
}

bool ParseStationOptions(const std::vector<std::string>& args, StationOptions& options,
                         std::vector<std::string>* rest, std::string* error) {
  StationCommandLine line;
  DeclareStationOptions(line.Options(), options);
  std::string text;
  // With rest, ParseKnown moves the arguments it does not know into *rest; without rest, Parse
  // handles every argument.
  const bool parsed = rest != nullptr ? line.ParseKnown(args, rest, &text) : line.Parse(args, &text);
  // The error text is copied only on failure, and only if the caller asked for it.
  if (!parsed && error != nullptr) *error = text;
  return parsed;
}
