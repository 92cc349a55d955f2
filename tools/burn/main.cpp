// corvane-burn: the station's burn without a window. Drives the same burn controller as the
// window: prepares the images, burns every board on the station's serial ports at once, shows
// one line per port, appends one JSON line per board to the station's records and ends with a
// summary.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "board_results.h"
#include "burn_options.h"
#include "console_view.h"
#include "factory_test_run.h"
#include "core/BoardRecords.h"
#include "core/BurnController.h"
#include "core/PackageDigest.h"
#include "core/RecordWriter.h"
#include "core/StationLock.h"
#include "core/StationTexts.h"
#include "identity/LedgerIdentitySource.h"
#include "ledger/LedgerLocation.h"
#include "metrics/StationMetrics.h"
#include "recordstore/RecordDatabase.h"
#include "package/AuditLog.h"
#include "package/ImagePackage.h"
#include "package/PackageSignature.h"
#include "package/SettingsLock.h"
#include "package/StationIdentity.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "startup/ProgramStart.h"
#include "stop_request.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/glog.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 130;

bool UseColour() {
  const char* term = std::getenv("TERM");
  return std::getenv("NO_COLOR") == nullptr && term != nullptr && std::string(term) != "dumb";
}

std::string Utf8(const std::wstring& text) { return Zemora::Unicode_to_UTF8(text); }

// The labels of a --labels file: one per line, blanks around it dropped, blank lines and lines
// starting with '#' skipped. False when the file cannot be read.
bool ReadLabels(const std::string& path, std::vector<std::string>* labels) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    labels->push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
  }
  return !in.bad();
}

}  // namespace

