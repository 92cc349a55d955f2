// corvane-burn: the station's burn without a window. Drives the same burn controller as the
// window: prepares the images, burns every board on the station's serial ports at once, shows
// one line per port, appends one JSON line per board to a results file and ends with a summary.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "board_results.h"
#include "burn_options.h"
#include "console_view.h"
#include "factory_test_run.h"
#include "core/BurnController.h"
#include "core/StationLock.h"
#include "core/StationTexts.h"
#include "package/AuditLog.h"
#include "package/ImagePackage.h"
#include "package/PackageSignature.h"
#include "package/SettingsLock.h"
#include "package/StationIdentity.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "package_digest.h"
#include "results_log.h"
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

// What must hold before a port or a file is touched: the station's folder and its lock, the
// locked settings, readable inputs, a trusted package. A refusal is a message and false.
bool CheckStation(const Corvane::ProgramStart& start, const BurnOptions& options,
                  Corvane::StationLock& stationLock, std::string* packageKeyId) {
  if (!start.CheckStationFolder()) return false;
  const std::wstring root = StationRoot();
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
  // A station with trusted keys burns only packages signed by one of them; the preparation
  // checks the bytes it unpacks again.
  if (const std::wstring trustedKeys = GetStationSettings().m_strTrustedKeys;
      !trustedKeys.empty() && !options.factory) {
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
  }
  return true;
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
                    const std::vector<int>& ports, Boards& boards, FactoryTestCli& factoryTest,
                    double runSeconds, int exitCode) {
  bool allPassed = true;
  if (options.continuous) {
    const std::map<int, BoardTally> tallies = boards.Tallies();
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

// The burn itself: logging, ports, settings, results file, the controller's run, the summary.
int Burn(const Corvane::ProgramStart& start, BurnOptions& options, FactoryTestCli& factoryTest,
         const std::string& packageKeyId) {
  const std::wstring root = StationRoot();
  std::string error;
  // Log records go to the station's Logs folder, as the window's do.
  const std::unique_ptr<Zemora::glog> logging =
      start.LogToFolder("burn_", Zemora::Unicode_to_ANSI(root + L"/Logs"), 30, true);

  Corvane::UseStationPorts(options.portsFile);
  const PortCatalogue catalogue;
  // A continuous run also serves the configured sockets that are empty now: their devices come
  // with their boards.
  std::vector<int> ports = !options.allPorts    ? options.ports
                           : options.continuous ? catalogue.KnownComNumbers()
                                                : catalogue.ComNumbers();

  if (!ApplySettings(start, options)) return kExitUsage;

  ResultsLog results;
  if (!options.results.empty() && !results.Open(options.results, &error)) {
    start.Error("cannot open the results file: " + error);
    return kExitUsage;
  }
  const std::string packageMd5 = options.package.empty() ? std::string() : FileMd5(options.package);
  const std::string station = ReadStationId(StationIniPath());
  Boards boards(options, packageMd5, &results);
  boards.SetStation(station);
  boards.SetPackageKeyId(packageKeyId);
  const std::string settingsDigest = SettingsDigest(StationIniPath());
  boards.SetSettingsDigest(settingsDigest);
  factoryTest.SetSettingsDigest(settingsDigest);
  factoryTest.SetRecordSource(station, options.package, packageMd5);
  std::map<int, std::string> devices;
  for (int com : ports) devices[com] = catalogue.DeviceFor(com);
  boards.SetDevices(devices);

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const ConsoleView::Mode mode = options.quiet ? ConsoleView::Mode::Quiet
                                 : terminal    ? ConsoleView::Mode::Live
                                               : ConsoleView::Mode::Plain;
  FactoryConsoleView view(
      factoryTest.HandOver(), stdout, mode, terminal && UseColour(), [&](int com) { return boards.Device(com); },
      [&](const Corvane::PortOutcome& outcome) {
        if (options.continuous) {
          boards.RecordBurnEnded(outcome);
        } else {
          boards.Record(outcome);
        }
      },
      [&](const Corvane::PortOutcome& outcome) {
        if (!options.continuous) boards.Record(outcome, true);
      });
  boards.SetView(&view);
  // The continuous mode records a board when its burn ends, and its removal once it left.
  view.SetOnBoardRecorded([&](const Corvane::BoardRecord& record) { boards.RecordBoard(record); });
  // Messages of the preparation reach the terminal; a board's own come through the view.
  Zemora::SetMessageSink([&view](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
    view.Message(0, text);
  });

  int exitCode = kExitOk;
  double runSeconds = 0;
  // A package or image folder the preparation refused is the station's input, like a bad option:
  // no board was touched, so none gets a record.
  bool prepareRefused = false;
  {
    Corvane::BurnController controller(view, options.timings);
    factoryTest.Attach(controller);
    const std::wstring packagePath = Zemora::ANSI_to_Unicode(options.package);
    controller.SetPrepare([&](bool factoryMode) {
      prepareRefused =
          !PrepareImages(factoryMode, packagePath, options.package.empty(), options.fullErase);
      return !prepareRefused;
    });
    controller.SetComPorts(ports);
    controller.SetContinuous(options.continuous, options.cycle);
    stop_request::Install();
    // Ctrl-C while the ports open (the button press below runs them) ends the opens at once.
    std::atomic<bool> pressDone{false};
    std::thread stopWatch([&] {
      while (!pressDone.load()) {
        if (stop_request::WaitFor(std::chrono::milliseconds(100))) {
          controller.RequestStop();
          return;
        }
      }
    });

    if (mode != ConsoleView::Mode::Quiet) {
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
    const auto startedAt = std::chrono::steady_clock::now();
    const bool started = options.factory ? controller.PressFactory() : controller.PressBurn();
    pressDone.store(true);
    stopWatch.join();
    bool stopped = false;
    if (started) {
      while (!view.WaitRunEnded(std::chrono::milliseconds(100))) {
        if (stop_request::Requested() && !stopped) {
          stopped = true;
          controller.PressBurn();  // burning: the button stops
        }
      }
    }
    stopped = stopped || stop_request::Requested();
    view.StopLive();
    if (factoryTest.Enabled() && started && !stopped) {
      factoryTest.Run(stdout, mode == ConsoleView::Mode::Quiet, &results,
                      [&](int com) { return boards.Device(com); }, stop_request::Requested);
      if (stop_request::Requested()) exitCode = kExitStopped;
    }

    if (prepareRefused) {
      Zemora::SetMessageSink(nullptr);
      start.Error("nothing burned: the images could not be prepared (see above)");
      return kExitUsage;
    }
    runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    // Ports that were never burned get a line too (in a batch).
    for (size_t row = 0; row < ports.size() && !options.continuous; ++row) {
      const int com = ports[row];
      if (boards.Has(com)) continue;
      const std::wstring text = controller.RowText(static_cast<int>(row));
      if (text == Corvane::kTextOpenFailed) {
        boards.RecordUnfinished(com, "failed", text, "port");
      } else {
        boards.RecordUnfinished(com, "not-burned", text, "");
      }
    }
    if (!started) exitCode = kExitFailed;
    if (stopped) exitCode = kExitStopped;
  }
  Zemora::SetMessageSink(nullptr);
  return SummaryExitCode(start, options, ports, boards, factoryTest, runSeconds, exitCode);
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
