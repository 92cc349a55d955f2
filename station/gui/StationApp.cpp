/*
 * Runs the station process from the command line to its exit status. The station's own options are
 * parsed before Qt starts, so help and version need no display. The remaining arguments go to
 * QApplication, and any that Qt also leaves are a usage error. After that the language is chosen,
 * paths are made absolute, the single-instance guard is claimed and the working folder is changed.
 * Logging and settings are then set up, and the window is shown until the event loop ends. A
 * screenshot run replaces the loop's exit code with its own.
 */
#include "StationApp.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QStatusBar>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "ScreenshotRun.h"
#include "SingleInstance.h"
#include "StationLanguage.h"
#include "StationOptions.h"
#include "StationWindow.h"
#include "UiMessageSink.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "startup/ProgramStart.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/glog.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// Paths given on the command line keep meaning what they meant before the station changes its
// working directory to its base folder.
std::string Absolute(const std::string& path) {
  std::error_code ignored;
  // The error_code overload yields an empty path on failure, so a failed call returns empty text.
  // Empty input is returned unchanged.
  return path.empty() ? path : std::filesystem::absolute(path, ignored).lexically_normal().string();
}

}  // namespace

std::wstring BuildVersionText() {
  wchar_t text[64];
  // swprintf takes the buffer's length in wide characters, not in bytes, hence the division.
  std::swprintf(text, sizeof text / sizeof text[0], L"V%d.%d.%d", CORVANE_VERSION_MAJOR,
                CORVANE_VERSION_MINOR, CORVANE_VERSION_PATCH);
  return text;
}

std::string GetLogFolder() {
  std::wstring folder = StationRoot() + L"/Logs";
  if (!Zemora::path::exists(folder)) Zemora::path::CreateDir(folder);
  return Zemora::ws2sEx(folder);
}

int RunStation(int argc, char** argv) {
  const Corvane::ProgramStart start("CorvaneBurnTool");
  std::string error;
  StationOptions options;
  std::vector<std::string> rest;
  StationCommandLine line;
  start.AddRootOption(line);
  DeclareStationOptions(line.Options(), options);
  if (!line.ParseKnown(std::vector<std::string>(argv + 1, argv + argc), &rest, &error)) {
    start.UsageError(error);
    return kExitUsage;
  }
  // Answered without a display.
  if (line.HelpAsked()) {
    std::fputs(line.Help().c_str(), stdout);
    return kExitOk;
  }
  if (line.VersionAsked()) {
    std::printf("CorvaneBurnTool %s\n", Zemora::Unicode_to_UTF8(BuildVersionText()).c_str());
    return kExitOk;
  }

  // Qt sees only what the station did not take.
  std::vector<char*> qtArgs = {argv[0]};
  for (std::string& arg : rest) qtArgs.push_back(arg.data());
  qtArgs.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgs.size()) - 1;
  QApplication app(qtArgc, qtArgs.data());
  // QApplication removes the arguments it understands and lowers qtArgc, so anything left after
  // argv[0] belongs to nobody.
  if (qtArgc > 1) {
    start.UsageError(std::string("unknown argument ") + qtArgs[1]);
    return kExitUsage;
  }
  LanguageSwitch languages;
  const auto chosen = ParseStationLanguage(QString::fromStdString(options.language));
  // An empty or unknown language option falls back to the system locale.
  languages.Apply(chosen ? *chosen : LanguageOfLocale(QLocale::system()));
  if (!start.CheckStationFolder()) return kExitUsage;
  const std::wstring& root = StationRoot();
  // This must happen before the chdir below, while relative paths still mean the caller's folder.
  options.portsFile = Absolute(options.portsFile);
  options.package = Absolute(options.package);
  options.screenshot = Absolute(options.screenshot);

  SingleInstance instance(SingleInstance::DefaultDir());
  if (!instance.Claim()) {
    // Empty error text means another instance holds the lock. With error text, a socket file that
    // still exists is also taken as a running station. Only otherwise does the station go on
    // without the guard.
    if (instance.ErrorText().isEmpty() || QFileInfo::exists(instance.SocketPath())) {
      QMessageBox box(QMessageBox::NoIcon, StationCaption(),
                      QCoreApplication::translate("CTarvikDebugToolDlg", "存在已运行的窗口!"),
                      QMessageBox::Ok);
      box.setWindowModality(Qt::ApplicationModal);
      box.exec();
      // The answer is not checked: this process exits with 0 either way.
      instance.AskFirstToRaise();
      return kExitOk;
    }
    // The lock file cannot be used at all (no such folder, no rights): run without the guard.
    start.Error("no single-instance guard: " + instance.ErrorText().toStdString());
  }

  // The station works in its base folder, as it always has ("flash_all.bin" is found there).
  if (chdir(Zemora::path::to_native(root).c_str()) != 0) {
    start.Error("cannot enter the station folder " + Zemora::Unicode_to_UTF8(root));
  }

  const std::unique_ptr<Zemora::glog> logging =
      start.LogToFolder("Zemora-TarvikDebug-", GetLogFolder(), 7, false);
  RegisterCommControl();
  Corvane::UseStationPorts(options.portsFile);

  StationSettings& settings = GetStationSettings();
  settings.m_strVersion = BuildVersionText();
  // A negative value means the option was not given. A given value also clears the setting's
  // bad-value mark.
  if (options.openStaggerMs >= 0) {
    settings.m_iOpenStaggerMs = options.openStaggerMs;
    settings.m_badValues.erase(L"OPEN_STAGGER_MS");
  }
  Zemora::OutputDebugPrintf("version: %ls \n", settings.m_strVersion.c_str());

  int exitCode = kExitOk;
  {
    StationWindowOptions windowOptions;
    windowOptions.timings = options.timings;
    // The continuous mode's intervals: the station's, but for those given on the command line.
    windowOptions.continuous = Corvane::StationContinuousSettings(settings);
    Corvane::ContinuousSettings& cycle = windowOptions.continuous;
    if (options.requestIntervalGiven) cycle.requestInterval = options.requestInterval;
    if (options.removalIntervalGiven) cycle.removalInterval = options.removalInterval;
    if (options.presenceGapGiven) cycle.presenceGap = options.presenceGap;
    CTarvikDebugToolDlg window(windowOptions);
    window.SetLanguageSwitch(&languages);
    window.ContinuousBox()->setChecked(options.continuous);
    if (!options.package.empty()) {
      window.SetPackagePath(Zemora::ANSI_to_Unicode(options.package));
    }
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window,
                     &CTarvikDebugToolDlg::RaiseWindow);
    std::unique_ptr<ScreenshotRun> screenshot;
    if (!options.screenshot.empty()) {
      // Nobody watches: messages go to the terminal instead of waiting for an answer.
      window.MessageSink().SetTerminalOnly(true);
      screenshot = std::make_unique<ScreenshotRun>(
          window, QString::fromStdString(options.screenshot), options.screenshotLimit,
          options.screenshotStopped);
      screenshot->Start();
    }
    // An installed station keeps its files in the operator's data folder: say where.
    if (StationRootOriginOf() == StationRootOrigin::UserData) {
      window.statusBar()->showMessage(
          QStringLiteral("站点文件夹：%1").arg(QString::fromStdWString(StationRoot())));
    }
    window.show();
    exitCode = app.exec();
    // A screenshot run reports its own result instead of the event loop's.
    if (screenshot) exitCode = screenshot->ExitCode();
  }
  Zemora::SetStructuredMessageSink(nullptr);
  return exitCode;
}
