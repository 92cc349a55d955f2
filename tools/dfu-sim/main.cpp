// dfu-sim: a stand-in for the external DFU utility, so that the DFU burn engine can be run and
// tested without a device. It accepts the utility's command lines (-l, -p, -a, -D, -U, -Z, -s, -R,
// -e, -d, -S), keeps each simulated device in a state folder named by DFU_SIM_STATE, prints the
// listing, progress and status texts the engine parses, and fails on demand.
#include <getopt.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_state.h"

namespace {

using dfu_sim::AltSetting;
using dfu_sim::Device;
using dfu_sim::Faults;
using dfu_sim::Stage;

// Exit codes of the utility (sysexits).
constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitCantCreate = 73;
constexpr int kExitIo = 74;

constexpr size_t kTransferSize = 4096;
constexpr int kBarWidth = 25;

void Write(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
void Out(const std::string& text) { Write(STDOUT_FILENO, text); }
int Fail(int code, const std::string& text) {
  Write(STDERR_FILENO, "Error: " + text + "\n");
  return code;
}
// The message of a wrong command line; false.
bool WrongUsage(const std::string& text) {
  Fail(kExitUsage, text);
  return false;
}

void SleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char kUsage[] =
    "Usage: dfu-util [options]\n"
    "A stand-in for the DFU utility that drives simulated devices kept in the folder named by\n"
    "the environment variable DFU_SIM_STATE.\n\n"
    "  -h --help                  print this help and exit\n"
    "  -V --version               print the version and exit\n"
    "  -l --list                  list the DFU devices (with -p: also print the device's status)\n"
    "  -p --path BUS-PORT         use the device at this USB path\n"
    "  -d --device VID:PID        use a device with this vendor and product id\n"
    "  -S --serial SERIAL         use the device with this serial number\n"
    "  -a --alt ALT               alternate setting, by number or name (default 0)\n"
    "  -D --download FILE         write FILE to the device\n"
    "  -U --upload FILE           read from the device into FILE\n"
    "  -Z --upload-size BYTES     number of bytes to read\n"
    "  -s --dfuse-address ADDR[:LEN][:mass-erase][:force][:leave]\n"
    "                             offset inside the setting, read length, erase all, reset\n"
    "  -R --reset                 reset the device when done\n"
    "  -e --detach                reset the device\n\n"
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
  bool help = false;
  bool version = false;
};

bool ParseNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// "-s ADDR[:LEN][:mass-erase][:force][:leave]"
bool ParseDfuseAddress(const std::string& text, Options* options, std::string* error) {
  size_t start = 0;
  bool first = true;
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

std::string ListingLine(const Device& device, const AltSetting& setting) {
  char line[512];
  std::snprintf(line, sizeof line,
                "Found DFU: [%s:%s] ver=%s, devnum=%d, cfg=1, intf=0, path=\"%s\", alt=%d, "
                "name=\"%s\", serial=\"%s\"\n",
                device.vid.c_str(), device.pid.c_str(), device.ver.c_str(), device.devnum,
                device.path.c_str(), setting.alt, setting.name.c_str(), device.serial.c_str());
  return line;
}

bool Matches(const Device& device, const Options& options) {
  if (options.path && device.path != *options.path) return false;
  if (options.vidPid && *options.vidPid != device.vid + ":" + device.pid) return false;
  if (options.serial && *options.serial != device.serial) return false;
  return true;
}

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
    done = std::min(total, done + kTransferSize);
  }
}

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
  std::string data;
  if (!ReadWholeFile(*options.download, &data)) {
    return Fail(kExitNoInput, "Cannot open file " + *options.download + " for reading");
  }
  const std::filesystem::path flash = device.FlashFile(setting.name);
  std::string contents;
  if (options.address > 0) ReadWholeFile(flash.string(), &contents);
  const unsigned long long end = options.address + data.size();
  if (setting.size > 0 && end > setting.size) {
    return Fail(kExitIo, "image of " + std::to_string(data.size()) + " bytes at offset " +
                             std::to_string(options.address) + " does not fit alternate setting \"" +
                             setting.name + "\" (" + std::to_string(setting.size) + " bytes)");
  }
  OpeningLines(device, setting);
  Out("Copying data from PC to DFU device\n");
  Progress("Download", data.size(), faults.blockDelayMs);
  if (contents.size() < end) contents.resize(end, '\xff');
  contents.replace(options.address, data.size(), data);
  if (!WriteWholeFile(flash.string(), contents)) {
    return Fail(kExitIo, "device flash could not be written (" + flash.string() + ")");
  }
  // What the loader stages accept moves the chip on.
  if (device.stage == Stage::Rom) {
    device.stage = Stage::Boot1;
  } else if (device.stage == Stage::Boot1) {
    device.stage = Stage::Boot2;
  } else if (setting.alt == 0) {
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
  ReadWholeFile(device.FlashFile(setting.name).string(), &contents);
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
  if (options.address < contents.size()) {
    const size_t available =
        std::min<size_t>(length, contents.size() - static_cast<size_t>(options.address));
    data.replace(0, available, contents, static_cast<size_t>(options.address), available);
  }
  if (faults.corruptUpload && !data.empty()) data[data.size() / 2] ^= 0x5a;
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

int SimAdd(const std::filesystem::path& state, int argc, char** argv) {
  if (argc < 3) return Fail(kExitUsage, "--sim-add needs a device path");
  const std::string path = argv[2];
  if (path.empty() || path.find('/') != std::string::npos || path == "." || path == "..") {
    return Fail(kExitUsage, "invalid device path \"" + path + "\"");
  }
  std::string error;
  const std::filesystem::path dir = state / path;
  std::optional<Device> device = dfu_sim::LoadDevice(dir, &error);
  if (!device) {
    device.emplace();
    device->dir = dir;
    device->path = path;
    device->serial = "SIM-" + path;
    device->devnum = 2 + static_cast<int>(dfu_sim::LoadDevices(state).size());
  }
  for (int i = 3; i < argc; ++i) {
    const std::string setting = argv[i];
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
  const char* state = std::getenv("DFU_SIM_STATE");
  if (state != nullptr && *state != '\0') return state;
  WrongUsage("DFU_SIM_STATE does not name the simulator's state folder");
  return {};
}

// The utility's options; false after a message when they are wrong.
bool ParseCommandLine(int argc, char** argv, Options* parsed) {
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"verbose", no_argument, nullptr, 'v'},
      {"list", no_argument, nullptr, 'l'},
      {"path", required_argument, nullptr, 'p'},
      {"device", required_argument, nullptr, 'd'},
      {"serial", required_argument, nullptr, 'S'},
      {"alt", required_argument, nullptr, 'a'},
      {"download", required_argument, nullptr, 'D'},
      {"upload", required_argument, nullptr, 'U'},
      {"upload-size", required_argument, nullptr, 'Z'},
      {"dfuse-address", required_argument, nullptr, 's'},
      {"reset", no_argument, nullptr, 'R'},
      {"detach", no_argument, nullptr, 'e'},
      {nullptr, 0, nullptr, 0},
  };
  Options& options = *parsed;
  std::string error;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "hVvlp:d:S:a:D:U:Z:s:Re", kLong, nullptr)) != -1) {
    switch (c) {
      case 'h':
        options.help = true;
        return true;
      case 'V':
        options.version = true;
        return true;
      case 'v':
        break;
      case 'l':
        options.list = true;
        break;
      case 'p':
        options.path = optarg;
        break;
      case 'd':
        options.vidPid = optarg;
        break;
      case 'S':
        options.serial = optarg;
        break;
      case 'a':
        options.alt = optarg;
        break;
      case 'D':
        options.download = optarg;
        break;
      case 'U':
        options.upload = optarg;
        break;
      case 'Z': {
        unsigned long long size = 0;
        if (!ParseNumber(optarg, &size)) return WrongUsage("invalid upload size");
        options.uploadSize = size;
        break;
      }
      case 's':
        if (!ParseDfuseAddress(optarg, &options, &error)) return WrongUsage(error);
        break;
      case 'R':
      case 'e':
        options.reset = true;
        break;
      default:
        return WrongUsage(std::string("unknown or incomplete option ") +
                          (optind > 0 && optind <= argc ? argv[optind - 1] : "") + " (see --help)");
    }
  }
  if (optind < argc) return WrongUsage(std::string("unexpected argument ") + argv[optind]);
  return true;
}

