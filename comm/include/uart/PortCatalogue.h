#pragma once
// Which serial device serves which COM number. The system names its serial ports "COMn"; on this
// platform a port is a device path, and the catalogue maps one to the other:
//   1. explicit lines of a ports file, "COMn=DEVICE" (blank lines and '#' comments ignored): the
//      file named by the options and the one named by the environment variable CORVANE_PORTS_FILE
//      (simulated boards, tests);
//   2. explicit keys "COMn=DEVICE" in a section (default [SERIALPORTS]) of the station's settings
//      file, for stable names such as /dev/serial/by-path/... that pin a hub position to a number;
//   3. USB and ACM serial devices found under /sys/class/tty (ttyUSB*, ttyACM*).
// An earlier source wins a COM number; a device already named explicitly is not discovered again.
// Names that are not "COM" followed by a number from 1 to 256 are skipped.
//
// Discovered devices keep a number that depends only on their own name: ttyUSBk asks for COM(k+1)
// and ttyACMk for COM(k+33); only when that number is taken by another entry does the device get
// the lowest free number instead. So plugging in a second adapter never renumbers the first.
#include <string>
#include <vector>

#include "zemora/export.h"

// Where an entry came from.
enum class PortSource { PortsFile, Settings, Discovered };

struct ZEM_EXPORT PortEntry {
  int comNumber = 0;
  std::string device;
  PortSource source = PortSource::Discovered;
};

struct ZEM_EXPORT PortCatalogueOptions {
  // Ports file with "COMn=DEVICE" lines; empty: none.
  std::string portsFile;
  // Also read the ports file named by CORVANE_PORTS_FILE (after portsFile).
  bool useEnvironment = true;
  // INI file whose section holds "COMn=DEVICE" keys; empty: none.
  std::wstring settingsFile;
  std::wstring settingsSection = L"SERIALPORTS";
  // Look for USB/ACM devices; the environment variable CORVANE_PORTS_DISCOVERY=0 also turns it off.
  bool discover = true;
  // Roots of the discovery, replaceable for tests.
  std::string sysClassTty = "/sys/class/tty";
  std::string devDir = "/dev";
};

class ZEM_EXPORT PortCatalogue {
 public:
  static constexpr int kMaxComNumber = 256;

  // Uses the process-wide options (SetDefaultOptions).
  PortCatalogue();
  explicit PortCatalogue(PortCatalogueOptions options);

  // Every port whose device exists now, scanned afresh on each call: ports-file entries in file
  // order, settings entries by COM number, then discovered devices by COM number.
  std::vector<PortEntry> List() const;
  // COM numbers of List(), in the same order.
  std::vector<int> ComNumbers() const;
  // As ComNumbers, but with the configured ports whose device is absent right now: sockets whose
  // device comes and goes with the board in them.
  std::vector<int> KnownComNumbers() const;
  // Device configured or discovered for the COM number (even when an explicit device is absent
  // right now, so that opening it fails with the system's reason); "" when unknown.
  std::string DeviceFor(int comNumber) const;
  // "COMn" (any case) resolves through DeviceFor; any other text is taken as a device path.
  std::string Resolve(const std::string& portName) const;

  const PortCatalogueOptions& Options() const { return options_; }

  // Process-wide options used by default-constructed catalogues (the station sets its settings
  // file at start-up). Thread-safe.
  static void SetDefaultOptions(const PortCatalogueOptions& options);
  static PortCatalogueOptions DefaultOptions();

  // Whether a device path names a serial device by the kernel's own name (ttyUSBn, ttyACMn), which
  // goes to whichever adapter the kernel finds next: after a re-plug another device may take it.
  // Stable names (/dev/serial/by-path/..., by-id/...) and other devices are not kernel names.
  static bool IsKernelName(const std::string& device);
  // Number of a "COMn" name (any case, blanks around it ignored), or 0 when the name is not one.
  static int ParseComName(const std::string& name);
  // Entries of a ports file's text; lines that are not "COMn=DEVICE" are skipped (and traced).
  static std::vector<PortEntry> ParsePortsText(const std::string& text,
                                               PortSource source = PortSource::PortsFile);

 private:
  std::vector<PortEntry> Explicit() const;
  std::vector<PortEntry> Collect(bool presentOnly) const;

  PortCatalogueOptions options_;
};
