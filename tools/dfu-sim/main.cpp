// dfu-sim: a stand-in for the external DFU utility, so that the DFU burn engine can be run and
// tested without a device. It accepts the utility's command lines (-l, -p, -a, -D, -U, -Z, -s, -R,
// -e, -d, -S), keeps each simulated device in a state folder named by DFU_SIM_STATE, prints the
// listing, progress and status texts the engine parses, and fails on demand.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_state.h"
#include "startup/CommandLine.h"

namespace {

using dfu_sim::AltSetting;
using dfu_sim::Device;
using dfu_sim::Faults;
using dfu_sim::Stage;

// Exit codes of the utility (sysexits).
constexpr int kExitOk = 0;
// Exit codes follow sysexits: usage error, missing input file, output file that cannot be created,
// and input/output failure.
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitCantCreate = 73;
constexpr int kExitIo = 74;

// Transfer size shown in the opening lines and also the step of the progress bar; kBarWidth is the
// number of characters between its brackets.
constexpr size_t kTransferSize = 4096;
constexpr int kBarWidth = 25;

// Loops until every byte is written, since write may take only part. It stops silently on an error
// or a zero-byte write.
void Write(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
void Out(const std::string& text) { Write(STDOUT_FILENO, text); }
// Prints the message on standard error with an "Error: " prefix and returns the code, so callers
// can write return Fail(...).
int Fail(int code, const std::string& text) {
  Write(STDERR_FILENO, "Error: " + text + "\n");
  return code;
}
// The message of a wrong command line; false.
bool WrongUsage(const std::string& text) {
  // Only the message matters here; the code Fail returns is dropped.
  Fail(kExitUsage, text);
  return false;
}

// Zero and negative delays skip the sleep.
void SleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char kDescription[] =
    "A stand-in for the DFU utility that drives simulated devices kept in the folder named by\n"
    "the environment variable DFU_SIM_STATE.";

// Text appended to --help: the --sim-add keys and the fault settings Simulate acts on.
const char kNotes[] =
    "Simulator administration:\n"
    "  dfu-util --sim-add PATH [KEY=VALUE...]   create or change a device; keys: vid, pid, ver,\n"
    "      devnum, serial, stage (rom|boot1|boot2), partitioned (0|1),\n"
    "      partitions (name[@alt][:size],...)\n\n"
    "Faults (file DFU_SIM_STATE/faults with KEY=VALUE lines, or variables DFU_SIM_<KEY>):\n"
    "  FAIL_CALLS=n[,m]   the n-th invocation fails    CORRUPT_UPLOAD=1  read-backs are corrupted\n"
    "  SILENT_MS=n        silent n ms after starting   SPAM_BYTES=n      print n bytes of chatter\n"
    "  HANG=1             hang until killed            EXIT_CODE=n       exit with n after the work\n"
    "  BLOCK_DELAY_MS=n   pause between progress updates\n"
    "  CORRUPT_UPLOAD_CALLS=n[,m]  only the read-backs of those invocations are corrupted\n";

// Parsed command line. Optional fields stay empty when their option was not given, which lets
// Matches and Simulate tell "any" from a given value.
struct Options {
  bool list = false;
  std::optional<std::string> path;
  std::optional<std::string> vidPid;
  std::optional<std::string> serial;
  std::optional<std::string> alt;
  std::optional<std::string> download;
  std::optional<std::string> upload;
  std::optional<unsigned long long> uploadSize;
  unsigned long long address = 0;
  std::optional<unsigned long long> addressLength;
  bool massErase = false;
  bool reset = false;
  std::vector<std::string> simAdd;  // --sim-add PATH KEY=VALUE...
};

// Base 0 accepts 0x hexadecimal, leading-0 octal and decimal. A leading minus is refused because
// strtoull would wrap it, and any trailing character fails the parse.
bool ParseNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// "-s ADDR[:LEN][:mass-erase][:force][:leave]"
bool ParseDfuseAddress(const std::string& text, Options* options, std::string* error) {
  // Splits on colons. The first field must be the address; later fields are modifiers or a length.
  // For example, "0x8000:0x400:leave" gives address 0x8000, length 0x400 and a reset.
  size_t start = 0;
  bool first = true;
  // The <= test lets a trailing colon yield one last empty field, which is accepted like force.
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const std::string part =
        text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    unsigned long long number = 0;
    if (first) {
      if (!ParseNumber(part, &number)) {
        *error = "invalid dfuse address \"" + part + "\"";
        return false;
      }
      options->address = number;
    } else if (part == "mass-erase") {
      options->massErase = true;
    } else if (part == "leave") {
      options->reset = true;
    } else if (part == "force" || part.empty()) {
    } else if (ParseNumber(part, &number)) {
      options->addressLength = number;
    } else {
      *error = "invalid dfuse modifier \"" + part + "\"";
      return false;
    }
    first = false;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return true;
}

// One listing line per alternate setting, in the utility's format; the 512-byte buffer truncates
// longer values.
std::string ListingLine(const Device& device, const AltSetting& setting) {
  char line[512];
  std::snprintf(line, sizeof line,
                "Found DFU: [%s:%s] ver=%s, devnum=%d, cfg=1, intf=0, path=\"%s\", alt=%d, "
                "name=\"%s\", serial=\"%s\"\n",
                device.vid.c_str(), device.pid.c_str(), device.ver.c_str(), device.devnum,
                device.path.c_str(), setting.alt, setting.name.c_str(), device.serial.c_str());
  return line;
}

// Each filter given on the command line must match exactly. Filters not given accept every device,
// so with none all devices match.
bool Matches(const Device& device, const Options& options) {
  if (options.path && device.path != *options.path) return false;
  if (options.vidPid && *options.vidPid != device.vid + ":" + device.pid) return false;
  if (options.serial && *options.serial != device.serial) return false;
  return true;
}

// Prints one line per kTransferSize step and ends the intermediate lines with \r, so a terminal
// overwrites them. For example, 10000 bytes print 0, 4096, 8192 and 10000 bytes at 0%, 40%, 81%
// and 100%, with 0, 10, 20 and 25 bars. An empty transfer prints a single 100% line.
void Progress(const char* label, size_t total, long delayMs) {
  std::string text;
  size_t done = 0;
  for (;;) {
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    const int bars = percent * kBarWidth / 100;
    char line[128];
    std::snprintf(line, sizeof line, "%s\t[%s%s] %3d%% %12zu bytes", label,
                  std::string(static_cast<size_t>(bars), '=').c_str(),
                  std::string(static_cast<size_t>(kBarWidth - bars), ' ').c_str(), percent, done);
    Out(std::string(line) + (done >= total ? "\n" : "\r"));
    if (done >= total) break;
    SleepMs(delayMs);
    // The last step is clamped to total, so the final line shows the exact size.
    done = std::min(total, done + kTransferSize);
  }
}

// Reads the file byte for byte; false when it cannot be opened or reading fails.
bool ReadWholeFile(const std::string& file, std::string* data) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteWholeFile(const std::string& file, const std::string& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Success means every byte reached the stream and the flush succeeded.
  return static_cast<bool>(out.flush());
}

void OpeningLines(const Device& device, const AltSetting& setting) {
  Out("Opening DFU capable USB device...\n");
  Out("Device ID " + device.vid + ":" + device.pid + "\n");
  Out("Claiming USB DFU Interface...\n");
  Out("Setting Alternate Setting #" + std::to_string(setting.alt) + " ...\n");
  Out("Determining device status: state = dfuIDLE, status = 0\n");
  Out("Device returned transfer size " + std::to_string(kTransferSize) + "\n");
}

int Download(Device& device, const AltSetting& setting, const Options& options,
             const Faults& faults) {
  // The whole image is read first, so a missing file fails before any device output.
  std::string data;
  if (!ReadWholeFile(*options.download, &data)) {
    return Fail(kExitNoInput, "Cannot open file " + *options.download + " for reading");
  }
  const std::filesystem::path flash = device.FlashFile(setting.name);
  std::string contents;
  // Only a download at a nonzero offset keeps the existing flash contents; at offset 0 the flash
  // file ends up holding exactly the image.
  if (options.address > 0) ReadWholeFile(flash.string(), &contents);
  const unsigned long long end = options.address + data.size();
  // A setting size of 0 means no limit. Otherwise the image must end within it: 0x800 bytes at
  // 0x7C00 in a 0x8000-byte setting end at 0x8400 and fail.
  if (setting.size > 0 && end > setting.size) {
    return Fail(kExitIo, "image of " + std::to_string(data.size()) + " bytes at offset " +
                             std::to_string(options.address) + " does not fit alternate setting \"" +
                             setting.name + "\" (" + std::to_string(setting.size) + " bytes)");
  }
  OpeningLines(device, setting);
  Out("Copying data from PC to DFU device\n");
  Progress("Download", data.size(), faults.blockDelayMs);
  // A gap between the old end of the file and the offset is filled with 0xFF, as erased flash
  // reads, before the image is put in place.
  if (contents.size() < end) contents.resize(end, '\xff');
  contents.replace(options.address, data.size(), data);
  if (!WriteWholeFile(flash.string(), contents)) {
    return Fail(kExitIo, "device flash could not be written (" + flash.string() + ")");
  }
  // What the loader stages accept moves the chip on.
  if (device.stage == Stage::Rom) {
    // These stage changes live in the in-memory Device; Simulate saves it after the transfer.
    device.stage = Stage::Boot1;
  } else if (device.stage == Stage::Boot1) {
    device.stage = Stage::Boot2;
  } else if (setting.alt == 0) {
    // Once the chip is past both loader stages, a download to alternate setting 0 marks the device
    // partitioned and the stage stays.
    device.partitioned = true;
  }
  Out("Download done.\n");
  Out("state(2) = dfuIDLE, status(0) = No error condition is present\n");
  Out("Done!\n");
  return kExitOk;
}

int Upload(const Device& device, const AltSetting& setting, const Options& options,
           const Faults& faults) {
  std::string contents;
  // A missing flash file leaves contents empty, so everything reads as erased.
  ReadWholeFile(device.FlashFile(setting.name).string(), &contents);
  // The default length is what the file holds past the offset, and 0 when the offset is at or
  // beyond its end; a 0x1000-byte file read at 0x800 gives 0x800. A length from -s overrides it,
  // and -Z overrides both.
  unsigned long long length = contents.size() > options.address
                                  ? contents.size() - options.address
                                  : 0;
  if (options.addressLength) length = *options.addressLength;
  if (options.uploadSize) length = *options.uploadSize;
  if (setting.size > 0 && options.address + length > setting.size) {
    return Fail(kExitIo, "cannot read " + std::to_string(length) + " bytes at offset " +
                             std::to_string(options.address) + " from alternate setting \"" +
                             setting.name + "\" (" + std::to_string(setting.size) + " bytes)");
  }
  // Flash that was never written reads as erased.
  std::string data(length, '\xff');
  // Only the part of the request that the file covers is copied; the rest stays 0xFF.
  if (options.address < contents.size()) {
    const size_t available =
        std::min<size_t>(length, contents.size() - static_cast<size_t>(options.address));
    data.replace(0, available, contents, static_cast<size_t>(options.address), available);
  }
  // The injected corruption flips bits of the middle byte, so a read-back compare fails while the
  // size stays right.
  if (faults.corruptUpload && !data.empty()) data[data.size() / 2] ^= 0x5a;
  // The output file is opened before any device text, so a path that cannot be created fails
  // without the opening lines.
  std::ofstream out(*options.upload, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(kExitCantCreate, "Cannot open file " + *options.upload + " for writing");
  OpeningLines(device, setting);
  Out("Copying data from DFU device to PC\n");
  Progress("Upload", data.size(), faults.blockDelayMs);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) return Fail(kExitIo, "Cannot write file " + *options.upload);
  Out("Upload done.\n");
  return kExitOk;
}

// Deletes the flash files of every alternate setting except 0. Removal errors are ignored, and the
// stage is left unchanged.
int MassErase(Device& device) {
  Out("Opening DFU capable USB device...\n");
  Out("Performing mass erase, this can take a moment\n");
  std::error_code ec;
  for (const AltSetting& setting : device.AltSettings()) {
    if (setting.alt != 0) std::filesystem::remove(device.FlashFile(setting.name), ec);
  }
  Out("Mass erase done.\nDone!\n");
  return kExitOk;
}

int SimAdd(const std::filesystem::path& state, const std::vector<std::string>& words) {
  // The path becomes a folder name under the state folder, so it must be one plain component.
  const std::string& path = words.front();
  if (path.empty() || path.find('/') != std::string::npos || path == "." || path == "..") {
    return Fail(kExitUsage, "invalid device path \"" + path + "\"");
  }
  std::string error;
  const std::filesystem::path dir = state / path;
  std::optional<Device> device = dfu_sim::LoadDevice(dir, &error);
  // A device that does not load yet is created with serial SIM-<path> and devnum 2 plus the number
  // of devices already stored. An existing device keeps its values, and only the given keys
  // change.
  if (!device) {
    device.emplace();
    device->dir = dir;
    device->path = path;
    device->serial = "SIM-" + path;
    device->devnum = 2 + static_cast<int>(dfu_sim::LoadDevices(state).size());
  }
  // KEY=VALUE words are applied in order, so a later duplicate key overrides an earlier one. The
  // first bad word stops the run before anything is saved.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& setting = words[i];
    const size_t eq = setting.find('=');
    if (eq == std::string::npos) return Fail(kExitUsage, "expected KEY=VALUE, got " + setting);
    if (!dfu_sim::ApplySetting(&*device, setting.substr(0, eq), setting.substr(eq + 1), &error)) {
      return Fail(kExitUsage, error);
    }
  }
  if (!device->Save(&error)) return Fail(kExitIo, error);
  return kExitOk;
}

// The simulator's state folder; empty after a message when DFU_SIM_STATE names none.
std::string StateFolder() {
  // An unset or empty variable counts as no folder.
  const char* state = std::getenv("DFU_SIM_STATE");
  if (state != nullptr && *state != '\0') return state;
  WrongUsage("DFU_SIM_STATE does not name the simulator's state folder");
  return {};
}

// The utility's options, bound to `options`.
void DeclareOptions(CLI::App& app, Options& options) {
  using Corvane::AddOption;
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("-V,--version", std::string(), "print the version and exit");
  app.add_flag_callback("-v,--verbose", [] {}, "accepted and ignored");
  app.add_flag("-l,--list", options.list,
               "list the DFU devices (with -p: also print the device's status)");
  app.add_option("-p,--path", options.path, "use the device at this USB path")
      ->type_name("BUS-PORT");
  app.add_option("-d,--device", options.vidPid, "use a device with this vendor and product id")
      ->type_name("VID:PID");
  app.add_option("-S,--serial", options.serial, "use the device with this serial number")
      ->type_name("SERIAL");
  app.add_option("-a,--alt", options.alt, "alternate setting, by number or name (default 0)")
      ->type_name("ALT");
  app.add_option("-D,--download", options.download, "write FILE to the device")->type_name("FILE");
  app.add_option("-U,--upload", options.upload, "read from the device into FILE")
      ->type_name("FILE");
  AddOption(
      app, "-Z,--upload-size",
      [&options](const std::string& text) {
        unsigned long long size = 0;
        // An empty returned string means success; any other text is the option's error message.
        if (!ParseNumber(text, &size)) return "needs a number of bytes";
        options.uploadSize = size;
        return "";
      },
      "number of bytes to read")
      ->type_name("BYTES");
  AddOption(
      app, "-s,--dfuse-address",
      [&options](const std::string& text) {
        std::string error;
        // ParseDfuseAddress writes straight into options, so fields parsed before an error stay
        // set even though the option then fails.
        return ParseDfuseAddress(text, &options, &error) ? std::string()
                                                         : "needs ADDR[:LEN][:MODIFIER...]: " + error;
      },
      "offset inside the setting, read length, erase all, reset")
      ->type_name("ADDR[:LEN][:mass-erase][:force][:leave]");
  app.add_flag("-R,--reset", options.reset, "reset the device when done");
  // -R and -e set the same flag, so both lead to the reset at the end of Simulate.
  app.add_flag("-e,--detach", options.reset, "reset the device");
  app.add_option("--sim-add", options.simAdd, "create or change a simulated device (see below)")
      ->type_name("PATH [KEY=VALUE...]");
}

// Parses the command line; kExitOk with *run set when there is work, kExitOk after the help or
// the version, kExitUsage after a message.
int ParseCommandLine(int argc, char** argv, Options& options, bool* run) {
  Corvane::CommandLine line("dfu-util", {"[options]"}, kDescription, kNotes);
  DeclareOptions(line.Options(), options);
  std::string error;
  if (!line.Parse(argc, argv, &error)) return Fail(kExitUsage, error + " (see --help)");
  if (line.HelpAsked()) Out(line.Help());
  // The version text is fixed and matches the banner Simulate prints.
  if (line.VersionAsked()) Out("dfu-sim 1.0\n");
  *run = !line.HelpAsked() && !line.VersionAsked();
  return kExitOk;
}

// One run of the utility on the simulated devices; its exit code.
int Simulate(const Options& options) {
  const std::string stateFolder = StateFolder();
  if (stateFolder.empty()) return kExitUsage;
  const std::filesystem::path state(stateFolder);
  std::string error;

  // Each run counts itself in the state folder; that number decides which runs the FAIL_CALLS and
  // CORRUPT_UPLOAD_CALLS faults hit.
  const long call = dfu_sim::CountCall(state);
  Faults faults = dfu_sim::LoadFaults(state);
  // Corruption is on when it was set outright or when this call's number is listed.
  for (long corrupted : faults.corruptUploadCalls) faults.corruptUpload |= corrupted == call;
  Out("dfu-sim 1.0 (DFU utility simulator)\n\n");
  // After the banner the faults act in a fixed order: hang, silence, chatter, then the injected
  // failure. A failing call therefore still shows the delay and chatter first.
  if (faults.hang) {
    // pause returns only after a signal handler runs, so the loop keeps the process hung until it
    // is killed.
    for (;;) pause();
  }
  SleepMs(faults.silentMs);
  if (faults.spamBytes > 0) {
    const std::string line = "dfu-sim: chatter to fill the pipe, as a verbose utility would do\n";
    std::string block;
    while (block.size() < 65536) block += line;
    long left = faults.spamBytes;
    while (left > 0) {
      const size_t n = std::min<size_t>(block.size(), static_cast<size_t>(left));
      Out(block.substr(0, n));
      left -= static_cast<long>(n);
    }
  }
  // An injected failure ends the run before any device is loaded or touched.
  for (long failing : faults.failCalls) {
    if (failing == call) return Fail(kExitIo, "injected failure on call " + std::to_string(call));
  }

  int result = kExitOk;
  std::vector<Device> devices;
  // Devices that do not match -p, -d and -S are dropped before listing or selection.
  for (Device& device : dfu_sim::LoadDevices(state)) {
    if (Matches(device, options)) devices.push_back(std::move(device));
  }

  if (options.list) {
    for (const Device& device : devices) {
      for (const AltSetting& setting : device.AltSettings()) Out(ListingLine(device, setting));
    }
    // The status line is added only when -p narrowed the listing to exactly one device.
    if (options.path && devices.size() == 1) Out(std::string(devices[0].StatusText()) + "\n");
  } else {
    // Any one of download, upload, mass erase or reset is enough work. With only a reset nothing
    // is transferred, but the device still returns to the ROM stage and is saved.
    if (!options.download && !options.upload && !options.massErase && !options.reset) {
      return Fail(kExitUsage, "You need to specify one of -D or -U (see --help)");
    }
    if (options.download && options.upload) {
      return Fail(kExitUsage, "-D and -U cannot be used together");
    }
    if (devices.empty()) return Fail(kExitIo, "No DFU capable USB device available");
    if (devices.size() > 1) {
      return Fail(kExitIo,
                  "More than one DFU capable USB device found! Try `--list' and specify the "
                  "path with -p or disconnect all but one device");
    }
    Device& device = devices[0];
    const std::vector<AltSetting> settings = device.AltSettings();
    // -a matches either a setting's name or its number, and when several match the last one wins.
    // setting points into settings, which lives until the end of this branch.
    const std::string wanted = options.alt.value_or("0");
    const AltSetting* setting = nullptr;
    for (const AltSetting& s : settings) {
      if (wanted == s.name || wanted == std::to_string(s.alt)) setting = &s;
    }
    if (setting == nullptr) {
      return Fail(kExitIo, "Cannot find alternate setting " + wanted + " on device " + device.path);
    }
    if (options.download) {
      // Download, upload and mass erase are tried in that order, so only the first requested one
      // runs.
      result = Download(device, *setting, options, faults);
    } else if (options.upload) {
      result = Upload(device, *setting, options, faults);
    } else if (options.massErase) {
      result = MassErase(device);
    }
    // The reset happens only after a successful operation and puts the device back in the ROM
    // stage. The device is saved either way, so stage changes made by Download persist.
    if (result == kExitOk && options.reset) {
      Out("Resetting USB to switch back to runtime mode\n");
      device.stage = Stage::Rom;
    }
    if (!device.Save(&error)) return Fail(kExitIo, error);
  }
  // A configured EXIT_CODE replaces the result of both listing and transfers, success or failure,
  // but not the early returns above.
  if (faults.exitCode >= 0) return static_cast<int>(faults.exitCode);
  return result;
}

int RunMain(int argc, char** argv) {
  Options options;
  bool run = false;
  const int parsed = ParseCommandLine(argc, argv, options, &run);
  if (!run) return parsed;
  // With --sim-add the run only creates or changes a device; no other option is acted on and no
  // call is counted.
  if (options.simAdd.empty()) return Simulate(options);
  const std::string state = StateFolder();
  return state.empty() ? kExitUsage : SimAdd(state, options.simAdd);
}

}  // namespace

int main(int argc, char** argv) {
  // The utility's callers read its exit code: a fault of the stand-in must not look like one of
  // the chip's.
  try {
    return RunMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dfu-sim: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "dfu-sim: internal error\n");
  }
  // 70 lies outside the exit codes the simulated utility returns.
  return 70;
}