// One run of the utility on the simulated devices; its exit code.
int Simulate(const Options& options) {
  const std::string stateFolder = StateFolder();
  if (stateFolder.empty()) return kExitUsage;
  const std::filesystem::path state(stateFolder);
  std::string error;

  const long call = dfu_sim::CountCall(state);
  Faults faults = dfu_sim::LoadFaults(state);
  for (long corrupted : faults.corruptUploadCalls) faults.corruptUpload |= corrupted == call;
  Out("dfu-sim 1.0 (DFU utility simulator)\n\n");
  if (faults.hang) {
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
  for (long failing : faults.failCalls) {
    if (failing == call) return Fail(kExitIo, "injected failure on call " + std::to_string(call));
  }

  int result = kExitOk;
  std::vector<Device> devices;
  for (Device& device : dfu_sim::LoadDevices(state)) {
    if (Matches(device, options)) devices.push_back(std::move(device));
  }

  if (options.list) {
    for (const Device& device : devices) {
      for (const AltSetting& setting : device.AltSettings()) Out(ListingLine(device, setting));
    }
    if (options.path && devices.size() == 1) Out(std::string(devices[0].StatusText()) + "\n");
  } else {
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
    const std::string wanted = options.alt.value_or("0");
    const AltSetting* setting = nullptr;
    for (const AltSetting& s : settings) {
      if (wanted == s.name || wanted == std::to_string(s.alt)) setting = &s;
    }
    if (setting == nullptr) {
      return Fail(kExitIo, "Cannot find alternate setting " + wanted + " on device " + device.path);
    }
    if (options.download) {
      result = Download(device, *setting, options, faults);
    } else if (options.upload) {
      result = Upload(device, *setting, options, faults);
    } else if (options.massErase) {
      result = MassErase(device);
    }
    if (result == kExitOk && options.reset) {
      Out("Resetting USB to switch back to runtime mode\n");
      device.stage = Stage::Rom;
    }
    if (!device.Save(&error)) return Fail(kExitIo, error);
  }
  if (faults.exitCode >= 0) return static_cast<int>(faults.exitCode);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = kExitOk;
  if (argc >= 2 && std::strcmp(argv[1], "--sim-add") == 0) {
    const std::string state = StateFolder();
    code = state.empty() ? kExitUsage : SimAdd(state.c_str(), argc, argv);
  } else if (!ParseCommandLine(argc, argv, &options)) {
    code = kExitUsage;
  } else if (options.help) {
    Out(kUsage);
  } else if (options.version) {
    Out("dfu-sim 1.0\n");
  } else {
    code = Simulate(options);
  }
  return code;
}
