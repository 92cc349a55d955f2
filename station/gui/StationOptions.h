#pragma once
// Command line of CorvaneBurnTool (after --root and Qt's own options were taken out).
#include <string>
#include <vector>

#include "core/BurnController.h"

struct StationOptions {
  bool help = false;
  bool version = false;
  std::string portsFile;   // --ports-file: "COMn=DEVICE" lines naming the serial devices
  std::string package;     // --package: the image package shown in the path box at start
  std::string screenshot;  // --screenshot: burn, save the window mid-burn to this PNG, quit
  std::chrono::milliseconds screenshotLimit{120000};  // --screenshot-limit
  Corvane::BurnTimings timings;  // --wait-handshake, --wait-open, --wait-reopen, --wait-rate
};

// False with a message in *error on bad usage.
bool ParseStationOptions(const std::vector<std::string>& args, StationOptions& options,
                         std::string* error);
// True when args ask only for --help or --version (answered before any window exists).
bool WantsHelpOrVersion(const std::vector<std::string>& args, StationOptions& options);
extern const char* const kStationUsage;
