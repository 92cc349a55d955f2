// What a serial port's name leads to, and whether it is still the socket's device: USB adapters in
// a fake sysfs and /dev tree whose nodes are pseudo-terminals, and pseudo-terminals themselves.
#include "platform/device_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_serial_tree.h"
#include "pty_device.h"
#include "temp_dir.h"

namespace {

using device_identity::DeviceIdentity;
using device_identity::DeviceKind;
using device_identity::ReadDevice;
using device_identity::SameDevice;

device_identity::Roots RootsOf(const ports_test::FakeSerialTree& tree) {
  return {tree.Roots().sys, tree.Roots().dev};
}

DeviceIdentity Read(const std::string& name, const device_identity::Roots& roots = {}) {
  DeviceIdentity identity;
  std::string error;
  EXPECT_TRUE(ReadDevice(name, &identity, &error, roots)) << error;
  return identity;
}

// Points `link` at `target` anew, as the simulator hands a socket the next board's terminal.
void PointLink(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new";
  std::filesystem::remove(temp);
  std::filesystem::create_symlink(target, temp);
  std::filesystem::rename(temp, link);
}

TEST(DeviceIdentity, UsbAdapterIsKnownByItsIdsSerialNumberPlaceAndUdevNames) {
  ports_test::FakeSerialTree tree;
  const std::string node = tree.Plug(2, "ttyUSB1", {.serial = "A1B2"});
  for (const std::string& name : {node, tree.SocketLink(2)}) {
    SCOPED_TRACE(name);
    const DeviceIdentity id = Read(name, RootsOf(tree));
    EXPECT_EQ(id.kind, DeviceKind::Usb);
    EXPECT_EQ(id.vendor, "0403");
    EXPECT_EQ(id.product, "6001");
    EXPECT_EQ(id.serial, "A1B2");
    EXPECT_EQ(std::filesystem::path(id.position).filename(), "1-1.2");
    EXPECT_EQ(id.byPath, tree.SocketLink(2));
    EXPECT_NE(id.byId.find("A1B2"), std::string::npos);
    EXPECT_TRUE(id.nameIsLink);
    EXPECT_NE(device_identity::Describe(id).find("serial A1B2"), std::string::npos);
  }
}

// The same kernel name after a re-plug: the socket's adapter again, or another one.
TEST(DeviceIdentity, UsbAdapterUnderTheSameKernelNameAfterAReplug) {
  struct Case {
    const char* name;
    int socket;
    ports_test::Adapter adapter;
    bool same;
  };
  const Case cases[] = {
      {"the same adapter in another socket", 5, {.serial = "A1B2"}, true},
      {"the same adapter in its socket", 2, {.serial = "A1B2"}, true},
      {"another adapter in another socket", 5, {.serial = "C3D4"}, false},
      {"another adapter of the model in the socket", 2, {.serial = "C3D4"}, true},
      {"another kind of device in the socket", 2,
       {.serial = "A1B2", .vendor = "2e8a", .product = "000a", .driver = "cdc_acm"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ports_test::FakeSerialTree tree;
    const std::string node = tree.Plug(2, "ttyUSB1", {.serial = "A1B2"});
    const DeviceIdentity noted = Read(node, RootsOf(tree));
    tree.Unplug("ttyUSB1");
    tree.Plug(c.socket, "ttyUSB1", c.adapter);
    std::string why;
    EXPECT_EQ(SameDevice(noted, Read(node, RootsOf(tree)), &why), c.same) << why;
    if (!c.same) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Adapters without a serial number, and what no reading can give: kinds and device numbers.
TEST(DeviceIdentity, SameDeviceRules) {
  DeviceIdentity usb;
  usb.kind = DeviceKind::Usb;
  usb.vendor = "1a86";
  usb.product = "7523";
  usb.position = "/sys/devices/pci0000:00/usb1/1-1.2";
  DeviceIdentity usbElsewhere = usb;
  usbElsewhere.position = "/sys/devices/pci0000:00/usb1/1-1.3";
  DeviceIdentity pty;
  pty.kind = DeviceKind::PseudoTerminal;
  pty.name = "/dev/pts/4";
  pty.deviceNumber = 34820;
  pty.inode = 7;
  pty.changedNs = 1000;
  DeviceIdentity ptyAnew = pty;  // another terminal that got the same number
  ptyAnew.changedNs = 2000;
  DeviceIdentity serialPort;
  serialPort.deviceNumber = 1088;  // ttyS0
  DeviceIdentity otherSerialPort = serialPort;
  otherSerialPort.deviceNumber = 1089;
  struct Case {
    const char* name;
    const DeviceIdentity& noted;
    const DeviceIdentity& now;
    bool same;
  };
  const Case cases[] = {
      {"no serial number, its socket", usb, usb, true},
      {"no serial number, another socket", usb, usbElsewhere, false},
      {"the same terminal", pty, pty, true},
      {"another terminal under the number", pty, ptyAnew, false},
      {"a terminal instead of an adapter", usb, pty, false},
      {"the same built-in port", serialPort, serialPort, true},
      {"another built-in port", serialPort, otherSerialPort, false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(SameDevice(c.noted, c.now, &why), c.same) << c.name << ": " << why;
  }
}

// A terminal is the socket's while its link names it; a new one is handed over only by making
// the socket's link anew. Another terminal named directly is someone else's.
TEST(DeviceIdentity, PseudoTerminalIsHandedOverOnlyByTheSocketsLink) {
  corvane_test::TempDir dir;
  corvane_test::PtyDevice first;
  corvane_test::PtyDevice second;
  const std::string link = dir.File("COM3");
  PointLink(link, first.Device());
  const DeviceIdentity noted = Read(link);
  EXPECT_EQ(noted.kind, DeviceKind::PseudoTerminal);
  EXPECT_TRUE(noted.nameIsLink);
  EXPECT_EQ(noted.node, first.Device());

  std::string why;
  EXPECT_TRUE(SameDevice(noted, Read(link), &why)) << why;
  EXPECT_TRUE(SameDevice(noted, Read(first.Device()), &why)) << why;
  // Another terminal opened by its own name: not handed to the socket.
  EXPECT_FALSE(SameDevice(noted, Read(second.Device()), &why));
  EXPECT_NE(why.find(second.Device()), std::string::npos) << why;
  // The socket's link made anew for the next board.
  PointLink(link, second.Device());
  EXPECT_TRUE(SameDevice(noted, Read(link), &why)) << why;

  // A socket named by the terminal itself knows no other one.
  const DeviceIdentity direct = Read(first.Device());
  EXPECT_FALSE(direct.nameIsLink);
  EXPECT_FALSE(SameDevice(direct, Read(second.Device()), &why));
  EXPECT_FALSE(SameDevice(direct, Read(link), &why));
}

TEST(DeviceIdentity, DescriptorIsTheNodeThatWasRead) {
  corvane_test::PtyDevice first;
  corvane_test::PtyDevice second;
  const int fd = ::open(first.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(device_identity::DescriptorIs(fd, Read(first.Device())));
  EXPECT_FALSE(device_identity::DescriptorIs(fd, Read(second.Device())));
  ::close(fd);
}

TEST(DeviceIdentity, AbsentOrNotADeviceCannotBeRead) {
  corvane_test::TempDir dir;
  const std::string file = dir.File("plain");
  { std::ofstream(file) << "x"; }
  for (const std::string& name : {dir.File("absent"), file}) {
    DeviceIdentity identity;
    std::string error;
    EXPECT_FALSE(ReadDevice(name, &identity, &error)) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
}

}  // namespace
