#pragma once
// Command line of corvane-burn.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/BurnController.h"
#include "startup/CommandLine.h"

struct BurnOptions {
  std::string package;              // --package; "" burns the files already in the image folder
  std::string portsFile;            // --ports-file
  bool allPorts = true;             // --ports all
  std::vector<int> ports;           // --ports COM3,COM5 (in this order)
  int rate = 0;                     // --rate; 0 keeps the station's download rate
  int silenceLimitMs = -1;          // --silence-limit S; -1 keeps the station's SILENCE_LIMIT
  int openStaggerMs = -1;           // --open-stagger MS; -1 keeps the station's OPEN_STAGGER_MS
  int retries = -1;                 // --retries N; -1 keeps the station's RETRIES
  bool fullErase = false;           // --full-erase
  std::vector<std::wstring> without;  // --without app,dsp,...
  bool factory = false;             // --factory
  std::string results;              // --results
  bool quiet = false;               // --quiet: summary only
  std::string resultsDb;            // --results-db URL: also into a line's record store
  std::string metrics;              // --metrics HOST:PORT: serve /metrics for Prometheus
  bool continuous = false;          // --continuous: every socket takes the next board
  // --boards N, --request-interval MS, --removal-interval MS, --presence-gap MS; the intervals
  // not given are the station's ([CONTINUOUS] of tarvikdebug.ini).
  Corvane::ContinuousSettings cycle;
  bool requestIntervalGiven = false;
  bool removalIntervalGiven = false;
  bool presenceGapGiven = false;
  // --ledger PATH: the identity ledger ("" the station's: LEDGER= of [STATION], else
  // ledger.sqlite in the station folder); --labels FILE: one label per line, in socket order.
  std::string ledger;
  bool ledgerGiven = false;
  std::string labels;
  // The station's fixed waits (--wait-handshake, --wait-open, --wait-reopen, --wait-rate), for
  // tests and slow hardware.
  Corvane::BurnTimings timings;
};

// An option given that overrides a setting a locked station keeps ("--rate" ...), with its value
// as given; nothing when none is.
struct SettingOverride {
  std::string option;
  std::string value;
};
std::optional<SettingOverride> LockedSettingOverride(const BurnOptions& options);

// The options of corvane-burn, bound to `options`.
void DeclareBurnOptions(CLI::App& app, BurnOptions& options);
// --wait-handshake, --wait-open, --wait-reopen and --wait-rate, the station's fixed waits.
void DeclareWaitOptions(CLI::App& app, Corvane::BurnTimings& timings);
// What the options must meet together; false with a message in *error.
bool CheckBurnOptions(const BurnOptions& options, std::string* error);
// DeclareBurnOptions, parse and check in one (argv without --root). False with a message in
// *error on bad usage.
bool ParseBurnOptions(int argc, char** argv, BurnOptions& options, std::string* error);

extern const char* const kBurnDescription;
extern const char* const kBurnNotes;
