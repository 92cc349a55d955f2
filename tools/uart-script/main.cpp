// corvane-uart-script: runs a console script (or a boot-menu download) of the UART engine on one
// serial port. The engine has no clock: this program feeds it the received bytes, writes what it
// answers, and ends the run on the engine's verdict or on its own time-outs.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/serial_line.h"
#include "startup/ProgramStart.h"
#include "uart/PortCatalogue.h"
#include "uart/UartApp.h"
#include "uart/ZemSerialPort.h"
#include "uart_script_options.h"
#include "zemora/code_page.h"
#include "zemora/glog.h"
#include "zemora/sinks.h"

namespace {

using Clock = std::chrono::steady_clock;
using uart_script::Options;

constexpr unsigned kWriteBufferSize = 4096;
constexpr int kProgressStep = 10;  // percent

void PrintError(const std::string& text) {
  std::fprintf(stderr, "corvane-uart-script: %s\n", text.c_str());
}

// Bytes from the port's monitoring thread to the main thread, which alone drives the engine.
class ReceiveQueue {
 public:
  void Push(unsigned char byte) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.push_back(byte);
    }
    ready_.notify_one();
  }
  // Waits until bytes arrive or the deadline passes; returns what has arrived.
  std::deque<unsigned char> Take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !bytes_.empty(); });
    std::deque<unsigned char> taken;
    taken.swap(bytes_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<unsigned char> bytes_;
};

// The port's and the engine's callbacks are plain functions: their context lives here.
ReceiveQueue g_received;
ZemSerialPort* g_port = nullptr;
bool g_showProgress = true;
int g_lastProgress = -1;
std::atomic<bool> g_messageShown{false};
bool g_dialogueMidLine = false;  // the shown dialogue's last line is not ended yet

void OnByte(unsigned int byte) { g_received.Push(static_cast<unsigned char>(byte)); }

void ShowProgress(int sent, int total) {
  if (!g_showProgress || total <= 0) return;
  const int percent = std::min(100, sent * 100 / total);
  if (percent / kProgressStep == g_lastProgress / kProgressStep && percent != 100) return;
  if (percent == g_lastProgress) return;
  g_lastProgress = percent;
  std::fprintf(stderr, "%sxmodem: %3d%% (%d of %d packets)\n", g_dialogueMidLine ? "\n" : "",
               percent, sent, total);
  g_dialogueMidLine = false;
}

void WriteToLine(int, const char* data, int length, int sent, int total) {
  if (g_port == nullptr) return;
  // The port takes at most its buffer per write; longer texts go in pieces, in order.
  for (int done = 0; done < length;) {
    const int piece = std::min<int>(length - done, static_cast<int>(kWriteBufferSize));
    if (!g_port->WriteToPort(data + done, piece)) {
      PrintError("writing to the port failed");
      return;
    }
    done += piece;
  }
  if (total > 0) {
    if (sent == 0 && length > 1) g_lastProgress = -1;  // a new file
    ShowProgress(length > 1 ? sent + 1 : sent, total);
  }
}

// A device path gets a COM number of its own through a private ports file, since the serial
// layer opens ports by number; the file is removed once the port is open.
class PortName {
 public:
  ~PortName() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // The COM number to open, or 0 with *error.
  int Resolve(const std::string& name, std::string* device, std::string* error) {
    PortCatalogue catalogue;
    if (const int com = PortCatalogue::ParseComName(name)) {
      *device = catalogue.DeviceFor(com);
      if (device->empty()) *error = name + " is not a known serial port";
      return device->empty() ? 0 : com;
    }
    *device = name;
    for (const PortEntry& entry : catalogue.List())
      if (entry.device == name) return entry.comNumber;
    int com = 0;
    for (int n = PortCatalogue::kMaxComNumber; n >= 1 && com == 0; --n)
      if (catalogue.DeviceFor(n).empty()) com = n;
    char pattern[] = "/tmp/corvane-uart-script-XXXXXX";
    if (com == 0 || ::mkdtemp(pattern) == nullptr) {
      *error = "no COM number left for " + name;
      return 0;
    }
    dir_ = pattern;
    const std::string file = dir_ + "/ports";
    std::ofstream(file) << "COM" << com << "=" << name << "\n";
    PortCatalogueOptions options = PortCatalogue::DefaultOptions();
    options.portsFile = file;
    PortCatalogue::SetDefaultOptions(options);
    return com;
  }

