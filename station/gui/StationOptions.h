#pragma once
// Command line of CorvaneBurnTool (after --root was taken out). Qt's own options (-platform,
// -style, ...) are left for Qt.
#include <string>
#include <vector>

#include "core/BurnController.h"
#include "startup/CommandLine.h"

struct StationOptions {
  std::string portsFile;   // --ports-file: "COMn=DEVICE" lines naming the serial devices
  std::string package;     // --package: the image package shown in the path box at start
  std::string screenshot;  // --screenshot: burn, save the window mid-burn to this PNG, quit
  std::string language;    // --lang: "zh" or "en" instead of the locale's language
  bool continuous = false;  // --continuous: the check box "连续烧录" ticked at start
  // --request-interval: how often a port of the continuous mode asks for a board
  std::chrono::milliseconds requestInterval{Corvane::ContinuousSettings{}.requestInterval};
  // --removal-interval, --presence-gap: how a port learns that a burned board is gone
  std::chrono::milliseconds removalInterval{Corvane::ContinuousSettings{}.removalInterval};
  std::chrono::milliseconds presenceGap{Corvane::ContinuousSettings{}.presenceGap};
  // Which of the three were given; the others are the station's settings.
  bool requestIntervalGiven = false;
  bool removalIntervalGiven = false;
  bool presenceGapGiven = false;
  int openStaggerMs = -1;  // --open-stagger MS; -1 keeps the station's OPEN_STAGGER_MS
  std::chrono::milliseconds screenshotLimit{120000};  // --screenshot-limit
  // --screenshot-stopped: press Stop mid-burn first, so the picture shows boards cut short
  // beside the finished and failed ones.
  bool screenshotStopped = false;
  Corvane::BurnTimings timings;  // --wait-handshake, --wait-open, --wait-reopen, --wait-rate
};

// The window's options, bound to `options`.
void DeclareStationOptions(CLI::App& app, StationOptions& options);
// A command line of the window with its description and notes.
class StationCommandLine : public Corvane::CommandLine {
 public:
  StationCommandLine();
};

// Takes the station's options out of args; what it does not know stays in *rest, in order. False
// with a message in *error when an option of the station lacks its value or has a bad one.
bool ParseStationOptions(const std::vector<std::string>& args, StationOptions& options,
                         std::vector<std::string>* rest, std::string* error);
