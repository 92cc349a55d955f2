#pragma once
// Simulated DFU devices kept in a state folder, one subfolder per device path:
//   <state>/<path>/device.conf   key=value lines (see Device)
//   <state>/<path>/flash/<name>.bin   contents of each alternate setting
//   <state>/faults               key=value fault switches (see Faults)
//   <state>/calls                number of invocations so far
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dfu_sim {

// One alternate setting (a flash partition or a loader target). size 0 means unlimited.
struct AltSetting {
  std::string name;
  int alt = 0;
  uint64_t size = 0;
};

// Boot stages of the chip: the ROM loader takes boot stage 1, stage 1 takes stage 2, stage 2
// takes the partition table and then exposes the partitions.
enum class Stage { Rom, Boot1, Boot2 };

struct Device {
  std::filesystem::path dir;
  std::string path;  // USB path, e.g. "1-1"
  std::string vid = "ffff";
  std::string pid = "df00";
  std::string ver = "0100";
  int devnum = 2;
  std::string serial;
  Stage stage = Stage::Rom;
  bool partitioned = false;
  // Partition table that the device exposes once a table has been downloaded at stage 2:
  // "name[@alt][:size],..." (alternate numbers count up from 1 unless given).
  std::string partitions = "kernel,rootfs,app,wifibt";

  // Alternate settings that the device offers in its current stage, ascending.
  std::vector<AltSetting> AltSettings() const;
  const char* StatusText() const;
  std::filesystem::path FlashFile(const std::string& name) const;
  bool Save(std::string* error) const;
};

// Parses "name[@alt][:size],..."; false with a message on a malformed entry.
bool ParsePartitions(const std::string& text, std::vector<AltSetting>* out, std::string* error);

std::optional<Device> LoadDevice(const std::filesystem::path& dir, std::string* error);
// Every device of the state folder, sorted by path.
std::vector<Device> LoadDevices(const std::filesystem::path& state);
// Applies key=value settings to a device (used by --sim-add).
bool ApplySetting(Device* device, const std::string& key, const std::string& value,
                  std::string* error);

// Fault switches: the state folder's "faults" file, overridden by DFU_SIM_<KEY> variables.
struct Faults {
  std::vector<long> failCalls;  // FAIL_CALLS=2,3: those invocations fail
  bool corruptUpload = false;   // CORRUPT_UPLOAD=1: read-backs come back with a flipped byte
  std::vector<long> corruptUploadCalls;  // CORRUPT_UPLOAD_CALLS=4,5: only those invocations' do
  long silentMs = 0;            // SILENT_MS=n: silent for n ms after the banner
  long spamBytes = 0;           // SPAM_BYTES=n: n bytes of chatter before the work
  bool hang = false;            // HANG=1: print the banner, then wait until killed
  long exitCode = -1;           // EXIT_CODE=n: end with n after doing the work
  long blockDelayMs = 0;        // BLOCK_DELAY_MS=n: pause between progress updates
};
Faults LoadFaults(const std::filesystem::path& state);

// Counts this invocation in <state>/calls and returns its number (1 for the first).
long CountCall(const std::filesystem::path& state);

}  // namespace dfu_sim
