#pragma once
// A sysfs, /dev and /proc tree of our own in a temporary folder, shaped as the kernel and udev
// shape them for USB serial adapters in a hub (its users link corvane_ports_core):
//   sys/devices/.../usb1/1-1.<socket>/{idVendor,idProduct,serial}            the USB device
//   .../1-1.<socket>:1.0/ttyUSBn/{driver -> .../ftdi_sio, latency_timer}     the serial port
//   .../ttyUSBn/tty/ttyUSBn                  with sys/class/tty/ttyUSBn linking to it, and
//                                            sys/dev/char/MAJ:MIN (the node's number) too
//   dev/ttyUSBn -> a pseudo-terminal, so that the node can be opened
//   dev/serial/by-path/pci-0000:00:14.0-usb-0:1.<socket>:1.0-port0 -> ../../ttyUSBn
//   dev/serial/by-id/usb-<maker>_<serial>-if00-port0 -> ../../ttyUSBn
// ACM boards have no usb-serial port device: the interface is the port, without latency timer.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "pty_device.h"
#include "ports/serial_inventory.h"
#include "temp_dir.h"

namespace ports_test {

struct Adapter {
  std::string serial;  // "" gives one made from the kernel's name
  std::string vendor = "0403";
  std::string product = "6001";
  std::string driver = "ftdi_sio";  // "cdc_acm": an ACM board
  int latencyTimerMs = 16;          // -1: none
};

class FakeSerialTree {
 public:
  FakeSerialTree() {
    for (const char* folder :
         {"sys/class/tty", "dev/serial/by-path", "dev/serial/by-id", "proc", "station"})
      std::filesystem::create_directories(dir_.File(folder));
  }

  corvane_ports::SystemRoots Roots() const {
    return {dir_.File("sys"), dir_.File("dev"), dir_.File("proc")};
  }
  std::string Ini() const { return dir_.File("station/tarvikdebug.ini"); }
  std::wstring IniW() const { const std::string p = Ini(); return {p.begin(), p.end()}; }
  const TempDir& Dir() const { return dir_; }

  // The by-path link of a socket of the hub (socket numbers from 1).
  std::string SocketLink(int socket) const {
    return dir_.File("dev/serial/by-path/pci-0000:00:14.0-usb-0:1." + std::to_string(socket) +
                     ":1.0-port0");
  }

  // Plugs the adapter into the socket; the kernel names it ttyUSBn / ttyACMn. Returns the node.
  std::string Plug(int socket, const std::string& name, Adapter adapter = {}) {
    namespace fs = std::filesystem;
    if (adapter.serial.empty()) adapter.serial = "SN-" + name;
    const std::string usb = "1-1." + std::to_string(socket);
    const fs::path device = fs::path(dir_.File("sys/devices/pci0000:00/0000:00:14.0/usb1")) / usb;
    const fs::path interface = device / (usb + ":1.0");
    const bool acm = adapter.driver == "cdc_acm";
    const fs::path port = acm ? interface : interface / name;
    fs::create_directories(port / "tty" / name);
    Write(device / "idVendor", adapter.vendor);
    Write(device / "idProduct", adapter.product);
    Write(device / "serial", adapter.serial);
    const fs::path drivers = dir_.File(acm ? "sys/bus/usb/drivers" : "sys/bus/usb-serial/drivers");
    fs::create_directories(drivers / adapter.driver);
    fs::create_symlink(drivers / adapter.driver, port / "driver");
    if (adapter.latencyTimerMs >= 0) Write(port / "latency_timer", std::to_string(adapter.latencyTimerMs));
    fs::create_directory_symlink(fs::relative(port, port / "tty" / name), port / "tty" / name / "device");
    fs::create_directory_symlink(port / "tty" / name, dir_.File("sys/class/tty/" + name));

    auto pty = std::make_unique<corvane_test::PtyDevice>();
    struct stat ptyStat {};
    ::stat(pty->Device().c_str(), &ptyStat);
    fs::create_directories(dir_.File("sys/dev/char"));
    const std::string charLink = dir_.File("sys/dev/char/" + std::to_string(major(ptyStat.st_rdev)) +
                                           ":" + std::to_string(minor(ptyStat.st_rdev)));
    fs::create_directory_symlink(port / "tty" / name, charLink);
    const std::string node = dir_.File("dev/" + name);
    fs::create_symlink(pty->Device(), node);
    fs::create_symlink("../../" + name, SocketLink(socket));
    fs::create_symlink("../../" + name, dir_.File("dev/serial/by-id/usb-Maker_" + adapter.serial +
                                                   "-if00-port0"));
    plugged_[name] = {socket, adapter.serial, usb, charLink, std::move(pty)};
    return node;
  }

  void Unplug(const std::string& name) {
    namespace fs = std::filesystem;
    const auto it = plugged_.find(name);
    if (it == plugged_.end()) return;
    fs::remove(SocketLink(it->second.socket));
    fs::remove(dir_.File("dev/serial/by-id/usb-Maker_" + it->second.serial + "-if00-port0"));
    fs::remove(dir_.File("dev/" + name));
    fs::remove(dir_.File("sys/class/tty/" + name));
    fs::remove(it->second.charLink);
    fs::remove_all(dir_.File("sys/devices/pci0000:00/0000:00:14.0/usb1/" + it->second.usb));
    plugged_.erase(it);
  }

  // A process that holds the node open: proc/<pid>/fd/3 -> the node's terminal.
  void Hold(int pid, const std::string& program, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path proc = fs::path(dir_.File("proc")) / std::to_string(pid);
    fs::create_directories(proc / "fd");
    Write(proc / "comm", program);
    fs::create_symlink(plugged_.at(name).pty->Device(), proc / "fd/3");
  }

 private:
  struct Plugged {
    int socket;
    std::string serial;
    std::string usb;
    std::string charLink;
    std::unique_ptr<corvane_test::PtyDevice> pty;
  };
  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text << "\n";
  }

  TempDir dir_;
  std::map<std::string, Plugged> plugged_;
};

}  // namespace ports_test