 private:
  std::string dir_;
};

std::string WhyNotOpened(const std::string& device) {
  switch (serial_line::ProbeDevice(device)) {
    case 0: return "it is in use or not permitted";
    case -1: return "it does not exist or is not a serial line";
    default: return "its settings were refused";
  }
}

// Console text as a terminal would show it: printable bytes and line ends only.
void ShowDialogue(const std::deque<unsigned char>& bytes) {
  std::string text;
  for (unsigned char b : bytes)
    if (b == '\r' || b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7F) || b >= 0x80) text += char(b);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (!text.empty()) g_dialogueMidLine = text.back() != '\n';
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::wstring Wide(const std::optional<std::string>& text) {
  return text ? Zemora::ANSI_to_Unicode(*text) : std::wstring();
}

int Run(const Options& options, const std::list<std::wstring>& lines) {
  std::optional<std::string> size = options.size;
  if (options.file) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(*options.file, ec);
    if (ec || !std::filesystem::is_regular_file(*options.file, ec)) {
      PrintError("cannot read the file " + *options.file);
      return uart_script::kExitUsage;
    }
    if (!size) {
      char text[32];
      std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(bytes));
      size = text;
    }
  }

  PortName name;
  std::string device;
  std::string error;
  const int com = name.Resolve(options.port, &device, &error);
  if (com == 0) {
    PrintError(error);
    return uart_script::kExitPort;
  }
  auto port = std::make_unique<ZemSerialPort>();
  if (!port->OpenSerialPort(RESULT_GET_CALLBACK, reinterpret_cast<void*>(&OnByte),
                            static_cast<unsigned>(com), options.baud, 'N', 8, 1,
                            ZemSerialPort::EV_RXCHAR, kWriteBufferSize) ||
      !port->StartMonitoring()) {
    PrintError("cannot open " + options.port + " (" + device + "): " + WhyNotOpened(device));
    return uart_script::kExitPort;
  }
  g_port = port.get();

  UartApp app(XMODERM_SEND);
  app.ResetBusinessControlVariable();
  app.SetWriteDataCallFunc(&WriteToLine);
  app.SetPort(com);
  const bool menuMode = options.menu.has_value();
  if (menuMode) {
    app.SetXmodermParam(Wide(options.file), Wide(options.menu), Wide(options.prompt),
                        Wide(options.end));
  } else {
    if (options.file) app.SetXmodermOperFile(Wide(options.file));
    // The texts the script's words expand to must be in place before the script is handed in.
    app.SetSubregionOrder(Wide(options.partitions));
    app.SetDddrStartAddr(Wide(options.ddrAddr));
    app.SetFlashItemName(Wide(options.partName));
    app.SetFlashItemStartAddr(Wide(options.flashAddr));
    app.SetFlashItemSize(Wide(size));
    app.SetMultistepProtocolParam(lines);
  }

  const std::string wake = uart_script::WakeText(options);
  if (!wake.empty()) WriteToLine(com, wake.data(), int(wake.size()), 0, 0);

  // A limit of 0 means none; very large ones are kept within the clock's range.
  const auto limit = [](double seconds) {
    constexpr double kCentury = 100.0 * 365 * 24 * 3600;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? std::min(seconds, kCentury) : kCentury));
  };
  const auto started = Clock::now();
  const auto silence = limit(options.timeout);
  const auto endOfRun = started + limit(options.maxTime);
  auto lastByte = started;
  int status = -1;
  std::string reply;
  while (status < 0) {
    const auto deadline = std::min(lastByte + silence, endOfRun);
    const std::deque<unsigned char> bytes = g_received.Take(deadline);
    if (!bytes.empty()) {
      lastByte = Clock::now();
      if (options.showDialogue) ShowDialogue(bytes);
    }
    for (unsigned char byte : bytes) {
      if (menuMode) {
        bool done = false;
        if (app.DownloadFileByXmodermEnd(byte, done) && done) status = uart_script::kExitOk;
        // The pattern-driven download ends only at its end text; a transfer failure that the
        // engine has reported to the operator ends it here.
        if (status < 0 && g_messageShown) status = uart_script::kExitFailed;
      } else {
        bool ok = false;
        if (app.SetSubregionEnd(byte, reply, ok)) status = ok ? uart_script::kExitOk : uart_script::kExitFailed;
      }
      if (status >= 0) break;
    }
    if (status >= 0) break;
    const auto now = Clock::now();
    if (now >= endOfRun) {
      PrintError("the run did not end within " + Seconds(options.maxTime));
      status = uart_script::kExitTimedOut;
    } else if (now - lastByte >= silence) {
      PrintError("the console stayed silent for " + Seconds(options.timeout));
      status = uart_script::kExitTimedOut;
    }
  }
  if (options.showDialogue && g_dialogueMidLine) std::fputc('\n', stderr);

  port->CloseSerivalPort();
  g_port = nullptr;
  port.reset();

  if (status == uart_script::kExitOk) {
    if (!reply.empty()) std::printf("%s\n", reply.c_str());
    if (!options.quiet) std::fprintf(stderr, "corvane-uart-script: %s succeeded\n",
                                     menuMode ? "the download" : "the script");
  } else if (status == uart_script::kExitFailed) {
    PrintError(menuMode ? "the download failed" : "the script failed");
  }
  return status;
}

