#include "ports/serial_inventory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/device_identity.h"
#include "ports/socket_map.h"

namespace fs = std::filesystem;

namespace corvane_ports {
namespace {

using device_identity::FirstLine;
using device_identity::IsRegularFile;
std::string Canonical(const std::string& path) { return device_identity::CanonicalPath(path); }

// Processes whose descriptors point at `target`: "PID NAME".
std::vector<std::string> Holders(const fs::path& proc, const std::string& target) {
  std::vector<std::string> holders;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code fdError;
    for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      std::error_code linkError;
      const fs::path link = fs::read_symlink(fd->path(), linkError);
      if (linkError || Canonical(link.string()) != target) continue;
      holders.push_back(pid + " " + FirstLine(it->path() / "comm"));
      break;
    }
  }
  std::sort(holders.begin(), holders.end());
  return holders;
}

// Facts of a tty class device's port device: its driver and latency timer. What the adapter is
// (ids, serial number, udev's names) comes from device_identity, as the station reads it.
void ReadSysfs(const fs::path& classDevice, SerialDevice* d) {
  std::error_code ec;
  const fs::path port = fs::canonical(classDevice / "device", ec);
  if (ec) return;
  const fs::path driver = fs::read_symlink(port / "driver", ec);
  if (!ec) d->driver = driver.filename().string();
  if (IsRegularFile(port / "latency_timer")) {
    try {
      d->latencyTimerMs = std::stoi(FirstLine(port / "latency_timer"));
    } catch (const std::exception&) {
      d->latencyTimerMs = -1;
    }
  }
}

}  // namespace

PortCatalogueOptions CatalogueOptions(const SystemRoots& roots, const std::wstring& settingsFile) {
  PortCatalogueOptions options = PortCatalogue::DefaultOptions();
  options.settingsFile = settingsFile;
  options.sysClassTty = roots.sys + "/class/tty";
  options.devDir = roots.dev;
  return options;
}

SerialDevice Describe(const SystemRoots& roots, const std::string& device) {
  SerialDevice d;
  d.device = device;
  std::error_code ec;
  d.present = fs::exists(device, ec);
  if (!d.present) return d;
  const std::string target = Canonical(device);
  device_identity::DeviceIdentity identity;
  if (device_identity::ReadDevice(device, &identity, nullptr, {roots.sys, roots.dev})) {
    d.byPath = identity.byPath;
    d.byId = identity.byId;
    if (identity.kind == device_identity::DeviceKind::Usb) {
      d.usbId = identity.vendor + ":" + identity.product;
      d.serial = identity.serial;
    }
  }
  // The tty class device of the same name as the node in <dev>.
  const fs::path classDir = fs::path(roots.sys) / "class/tty";
  for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path node = fs::path(roots.dev) / it->path().filename();
    if (Canonical(node.string()) != target) continue;
    d.node = node.string();
    ReadSysfs(it->path(), &d);
    break;
  }
  d.holders = Holders(roots.proc, target);
  return d;
}

std::vector<SerialDevice> ScanPorts(const SystemRoots& roots, const PortCatalogueOptions& options) {
  const PortCatalogue catalogue(options);
  std::vector<SerialDevice> ports;
  std::set<int> listed;
  for (const PortEntry& entry : catalogue.List()) {
    SerialDevice d = Describe(roots, entry.device);
    d.com = entry.comNumber;
    d.source = entry.source;
    listed.insert(entry.comNumber);
    ports.push_back(std::move(d));
  }
  // Configured but absent: shown so the operator sees an empty socket.
  const SocketMap configured = options.settingsFile.empty()
                                   ? SocketMap{}
                                   : ReadSocketMap(options.settingsFile, options.settingsSection);
  for (const auto& [com, device] : configured) {
    if (listed.count(com)) continue;
    SerialDevice d;
    d.com = com;
    d.source = PortSource::Settings;
    d.device = device;
    d.present = false;
    ports.push_back(std::move(d));
  }
  std::stable_sort(ports.begin(), ports.end(),
                   [](const SerialDevice& a, const SerialDevice& b) { return a.com < b.com; });
  return ports;
}

std::vector<std::string> PresentSockets(const SystemRoots& roots) {
  // udev may give one device several by-path names (newer ones add a "usbv2" form): one socket
  // per device, named by the first link in sorted order, as Describe names it.
  std::vector<std::string> links;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(roots.dev) / "serial/by-path", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code exists;
    if (fs::exists(it->path(), exists)) links.push_back(it->path().string());
  }
  std::sort(links.begin(), links.end());
  std::set<std::string> devices;
  std::vector<std::string> sockets;
  for (const std::string& link : links) {
    if (devices.insert(Canonical(link)).second) sockets.push_back(link);
  }
  return sockets;
}

}  // namespace corvane_ports
