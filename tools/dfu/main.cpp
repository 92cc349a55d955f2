// corvane-dfu: a command-line host for the USB DFU burn engine. Runs one operation of an
// operation script on one device, prints the engine's status texts and progress figures as they
// come, and stops the operation on Ctrl-C.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "dfu_options.h"
#include "ledger/IdentityLedger.h"
#include "ledger/LedgerLocation.h"
#include "ledger_full_burn.h"
#include "package/StationIdentity.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "startup/ProgramStart.h"
#include "stop_signals.h"
#include "usb/DfuUsbApp.h"
#include "zemora/code_page.h"
#include "zemora/glog.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {

using dfu_cli::Command;
using dfu_cli::Options;

// Writes straight to stderr without taking StatusView's lock, so an open progress line is not
// ended first.
void PrintError(const std::string& text) { std::fprintf(stderr, "corvane-dfu: %s\n", text.c_str()); }

// Status texts and progress figures on standard error. On a terminal the progress figure is
// rewritten in place; elsewhere a figure is printed each time it passes a tenth.
class StatusView {
 public:
  // One view for the whole process. The engine's status callback, the stop callback on the signal
  // watcher thread and the message sink all write through it, and m_lock orders their lines.
  static StatusView& Instance() {
    static StatusView view;
    return view;
  }

  // Called once by RunProgram before Run. The terminal test is made on stderr because every
  // status, progress and note line goes there.
  void Configure(bool showProgress) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_showProgress = showProgress;
    m_terminal = isatty(STDERR_FILENO) != 0;
  }

  // Resets the tenth counters, so the first figure after a status line is printed again even if it
  // is a low one.
  void Status(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    EndProgressLine();
    std::fprintf(stderr, "%s\n", text.c_str());
    m_lastTenth = -1;
    m_lastPercent = 0;
  }

  // text: the progress label followed by a figure such as "  36%".
  void Progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_showProgress) return;
    if (m_terminal) {
      std::fprintf(stderr, "\r%s", text.c_str());
      std::fflush(stderr);
      m_progressOpen = true;
      return;
    }
    // Off a terminal a figure is printed only when its tenth rises. For figures 5, 12, 19, 25 the
    // tenths are 0, 1, 1, 2, so 19 is skipped. A later 3 after 100 counts as below the last
    // figure, which resets m_lastTenth and prints tenth 0 again.
    const int percent = Percent(text);
    // A figure below the last one starts the next transfer of the step list.
    if (percent < m_lastPercent) m_lastTenth = -1;
    m_lastPercent = percent;
    const int tenth = percent / 10;
    if (tenth <= m_lastTenth) return;
    m_lastTenth = tenth;
    std::fprintf(stderr, "%s\n", text.c_str());
  }

  // A line of the program's own, e.g. about a stop.
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    EndProgressLine();
    std::fprintf(stderr, "corvane-dfu: %s\n", text.c_str());
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(m_lock);
    EndProgressLine();
  }

 private:
  // Reads the digits right before the last '%': "Writing  36%" gives 36. No '%', or a '%' with no
  // digit before it, gives 0.
  static int Percent(const std::string& text) {
    const size_t percent = text.rfind('%');
    if (percent == std::string::npos) return 0;
    size_t start = percent;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    return start == percent ? 0 : std::atoi(text.substr(start, percent - start).c_str());
  }

  // Callers already hold m_lock.
  void EndProgressLine() {
    if (m_progressOpen) std::fputc('\n', stderr);
    m_progressOpen = false;
  }

  std::mutex m_lock;
  bool m_showProgress = true;
  bool m_terminal = false;
  // True while a terminal progress line was written with '\r' and no newline yet.
  bool m_progressOpen = false;
  // -1 so that a first figure of 0% (tenth 0) is still printed.
  int m_lastTenth = -1;
  int m_lastPercent = 0;
};

// The engine's status callback: isProgress chooses between the rewritable progress figure and a
// plain status line.
void OnStatus(const std::string& text, bool isProgress) {
  if (isProgress) {
    StatusView::Instance().Progress(text);
  } else {
    StatusView::Instance().Status(text);
  }
}

std::wstring Wide(const std::string& text) { return Zemora::ANSI_to_Unicode(text); }
std::string Narrow(const std::wstring& text) { return Zemora::Unicode_to_ANSI(text); }

// The device paths "dfu-util -l" lists, each once.
std::vector<std::wstring> ListDevices(DfuUsbApp& app) {
  // Drops repeated paths with a linear scan and keeps the order in which they were first listed.
  std::vector<std::wstring> paths;
  app.GetDeviceInfo(L"dfu-util.exe -l", L"path=\"", paths);
  std::vector<std::wstring> unique;
  for (const std::wstring& path : paths) {
    bool seen = false;
    for (const std::wstring& known : unique) seen = seen || known == path;
    if (!seen) unique.push_back(path);
  }
  return unique;
}

