#pragma once
// What the system knows about each serial device, read from sysfs, /dev and /proc. Every root is
// replaceable, so tests build a fake tree in a temporary folder.
#include <string>
#include <vector>

#include "uart/PortCatalogue.h"

namespace corvane_ports {

struct SystemRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string proc = "/proc";
};

struct SerialDevice {
  int com = 0;               // 0: no COM number
  PortSource source = PortSource::Discovered;
  std::string device;        // as the catalogue names it
  std::string node;          // <dev>/ttyUSB0, "" for devices outside the tty class
  std::string byPath;        // full link paths, "" when there is none
  std::string byId;
  std::string usbId;         // "0403:6001"
  std::string serial;
  std::string driver;        // "ftdi_sio", "cdc_acm"
  int latencyTimerMs = -1;   // -1: the adapter has no latency timer
  std::vector<std::string> holders;  // "1234 minicom"
  bool present = true;
};

// Low latency is on when the adapter has no timer to turn down, or its timer is at 1 ms.
inline bool LowLatencyOn(const SerialDevice& d) { return d.latencyTimerMs <= 1; }

// Catalogue options reading the station's settings file and discovering under `roots`.
PortCatalogueOptions CatalogueOptions(const SystemRoots& roots, const std::wstring& settingsFile);

// Every port of the catalogue (present or configured), with what sysfs says of it; mapped
// settings entries whose device is absent come back with present=false.
std::vector<SerialDevice> ScanPorts(const SystemRoots& roots, const PortCatalogueOptions& options);

// The by-path links present now (full paths), i.e. the occupied sockets.
std::vector<std::string> PresentSockets(const SystemRoots& roots);

// Facts about one device path (resolved through links): by-path/by-id names, USB ids, driver,
// latency timer, holders.
SerialDevice Describe(const SystemRoots& roots, const std::string& device);

}  // namespace corvane_ports