namespace {

// The command line, with --root and the factory test's options; false after a message when it
// is wrong. *asked is set when it asked for the help or the version, which are then shown.
bool ParseCommandLine(const Corvane::ProgramStart& start, int argc, char** argv,
                      BurnOptions& options, FactoryTestCli& factoryTest, bool* asked) {
  Corvane::CommandLine line(start.Program(), {"[OPTION]..."}, kBurnDescription, kBurnNotes);
  start.AddRootOption(line);
  DeclareBurnOptions(line.Options(), options);
  factoryTest.DeclareOptions(line.Options());
  std::string error;
  bool parsed = line.Parse(argc, argv, &error) &&
                (line.HelpAsked() || line.VersionAsked() || CheckBurnOptions(options, &error));
  if (parsed && factoryTest.Enabled() && !options.factory && !line.HelpAsked() &&
      !line.VersionAsked()) {
    error = "--test tests the boards after a factory burn and needs --factory";
    parsed = false;
  }
  if (!parsed) {
    start.UsageError(error);
    return false;
  }
  *asked = line.HelpAsked() || line.VersionAsked();
  start.ExitCode(true, line.HelpAsked(), line.VersionAsked(), line.Help().c_str(), [] { return 0; });
  factoryTest.OptionsTaken();
  return true;
}

// The ports file and the package, when given, are files this program may read. False after a
// message.
bool CheckInputFiles(const Corvane::ProgramStart& start, const BurnOptions& options) {
  // A folder passes the read check but holds no ports and no records: named, not taken for an
  // empty file.
  const auto isFolder = [](const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
  };
  if (!options.portsFile.empty() && access(options.portsFile.c_str(), R_OK) != 0) {
    start.Error("cannot read the ports file " + options.portsFile);
    return false;
  }
  if (!options.portsFile.empty() && isFolder(options.portsFile)) {
    start.Error("the ports file " + options.portsFile + " is a folder, not a file");
    return false;
  }
  if (!options.package.empty() && access(options.package.c_str(), R_OK) != 0) {
    start.Error("cannot read the package " + options.package);
    return false;
  }
  if (!options.package.empty() && isFolder(options.package)) {
    start.Error("the package " + options.package + " is a folder, not a file");
    return false;
  }
  return true;
}

// A station with trusted keys burns only packages signed by one of them; the preparation checks
// the bytes it unpacks again. The signing key's id in *packageKeyId; false after a message.
bool CheckPackageTrust(const Corvane::ProgramStart& start, const BurnOptions& options,
                       std::string* packageKeyId) {
  const std::wstring trustedKeys = GetStationSettings().m_strTrustedKeys;
  if (trustedKeys.empty() || options.factory) return true;
  if (options.package.empty()) {
    start.Error("TRUSTED_KEYS is set: only a signed package is burned; give --package");
    return false;
  }
  const SignatureVerdict verdict =
      VerifyPackage(options.package, Zemora::path::to_native(trustedKeys));
  if (!verdict.Valid()) {
    start.Error(RefusalText(options.package, verdict));
    return false;
  }
  *packageKeyId = verdict.keyId;
  return true;
}

// What must hold before a port or a file is touched: the station's folder and its lock, the
// locked settings, readable inputs, a trusted package. A refusal is a message and false.
bool CheckStation(const Corvane::ProgramStart& start, const BurnOptions& options,
                  Corvane::StationLock& stationLock, std::string* packageKeyId) {
  if (!start.CheckStationFolder()) return false;
  const std::wstring& root = StationRoot();
  // A locked station's settings are changed by an engineer in the settings, not per run.
  if (ReadSettingsLock(StationIniPath()).locked) {
    if (const auto given = LockedSettingOverride(options)) {
      AppendAudit(root, "corvane-burn",
                  {"refused", given->option, std::nullopt, given->value, "the station is locked"});
      start.Error("the station is locked: " + given->option +
                  " would override its settings (an engineer unlocks it with corvane-station "
                  "unlock)");
      return false;
    }
  }
  // One burn per station: a second one is turned away before it touches a port or a file.
  if (!stationLock.TryLock()) {
    if (!stationLock.Holder().empty()) {
      start.Error("the station " + Utf8(root) + " is in use by " + stationLock.Holder() +
                  "; one burn per station at a time");
    } else {
      start.Error("cannot lock the station: " + stationLock.Error());
    }
    return false;
  }
  return CheckInputFiles(start, options) && CheckPackageTrust(start, options, packageKeyId);
}

// The station's settings with the run's overrides; false after a message when a value is bad.
bool ApplySettings(const Corvane::ProgramStart& start, BurnOptions& options) {
  StationSettings& settings = GetStationSettings();
  if (options.rate > 0) {
    settings.m_iHighBaudRate = options.rate;
    settings.m_badValues.erase(L"HBAUDRATE");
  }
  if (options.silenceLimitMs >= 0) {
    settings.m_iSilenceLimitMs = options.silenceLimitMs;
    settings.m_badValues.erase(L"SILENCE_LIMIT");
  }
  if (options.openStaggerMs >= 0) {
    settings.m_iOpenStaggerMs = options.openStaggerMs;
    settings.m_badValues.erase(L"OPEN_STAGGER_MS");
  }
  if (options.retries >= 0) {
    settings.m_iRetries = options.retries;
    settings.m_badValues.erase(L"RETRIES");
  }
  // Every rate is checked before anything is written or opened.
  if (const std::wstring problem = StationSettingsProblem(settings); !problem.empty()) {
    start.Error(Utf8(problem));
    return false;
  }
  for (const std::wstring& key : options.without) ItemEnableMap()[key] = false;
  // The continuous mode's intervals not given on the command line are the station's.
  const Corvane::ContinuousSettings stationCycle = Corvane::StationContinuousSettings(settings);
  if (!options.requestIntervalGiven) options.cycle.requestInterval = stationCycle.requestInterval;
  if (!options.removalIntervalGiven) options.cycle.removalInterval = stationCycle.removalInterval;
  if (!options.presenceGapGiven) options.cycle.presenceGap = stationCycle.presenceGap;
  return true;
}

// The exit code of a finished run from its records: 0 only when every board (and its factory
// test) passed and every record was written.
int SummaryExitCode(const Corvane::ProgramStart& start, const BurnOptions& options,
                    const std::vector<int>& ports, Corvane::BoardRecords& boards,
                    FactoryTestCli& factoryTest,
                    double runSeconds, int exitCode) {
  bool allPassed = true;
  if (options.continuous) {
    const std::map<int, Corvane::BoardTally> tallies = boards.Tallies();
    PrintContinuousSummary(stdout, ports, tallies, runSeconds);
    for (const auto& [com, tally] : tallies) allPassed = allPassed && tally.ok == tally.boards;
  } else {
    const auto all = boards.Results();
    PrintSummary(stdout, ports, all);
    if (factoryTest.Enabled()) {
      std::vector<int> burnt;
      for (int com : ports) {
        auto it = all.find(com);
        if (it != all.end() && it->second.result == "ok") burnt.push_back(com);
      }
      factoryTest.PrintSummary(stdout, burnt);
      allPassed = factoryTest.AllPassed(burnt);
    }
    for (const auto& [com, result] : all) allPassed = allPassed && result.result == "ok";
  }
  if (ports.empty()) start.Error("no serial ports found (give --ports-file or plug in the boards)");
  if (ports.empty() || boards.WriteFailed()) allPassed = false;
  return exitCode == kExitOk && !allPassed ? kExitFailed : exitCode;
}

// The ports of the run: those given, else the catalogue's. A continuous run also serves the
// configured sockets that are empty now: their devices come with their boards.
std::vector<int> RunPorts(const BurnOptions& options, const PortCatalogue& catalogue) {
  return !options.allPorts    ? options.ports
         : options.continuous ? catalogue.KnownComNumbers()
                              : catalogue.ComNumbers();
}

// Records go to the file given, else to the day's file of the station's results folder, and to
// the line's record store when there is one. False after a message when the file cannot be
// written.
bool OpenRecords(const Corvane::ProgramStart& start, const BurnOptions& options,
                 const std::wstring& root, Corvane::RecordWriter& results,
                 std::shared_ptr<Corvane::RecordDatabaseSink>& recordStore) {
  std::string error;
  if (!options.results.empty()) {
    results.UseFile(options.results);
  } else {
    results.UseFolder(Corvane::StationResultsFolder(root, StationIniPath()));
  }
  if (!results.Open(&error)) {
    start.Error("cannot write the records: " + error);
    return false;
  }
  // A line's record store gets every record too, after its file; what it cannot take now it gets
  // from the file later, this day's file included when the run starts.
  const std::string resultsDb =
      options.resultsDb.empty() ? Corvane::ReadResultsDatabase(StationIniPath()) : options.resultsDb;
  if (resultsDb.empty()) return true;
  Corvane::RecordDatabaseOptions store;
  store.url = resultsDb;
  store.catchUpFile = results.CurrentFile();
  store.onState = [](const std::string& problem) {
    std::fprintf(stderr, "corvane-burn: %s\n",
                 problem.empty() ? "the line's record store takes records again"
                                 : problem.c_str());
  };
  recordStore = std::make_shared<Corvane::RecordDatabaseSink>(store);
  results.AddSink(recordStore);
  return true;
}

// What every record of the run tells of it: the program, station, package, settings and the
// device behind each port.
void BeginBoardRecords(const BurnOptions& options, const std::string& packageKeyId,
                       const std::string& station, const std::vector<int>& ports,
                       const PortCatalogue& catalogue, Corvane::BoardRecords& boards,
                       FactoryTestCli& factoryTest) {
  const std::string packageMd5 = options.package.empty() ? std::string() : FileMd5(options.package);
  const std::string settingsDigest = SettingsDigest(StationIniPath());
  boards.BeginRun({"corvane-burn", station, options.package, packageMd5, packageKeyId,
                   settingsDigest, options.factory},
                  options.continuous);
  factoryTest.SetSettingsDigest(settingsDigest);
  factoryTest.SetRecordSource(station, options.package, packageMd5);
  std::map<int, std::string> devices;
  for (int com : ports) devices[com] = catalogue.DeviceFor(com);
  boards.SetDevices(devices);
}

// The labels of --labels bound to the ledger: a batch gives label N to the N-th port's board,
// the continuous mode to the N-th board. False after a message.
bool BindLabels(const Corvane::ProgramStart& start, const BurnOptions& options,
                const std::vector<int>& ports, Corvane::LedgerIdentitySource& identity) {
  std::vector<std::string> labels;
  if (!ReadLabels(options.labels, &labels)) {
    start.Error("cannot read the labels file " + options.labels);
    return false;
  }
  identity.RequireLabels(true);
  for (size_t n = 0; n < labels.size(); ++n) {
    const int com = options.continuous || n >= ports.size() ? 0 : ports[n];
    if (const Zemora::Message refused = identity.BindLabel(labels[n], com); !refused.empty()) {
      start.Error("label " + labels[n] + " of " + options.labels + ": " + Utf8(refused.text));
      return false;
    }
  }
  return true;
}

// Each board's own identity from the ledger, when the station puts one into an item (none in a
// factory burn). False after a message when the ledger or the labels cannot be used.
bool OpenIdentity(const Corvane::ProgramStart& start, const BurnOptions& options,
                  const std::string& station, const std::vector<int>& ports,
                  std::unique_ptr<Corvane::LedgerIdentitySource>& identity) {
  const StationSettings& settings = GetStationSettings();
  if (!settings.m_identity.On() && (options.ledgerGiven || !options.labels.empty())) {
    start.Error(std::string(options.ledgerGiven ? "--ledger" : "--labels") +
                " needs [IDENTITY] in tarvikdebug.ini: the item that carries each board's "
                "identity (ITEM=config.bin) and where its values go (wifimac=0x10, sn=0x20:32)");
    return false;
  }
  if (!settings.m_identity.On() || options.factory) return true;
  const std::string location = Corvane::LedgerLocation(options.ledger);
  std::wstring why;
  std::vector<Corvane::ValueRecord> voided;
  identity =
      Corvane::LedgerIdentitySource::Open(location, settings.m_identity, station, &why, &voided);
  if (!identity) {
    start.Error("nothing burned: the identity ledger " + location + " cannot be used: " +
                Utf8(why));
    return false;
  }
  for (const Corvane::ValueRecord& record : voided) {
    std::fprintf(stderr,
                 "corvane-burn: %s %s was left reserved by an earlier run that ended without "
                 "settling it (socket %d, %s): now void, never handed out again\n",
                 record.pool.c_str(), record.value.c_str(), record.socket,
                 record.reservedAt.c_str());
  }
  identity->SetPackage(options.package);
  return options.labels.empty() || BindLabels(start, options, ports, *identity);
}

// The view's outcomes reach the board records; messages of the preparation reach the terminal
// (a board's own come through the view).
void ConnectView(FactoryConsoleView& view, Corvane::BoardRecords& boards) {
  // What the operator was told about a failed port: its last message, else its row.
  boards.SetFailureText([&view](const Corvane::PortOutcome& outcome) {
    const auto messages = view.MessagesFor(outcome.comNumber);
    return messages.empty() ? view.RowTextFor(outcome.comNumber) : messages.back();
  });
  // The continuous mode records a board when its burn ends, and its removal once it left.
  view.SetOnBoardRecorded(
      [&boards](const Corvane::BoardRecord& record) { boards.BoardRecorded(record); });
  Zemora::SetMessageSink([&view](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
    view.Message(0, text);
  });
}

// Live figures for Prometheus: the controller talks to the counting view, which hands every
// call on to the console. A station that was asked to be watched and cannot be refuses to run:
// false after a message.
bool StartMetrics(const Corvane::ProgramStart& start, const BurnOptions& options,
                  const std::string& station, ConsoleView::Mode mode, ConsoleView& view,
                  const std::unique_ptr<Corvane::LedgerIdentitySource>& identity,
                  std::unique_ptr<Corvane::metrics::StationMetrics>& metrics) {
  const std::string metricsAddress =
      options.metrics.empty() ? Corvane::metrics::ReadMetricsAddress(StationIniPath())
                              : options.metrics;
  if (metricsAddress.empty()) return true;
  std::string error;
  metrics = Corvane::metrics::StartStationMetrics(view, metricsAddress, station, &error);
  if (!metrics) {
    Zemora::SetMessageSink(nullptr);
    start.Error("cannot serve the metrics: " + error);
    return false;
  }
  // Read at each scrape; the ledger outlives the metrics server.
  if (identity) metrics->view->SetLedgerFreeValues([&identity] { return identity->FreeValues(); });
  if (mode != ConsoleView::Mode::Quiet) {
    std::printf("metrics on http://%s/metrics\n", metrics->server->Address().c_str());
    std::fflush(stdout);
  }
  return true;
}

void PrintRunStart(const BurnOptions& options, const std::vector<int>& ports,
                   const std::wstring& root) {
  std::printf("burning %zu port(s) from %s%s\n", ports.size(), Utf8(root).c_str(),
              options.package.empty() ? " (files already in the image folder)"
                                      : (" with " + options.package).c_str());
  if (options.continuous) {
    std::printf("continuous: each port takes the next board once its last one is out; %s\n",
                options.cycle.boardLimit > 0
                    ? ("ends after " + std::to_string(options.cycle.boardLimit) + " boards").c_str()
                    : "Ctrl-C ends");
  }
  std::fflush(stdout);
}

// Presses the burn (or factory) button; Ctrl-C while the ports open (the press runs them) ends
// the opens at once. Whether the run started.
bool PressStart(Corvane::BurnController& controller, const BurnOptions& options) {
  std::atomic<bool> pressDone{false};
  std::thread stopWatch([&] {
    while (!pressDone.load()) {
      if (stop_request::WaitFor(std::chrono::milliseconds(100))) {
        controller.RequestStop();
        return;
      }
    }
  });
  const bool started = options.factory ? controller.PressFactory() : controller.PressBurn();
  pressDone.store(true);
  stopWatch.join();
  return started;
}

// Waits for the run to end; Ctrl-C stops it. Whether it was stopped.
bool AwaitRunEnd(Corvane::BurnController& controller, ConsoleView& view, bool started) {
  bool stopped = false;
  if (started) {
    while (!view.WaitRunEnded(std::chrono::milliseconds(100))) {
      if (stop_request::Requested() && !stopped) {
        stopped = true;
        controller.PressBurn();  // burning: the button stops
      }
    }
  }
  return stopped || stop_request::Requested();
}

// Ports of a batch that were never burned get a line too.
void RecordUnburned(const Corvane::BurnController& controller, const ConsoleView& view,
                    const std::vector<int>& ports, Corvane::BoardRecords& boards) {
  for (size_t row = 0; row < ports.size(); ++row) {
    const int com = ports[row];
    if (boards.Has(com)) continue;
    const std::wstring text = controller.RowText(static_cast<int>(row));
    if (view.OpenFailed(com)) {
      boards.RecordUnfinished(com, "failed", text, "port");
    } else {
      boards.RecordUnfinished(com, "not-burned", text, "");
    }
  }
}

// What a run of the controller came to.
struct ControllerRun {
  int exitCode = kExitOk;
  double runSeconds = 0;
  // A package or image folder the preparation refused is the station's input, like a bad
  // option: no board was touched, so none gets a record and there is no summary.
  bool prepareRefused = false;
};

// Everything the controller's run needs from the set-up.
struct RunInputs {
  const Corvane::ProgramStart& start;
  const BurnOptions& options;
  FactoryTestCli& factoryTest;
  const std::wstring& root;
  const std::vector<int>& ports;
  Corvane::BoardRecords& boards;
  Corvane::RecordWriter& results;
  Corvane::LedgerIdentitySource* identity;
  ConsoleView::Mode mode;
};

// The controller's run: the button pressed, the run awaited, the factory test, the ports never
// burned recorded.
ControllerRun RunController(const RunInputs& in, Corvane::BurnView& controllerView,
                            FactoryConsoleView& view) {
  ControllerRun run;
  Corvane::BurnController controller(controllerView, in.options.timings);
  in.factoryTest.Attach(controller);
  controller.SetIdentitySource(in.identity);
  const std::wstring packagePath = Zemora::ANSI_to_Unicode(in.options.package);
  controller.SetPrepare([&](bool factoryMode) {
    run.prepareRefused = !PrepareImages(factoryMode, packagePath, in.options.package.empty(),
                                        in.options.fullErase);
    return !run.prepareRefused;
  });
  controller.SetComPorts(in.ports);
  controller.SetContinuous(in.options.continuous, in.options.cycle);
  stop_request::Install();
  if (in.mode != ConsoleView::Mode::Quiet) PrintRunStart(in.options, in.ports, in.root);
  const auto startedAt = std::chrono::steady_clock::now();
  const bool started = PressStart(controller, in.options);
  const bool stopped = AwaitRunEnd(controller, view, started);
  view.StopLive();
  if (in.factoryTest.Enabled() && started && !stopped) {
    in.factoryTest.Run(stdout, in.mode == ConsoleView::Mode::Quiet, &in.results,
                       [&](int com) { return in.boards.Device(com); }, stop_request::Requested);
    if (stop_request::Requested()) run.exitCode = kExitStopped;
  }
  if (run.prepareRefused) {
    Zemora::SetMessageSink(nullptr);
    in.start.Error("nothing burned: the images could not be prepared (see above)");
    return run;
  }
  run.runSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  if (!in.options.continuous) RecordUnburned(controller, view, in.ports, in.boards);
  if (!started) run.exitCode = kExitFailed;
  if (stopped) run.exitCode = kExitStopped;
  return run;
}

// The burn itself: logging, ports, settings, records, identity, view and metrics set up; the
// controller's run; the summary.
int Burn(const Corvane::ProgramStart& start, BurnOptions& options, FactoryTestCli& factoryTest,
         const std::string& packageKeyId) {
  const std::wstring& root = StationRoot();
  // Log records go to the station's Logs folder, as the window's do.
  const std::unique_ptr<Zemora::glog> logging =
      start.LogToFolder("burn_", Zemora::Unicode_to_ANSI(root + L"/Logs"), 30, true);

  Corvane::UseStationPorts(options.portsFile);
  const PortCatalogue catalogue;
  const std::vector<int> ports = RunPorts(options, catalogue);
  if (!ApplySettings(start, options)) return kExitUsage;

  Corvane::RecordWriter results("corvane-burn");
  std::shared_ptr<Corvane::RecordDatabaseSink> recordStore;
  if (!OpenRecords(start, options, root, results, recordStore)) return kExitUsage;
  const std::string station = ReadStationId(StationIniPath());
  Corvane::BoardRecords boards(&results);
  BeginBoardRecords(options, packageKeyId, station, ports, catalogue, boards, factoryTest);
  std::unique_ptr<Corvane::LedgerIdentitySource> identity;
  if (!OpenIdentity(start, options, station, ports, identity)) return kExitUsage;

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const ConsoleView::Mode mode = options.quiet ? ConsoleView::Mode::Quiet
                                 : terminal    ? ConsoleView::Mode::Live
                                               : ConsoleView::Mode::Plain;
  FactoryConsoleView view(
      factoryTest.HandOver(), stdout, mode, terminal && UseColour(), [&](int com) { return boards.Device(com); },
      [&](const Corvane::PortOutcome& outcome) { boards.PortFinished(outcome); },
      [&](const Corvane::PortOutcome& outcome) { boards.PortStopped(outcome); });
  ConnectView(view, boards);
  std::unique_ptr<Corvane::metrics::StationMetrics> metrics;
  if (!StartMetrics(start, options, station, mode, view, identity, metrics)) return kExitUsage;
  Corvane::BurnView& controllerView =
      metrics ? static_cast<Corvane::BurnView&>(*metrics->view) : view;

  const ControllerRun run = RunController(
      {start, options, factoryTest, root, ports, boards, results, identity.get(), mode},
      controllerView, view);
  if (run.prepareRefused) return kExitUsage;
  Zemora::SetMessageSink(nullptr);
  // The store gets a little time for the last records; the rest wait in their file for the next run.
  if (recordStore && !recordStore->Flush(std::chrono::seconds(10))) {
    std::fprintf(stderr,
                 "corvane-burn: records not yet in the line's record store wait in %s and are "
                 "sent by the next run\n",
                 results.CurrentFile().c_str());
  }
  return SummaryExitCode(start, options, ports, boards, factoryTest, run.runSeconds,
                         run.exitCode);
}

// Parses, checks the station, burns and maps the run's outcome to one exit code.
int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  BurnOptions options;
  FactoryTestCli factoryTest;
  bool asked = false;
  if (!ParseCommandLine(start, argc, argv, options, factoryTest, &asked)) return kExitUsage;
  if (asked) return kExitOk;
  Corvane::StationLock stationLock(StationRoot());
  std::string packageKeyId;
  if (!CheckStation(start, options, stationLock, &packageKeyId)) return kExitUsage;
  return Burn(start, options, factoryTest, packageKeyId);
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-burn");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