// Indexes the table by the enum's integer value. This relies on DFU_STATUS counting 0 to 4 in the
// table's order, and any other value gives "unknown".
const char* StateName(DfuUsbApp::DFU_STATUS status) {
  static const char* const kNames[] = {"none", "found", "boot1", "boot2", "burned"};
  const int index = static_cast<int>(status);
  return index >= 0 && index <= 4 ? kNames[index] : "unknown";
}

// A folder of its own for the identity byte file of write-wifimac and write-btsn.
class TempFolder {
 public:
  // mkdtemp rewrites the XXXXXX in place and creates the folder. When it fails, m_path stays
  // empty, and callers test path().empty() for that.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-dfu-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  // Removes the folder and the identity file in it; errors are ignored because nothing can be done
  // about them at this point.
  ~TempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Writes the 6 bytes of 12 upper-case digits to a file; false when it cannot.
bool WriteIdentityFile(const std::filesystem::path& file, const std::string& digits) {
  // Each pair of hex digits becomes one byte: "0A1B2C3D4E5F" gives the six bytes 0x0A 0x1B 0x2C
  // 0x3D 0x4E 0x5F. A trailing odd digit would be dropped, and NormalizeIdentity is what
  // guarantees exactly 12 digits.
  std::string bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The result is the stream state after the flush, so a failed open or write shows up here as
  // false.
  return static_cast<bool>(out.flush());
}

// The station's identity ledger, opened with a session, for full-burn --ledger.
struct LedgerRun {
  std::unique_ptr<Corvane::IdentityLedger> ledger;
};

// Opens the ledger and starts this run's session; reports what earlier runs of this station left
// reserved and what is now void. False after a message: then nothing is burned.
bool OpenLedger(const Options& options, LedgerRun* run) {
  // An empty --ledger value goes to LedgerLocation as "", which picks the station's own ledger.
  const std::string location = Corvane::LedgerLocation(*options.ledger);
  Corvane::LedgerError error;
  run->ledger = Corvane::OpenIdentityLedger(location, {}, &error);
  Corvane::SessionStart started;
  if (run->ledger) {
    Corvane::SessionOptions session;
    session.station = ReadStationId(StationPathW(kStationIniName));
    // A session is started only when the open succeeded; otherwise error still holds the open
    // failure.
    error = run->ledger->StartSession(session, &started);
  }
  if (error) {
    PrintError(error.message + "; nothing is burned");
    run->ledger.reset();
    return false;
  }
  // Values that an earlier stopped run of this station left reserved are voided when the session
  // starts, and each one is reported.
  for (const auto& v : started.voided) {
    StatusView::Instance().Note("ledger: " + v.pool + " " + v.value +
                                " was left reserved by a run that stopped; now void");
  }
  return true;
}

// full-burn with the next values of the pools wifimac and btsn: burned in the ledger only when
// both read back as written.
int RunLedgerFullBurn(DfuUsbApp& app, Corvane::IdentityLedger& ledger, const Options& options,
                      const std::wstring& device) {
  Corvane::ClaimRequest request;
  // Only the script's file name is recorded with the claim, not its folder.
  request.package = std::filesystem::path(options.script).filename().string();
  Corvane::Claim claim;
  if (Corvane::LedgerError error =
          ledger.Reserve({Corvane::kWifiMacPool, Corvane::kBluetoothPool}, request, &claim)) {
    PrintError(error.message + "; nothing is burned");
    return dfu_cli::kExitFailed;
  }
  dfu_cli::FullBurnOutcome outcome;
  outcome.wifimac = claim.ValueOf(Corvane::kWifiMacPool);
  outcome.btsn = claim.ValueOf(Corvane::kBluetoothPool);
  StatusView::Instance().Note("ledger: wifimac " + outcome.wifimac + ", btsn " + outcome.btsn);
  app.SetWifimacAndBtsn(Wide(outcome.wifimac), Wide(outcome.btsn));
  outcome.burned = app.FullDfuUsbTypeStartBurning();
  // Asked after the burn returns. On failure it decides between Release, where the values go back
  // to the pools, and Void.
  outcome.identityMayBeSent = app.IdentityMayHaveBeenSent();
  if (outcome.burned) {
    std::wstring value;
    if (app.ReadWifimac(value)) outcome.readWifimac = Narrow(value);
    value.clear();
    // btsn is read back only if wifimac was read, so a failed wifimac read leaves both empty and
    // the verdict names wifimac.
    if (outcome.readWifimac && app.ReadBtsn(value)) outcome.readBtsn = Narrow(value);
  }
  std::string reason;
  Corvane::LedgerError error;
  // Stays failed on Release and Void even when the ledger call succeeds; only Burned recorded
  // without error gives kExitOk.
  int status = dfu_cli::kExitFailed;
  switch (dfu_cli::JudgeFullBurn(outcome, &reason)) {
    case dfu_cli::LedgerVerdict::Burned:
      error = ledger.MarkBurned(claim.id, {"corvane-dfu " + Narrow(device), "ok"});
      if (!error) status = dfu_cli::kExitOk;
      break;
    case dfu_cli::LedgerVerdict::Release:
      error = ledger.Release(claim.id);
      if (!error) StatusView::Instance().Note("ledger: the values were not sent; back to the pools");
      break;
    case dfu_cli::LedgerVerdict::Void:
      error = ledger.VoidClaim(claim.id, reason + " (device " + Narrow(device) + ")");
      if (!error) StatusView::Instance().Note("ledger: " + reason + "; both values are void");
      break;
  }
  if (error) PrintError(error.message);
  return status;
}

int RunCommand(DfuUsbApp& app, const Options& options, const std::wstring& device,
               Corvane::IdentityLedger* ledger) {
  switch (options.command) {
    case Command::List:
      // Run lists devices itself and never sends List here.
      return dfu_cli::kExitFailed;  // handled before a device is chosen
    case Command::Status: {
      // The stored status is reset first; if it is still NONE after the query, the device was not
      // seen and the command fails.
      app.SetDevStatus(DfuUsbApp::DFU_STATUS_NONE);
      const DfuUsbApp::DFU_STATUS status = app.GetDevStatus(device);
      std::printf("%s %s\n", Narrow(device).c_str(), StateName(status));
      return status == DfuUsbApp::DFU_STATUS_NONE ? dfu_cli::kExitFailed : dfu_cli::kExitOk;
    }
    case Command::Burn:
      return app.DfuUsbTypeStartBurning() ? dfu_cli::kExitOk : dfu_cli::kExitFailed;
    case Command::FullBurn:
      if (ledger != nullptr) return RunLedgerFullBurn(app, *ledger, options, device);
      app.SetWifimacAndBtsn(Wide(options.wifimac), Wide(options.btsn));
      return app.FullDfuUsbTypeStartBurning() ? dfu_cli::kExitOk : dfu_cli::kExitFailed;
    case Command::Erase:
      return app.EraseFlash() ? dfu_cli::kExitOk : dfu_cli::kExitFailed;
    case Command::WriteWifimac:
    case Command::WriteBtsn: {
      const bool wifimac = options.command == Command::WriteWifimac;
      // The folder lives only for this block, so the identity file (for example "1-1_Wifimac.dat")
      // is removed once the engine's write returns.
      TempFolder folder;
      const std::filesystem::path file =
          folder.path() / (Narrow(device) + (wifimac ? "_Wifimac.dat" : "_Btsn.dat"));
      // An empty folder path is checked first: without it, file would be a bare name relative to
      // the current folder.
      if (folder.path().empty() || !WriteIdentityFile(file, options.identity)) {
        PrintError("cannot write the identity file " + file.string());
        return dfu_cli::kExitFailed;
      }
      std::wstring itemFile = Zemora::path::from_native(file.string());
      const bool written = wifimac ? app.BurningWifimac(itemFile) : app.BurningBtsn(itemFile);
      return written ? dfu_cli::kExitOk : dfu_cli::kExitFailed;
    }
    case Command::ReadWifimac:
    case Command::ReadBtsn: {
      std::wstring value;
      const bool read = options.command == Command::ReadWifimac ? app.ReadWifimac(value)
                                                                : app.ReadBtsn(value);
      if (!read) return dfu_cli::kExitFailed;
      std::printf("%s\n", Narrow(value).c_str());
      return dfu_cli::kExitOk;
    }
    case Command::Dump:
      return app.ReadFlashDump(Wide(options.address), Wide(options.length),
                               Zemora::path::from_native(options.out))
                 ? dfu_cli::kExitOk
                 : dfu_cli::kExitFailed;
  }
  return dfu_cli::kExitFailed;
}

// Order matters: open the ledger, set up the engine, change into the script's folder, then install
// the stop watcher and pick the device.
int Run(const Options& options) {
  // Before the change of folder below, so that a relative --ledger path is the operator's.
  LedgerRun ledger;
  if (options.ledger && !OpenLedger(options, &ledger)) return dfu_cli::kExitFailed;
  DfuUsbApp app;
  app.SetOperStatusCallbackFunc(&OnStatus);
  if (!options.script.empty()) app.SetIniFile(Zemora::path::from_native(options.script));
  app.SetReplaceWord(options.items);

  // Relative paths inside the script (a partition table beside it) are taken from its folder.
  if (!options.script.empty()) {
    // Made absolute before the change of folder, so a relative CORVANE_ROOT still names the same
    // place afterwards.
    if (const char* root = std::getenv("CORVANE_ROOT"); root != nullptr && *root != '\0') {
      setenv("CORVANE_ROOT", std::filesystem::absolute(root).c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::path(options.script).parent_path(), ec);
    if (ec) {
      PrintError("cannot enter the script's folder: " + ec.message());
      return dfu_cli::kExitUsage;
    }
  }

  // The watcher repeats the callback every repeatMs after a stop, so this flag keeps the note to
  // one line while Close and ExitProcess are repeated.
  bool stopNoted = false;  // touched by the watcher thread only
  dfu_cli::StopSignals stop([&app, &stopNoted] {
    if (!stopNoted) {
      StatusView::Instance().Note("stopping (a second Ctrl-C ends the program at once)");
      stopNoted = true;
    }
    app.Close();
    app.ExitProcess();
  });
  int status = dfu_cli::kExitFailed;
  if (options.command == Command::List) {
    const std::vector<std::wstring> devices = ListDevices(app);
    for (const std::wstring& device : devices) std::printf("%s\n", Narrow(device).c_str());
    std::fflush(stdout);
    if (devices.empty()) PrintError("no DFU device found");
    status = devices.empty() ? dfu_cli::kExitFailed : dfu_cli::kExitOk;
  } else {
    std::wstring device;
    // A --device value is used as given; otherwise exactly one listed device is needed. With no
    // device found, device stays empty and status stays failed. The "no device" message is skipped
    // after a stop, because the stop is reported below.
    if (options.device) {
      device = Wide(*options.device);
    } else {
      const std::vector<std::wstring> devices = ListDevices(app);
      if (devices.size() == 1) {
        device = devices[0];
        StatusView::Instance().Note("device " + Narrow(device));
      } else if (devices.empty()) {
        if (!stop.Stopped()) PrintError("no DFU device found");
      } else {
        std::string list;
        for (const std::wstring& d : devices) list += (list.empty() ? "" : ", ") + Narrow(d);
        PrintError("more than one DFU device (" + list + "): choose one with --device");
        return dfu_cli::kExitUsage;
      }
    }
    std::string error;
    // A listed path reaches the engine's command lines just like --device, so it gets the same
    // check.
    if (!device.empty() && !dfu_cli::CheckDevicePath(Narrow(device), &error)) {
      PrintError("refused the listed device: " + error);
      device.clear();
    }
    if (!device.empty()) {
      app.SetCurrentOperDevPathNum(device);
      status = RunCommand(app, options, device, ledger.ledger.get());
      std::fflush(stdout);
    }
  }
  StatusView::Instance().Finish();
  if (ledger.ledger) {
    if (Corvane::LedgerError error = ledger.ledger->EndSession()) PrintError(error.message);
  }
  // Any result other than success after a stop becomes exit code 130, whatever the command
  // returned.
  if (status != dfu_cli::kExitOk && stop.Stopped()) {
    StatusView::Instance().Note(options.commandName + " stopped");
    return dfu_cli::kExitStopped;
  }
  // These commands print their result on stdout, so success adds no "done" line.
  const bool quietOnSuccess = options.command == Command::List ||
                              options.command == Command::Status ||
                              options.command == Command::ReadWifimac ||
                              options.command == Command::ReadBtsn;
  if (status == dfu_cli::kExitOk && !quietOnSuccess) {
    StatusView::Instance().Note(options.commandName + " done");
  } else if (status == dfu_cli::kExitFailed && options.command != Command::List) {
    PrintError(options.commandName + " failed");
  }
  return status;
}

// Sets up logging and the status lines, and runs; the run's exit code.
int RunProgram(const Corvane::ProgramStart& start, const Options& options) {
  std::unique_ptr<Zemora::glog> logging;
  // A log folder that cannot be used is a usage error (2), and nothing runs.
  if (!start.LogToOptionalFolder("corvane-dfu", options.logDir, options.verbose, &logging)) {
    return dfu_cli::kExitUsage;
  }
  // Engine messages meant for a message box become note lines such as "[title] text".
  Zemora::SetMessageSink([](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon) {
    StatusView::Instance().Note("[" + Narrow(title) + "] " + Narrow(text));
  });
  if (options.verbose) {
    Zemora::SetTraceSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  }
  StatusView::Instance().Configure(!options.quiet);

  const int status = Run(options);
  // The sinks are cleared before returning, so their lambdas are not called after the run.
  Zemora::SetMessageSink({});
  Zemora::SetTraceSink({});
  return status;
}

}  // namespace

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  std::string error;
  // argv + 1 skips the program name. The run lambda dereferences options, so it must only run when
  // parsing succeeded.
  const auto options = dfu_cli::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) PrintError(error + " (see --help)");
  return start.ExitCode(options.has_value(), options && options->help, options && options->version,
                        dfu_cli::UsageText().c_str(), [&] { return RunProgram(start, *options); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-dfu");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