// The script's steps, checked against the options; false after the messages naming what is wrong.
bool LoadScript(const Options& options, std::list<std::wstring>* lines) {
  std::string error;
  auto read = uart_script::ReadScriptFile(options.script, &error);
  if (!read) {
    // One message per line, each one naming the script line it is about.
    for (std::size_t start = 0; start <= error.size();) {
      const std::size_t end = std::min(error.find('\n', start), error.size());
      PrintError(error.substr(start, end - start));
      start = end + 1;
    }
    return false;
  }
  *lines = std::move(*read);
  const auto missing = uart_script::MissingTexts(*lines, options);
  for (const auto& text : missing) PrintError("the script's " + text);
  return missing.empty();
}

// Loads the script, sets up logging and the messages, and runs; the run's exit code.
int RunProgram(const Corvane::ProgramStart& start, const Options& options) {
  std::list<std::wstring> lines;
  if (!options.menu && !LoadScript(options, &lines)) return uart_script::kExitUsage;

  std::unique_ptr<Zemora::glog> logging;
  if (!start.LogToOptionalFolder("uart-script", options.logDir, options.verbose, &logging)) {
    return uart_script::kExitUsage;
  }
  Zemora::SetMessageSink([](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon) {
    g_messageShown = true;
    std::fprintf(stderr, "[%s] %s\n", Zemora::Unicode_to_UTF8(title).c_str(),
                 Zemora::Unicode_to_UTF8(text).c_str());
  });
  if (options.verbose)
    Zemora::SetTraceSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  g_showProgress = !options.quiet;

  // Every run ends with a message and an exit status, whatever a library throws.
  int status = uart_script::kExitFailed;
  try {
    status = Run(options, lines);
  } catch (const std::exception& e) {
    PrintError(std::string("the run failed: ") + e.what());
  }
  Zemora::SetMessageSink({});
  Zemora::SetTraceSink({});
  return status;
}

}  // namespace

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  std::string error;
  const auto options =
      uart_script::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) PrintError(error + " (see --help)");
  return start.ExitCode(options.has_value(), options && options->help, options && options->version,
                        uart_script::UsageText().c_str(), [&] { return RunProgram(start, *options); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-uart-script");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
