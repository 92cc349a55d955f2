#pragma once
// A sysfs and /dev tree of our own in a temporary folder: each HID device is a class folder
// <root>/sys/class/hidraw/hidrawN/device/uevent and a node <root>/dev/hidrawN that links to a
// pseudo-terminal, on whose master side the test plays the device.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pty_device.h"
#include "temp_dir.h"
#include "usb/UsbWinApi.h"

namespace hid_test {

using corvane_test::Bytes;
using corvane_test::PtyDevice;

class FakeHidTree {
 public:
  FakeHidTree() {
    std::filesystem::create_directories(root_ / "sys/class/hidraw");
    std::filesystem::create_directories(root_ / "dev");
  }
  FakeHidTree(const FakeHidTree&) = delete;
  FakeHidTree& operator=(const FakeHidTree&) = delete;

  static std::string HidId(unsigned vendor, unsigned product) {
    char text[64];
    std::snprintf(text, sizeof text, "HID_ID=0003:%08X:%08X", vendor, product);
    return text;
  }

  // Adds class device `name` whose uevent holds `ueventLine` (with the lines a real one has
  // around it); with a node, returns the device the test plays.
  PtyDevice* Add(const std::string& name, const std::string& ueventLine, bool withNode = true) {
    const auto folder = root_ / "sys/class/hidraw" / name / "device";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "uevent") << "DRIVER=hid-generic\n"
                                     << ueventLine << "\nHID_NAME=Corvane test device\n"
                                     << "MODALIAS=hid:b0003g0001v00001234p00005678\n";
    if (!withNode) return nullptr;
    auto device = std::make_unique<PtyDevice>();
    std::filesystem::create_symlink(device->Device(), root_ / "dev" / name);
    PtyDevice* raw = device.get();
    devices_[name] = std::move(device);
    return raw;
  }
  PtyDevice* Add(const std::string& name, unsigned vendor, unsigned product) {
    return Add(name, HidId(vendor, product));
  }

  UsbWinApi::Options Options(int timeoutMs = 200) const {
    UsbWinApi::Options options;
    options.sysfsRoot = (root_ / "sys").string();
    options.devRoot = (root_ / "dev").string();
    options.timeoutMs = timeoutMs;
    return options;
  }

 private:
  corvane_test::TempDir tmp_{"corvane-hid"};
  std::filesystem::path root_ = tmp_.path();
  std::map<std::string, std::unique_ptr<PtyDevice>> devices_;
};

}  // namespace hid_test
