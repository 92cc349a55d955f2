// UsbWinApi against a fake sysfs tree whose device nodes are pseudo-terminals.
#include "usb/UsbWinApi.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_hid_tree.h"

namespace {

using hid_test::Bytes;
using hid_test::FakeHidTree;
using hid_test::PtyDevice;

// The fake tree writes these as eight hexadecimal digits each, so the uevent line for this pair
// reads HID_ID=0003:00001234:00005678.
constexpr uint16_t kVendor = 0x1234;
constexpr uint16_t kProduct = 0x5678;

// fcntl with F_GETFD returns -1 for a descriptor that is not open, so this tells whether a handle
// number still names an open file after a close.
bool IsOpenDescriptor(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// Handle that is closed at the end of a test whatever happens.
struct ScopedHandle {
  // A copy of the API made from the test's own, so the destructor can close with it without
  // depending on the test's object.
  UsbWinApi api;
  UsbWinApi::Handle handle = UsbWinApi::kInvalidHandle;
  explicit ScopedHandle(const UsbWinApi& a) : api(a) {}
  // Runs even when an ASSERT ends the test early; closing a handle that never opened is allowed,
  // since a second close is shown to leave it invalid.
  ~ScopedHandle() { api.DeviceClose(handle); }
};

// Which device got the report written through the handle.
bool GetsWrite(UsbWinApi& api, UsbWinApi::Handle handle, PtyDevice* device) {
  const unsigned char data[1] = {0x42};
  // Each written report reaches the device as eight bytes: 0x01, 0x00, then the payload padded
  // with zeros.
  if (!api.DeviceWrite(handle, data, 1)) return false;
  return device->Read(8, 100) == Bytes{0x01, 0x00, 0x42, 0, 0, 0, 0, 0};
}

TEST(UsbWinApiOpen, OpensTheMatchingDeviceAndPassesOverOthers) {
  FakeHidTree tree;
  // Same vendor as the wanted device but a different product, so a match has to compare both
  // numbers.
  PtyDevice* other = tree.Add("hidraw0", 0x1234, 0x9999);
  PtyDevice* wanted = tree.Add("hidraw1", kVendor, kProduct);
  UsbWinApi api(tree.Options());
  ScopedHandle h(api);

  ASSERT_EQ(api.DeviceOpen(h.handle, kVendor, kProduct), 1);
  EXPECT_TRUE(IsOpenDescriptor(h.handle));
  EXPECT_TRUE(GetsWrite(api, h.handle, wanted));
  EXPECT_TRUE(other->Read(1, 20).empty());
}

TEST(UsbWinApiOpen, FirstMatchInNumberOrderWins) {
  FakeHidTree tree;
  // hidraw10 is added first and sorts first as text; the ninth winning shows that folders are
  // ordered by their number, not by creation or name.
  PtyDevice* tenth = tree.Add("hidraw10", kVendor, kProduct);
  PtyDevice* ninth = tree.Add("hidraw9", kVendor, kProduct);
  UsbWinApi api(tree.Options());
  ScopedHandle h(api);

  ASSERT_EQ(api.DeviceOpen(h.handle, kVendor, kProduct), 1);
  EXPECT_TRUE(GetsWrite(api, h.handle, ninth));
  EXPECT_TRUE(tenth->Read(1, 20).empty());
}

TEST(UsbWinApiOpen, MatchingDeviceWithoutNodeIsPassedOver) {
  FakeHidTree tree;
  // The uevent matches but there is no node under dev, so opening has to move on to the next
  // device.
  tree.Add("hidraw0", FakeHidTree::HidId(kVendor, kProduct), /*withNode=*/false);
  PtyDevice* second = tree.Add("hidraw1", kVendor, kProduct);
  UsbWinApi api(tree.Options());
  ScopedHandle h(api);

  ASSERT_EQ(api.DeviceOpen(h.handle, kVendor, kProduct), 1);
  EXPECT_TRUE(GetsWrite(api, h.handle, second));
}

TEST(UsbWinApiOpen, NoMatchGivesZeroAndClosesTheOldHandle) {
  FakeHidTree tree;
  tree.Add("hidraw0", kVendor, kProduct);
  UsbWinApi api(tree.Options());
  ScopedHandle h(api);
  ASSERT_EQ(api.DeviceOpen(h.handle, kVendor, kProduct), 1);
  // Kept so the test can check that the failed reopen closed this descriptor.
  const int previous = h.handle;

  EXPECT_EQ(api.DeviceOpen(h.handle, 0x1111, 0x2222), 0);
  EXPECT_EQ(h.handle, UsbWinApi::kInvalidHandle);
  EXPECT_FALSE(IsOpenDescriptor(previous));
}

// Neither root exists: opening reports 0 and leaves the handle invalid.
TEST(UsbWinApiOpen, NoHidrawClassAtAll) {
  UsbWinApi::Options options;
  options.sysfsRoot = "/nonexistent-corvane-sys";
  options.devRoot = "/nonexistent-corvane-dev";
  UsbWinApi api(options);
  UsbWinApi::Handle handle = UsbWinApi::kInvalidHandle;
  EXPECT_EQ(api.DeviceOpen(handle, kVendor, kProduct), 0);
  EXPECT_EQ(handle, UsbWinApi::kInvalidHandle);
}

TEST(UsbWinApiOpen, IdentifierLinesThatDoNotMatch) {
  struct Case {
    const char* uevent;
    int opened;
  };
  // Bus 0005 is accepted and leading zeros are optional, but a product off by one, a vendor above
  // 16 bits, a missing field, a non-hex digit, an empty value or the wrong key all fail.
  const Case cases[] = {
      {"HID_ID=0003:00001234:00005678", 1},
      {"HID_ID=0005:00001234:00005678", 1},  // Bluetooth HID is HID as well
      {"HID_ID=0003:1234:5678", 1},
      {"HID_ID=0003:00001234:00005679", 0},
      {"HID_ID=0003:00011234:00005678", 0},  // wider than 16 bits: no truncated match
      {"HID_ID=0003:00001234", 0},
      {"HID_ID=0003:0000123G:00005678", 0},
      {"HID_ID=", 0},
      {"HID_NAME=0003:00001234:00005678", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uevent);
    // A fresh tree per case, so no device from an earlier case can match.
    FakeHidTree tree;
    tree.Add("hidraw0", c.uevent);
    UsbWinApi api(tree.Options());
    ScopedHandle h(api);
    EXPECT_EQ(api.DeviceOpen(h.handle, kVendor, kProduct), c.opened);
  }
}

TEST(UsbWinApiOpen, AtMost128DevicesAreExamined) {
  // With 127, the match is hidraw127, the 128th folder, and opens; with 128 it is the 129th and is
  // never looked at.
  for (int position : {127, 128}) {
    SCOPED_TRACE(position);
    FakeHidTree tree;
    for (int i = 0; i < position; ++i) {
      // Vendor 0x0001 never matches, and without nodes these devices cannot be opened either.
      tree.Add("hidraw" + std::to_string(i), FakeHidTree::HidId(0x0001, static_cast<unsigned>(i)),
               /*withNode=*/false);
    }
    tree.Add("hidraw" + std::to_string(position), kVendor, kProduct);
    UsbWinApi api(tree.Options());
    ScopedHandle h(api);
    EXPECT_EQ(api.DeviceOpen(h.handle, kVendor, kProduct), position < 128 ? 1 : 0);
  }
}

class UsbWinApiExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = tree_.Add("hidraw0", kVendor, kProduct);
    // Assigned after construction, with a 100 ms timeout that the timing tests depend on.
    api_ = UsbWinApi(tree_.Options(/*timeoutMs=*/100));
    ASSERT_EQ(api_.DeviceOpen(handle_, kVendor, kProduct), 1);
  }
  void TearDown() override { api_.DeviceClose(handle_); }

  FakeHidTree tree_;
  PtyDevice* device_ = nullptr;
  UsbWinApi api_;
  UsbWinApi::Handle handle_ = UsbWinApi::kInvalidHandle;
};

TEST_F(UsbWinApiExchange, WriteSendsOneReportWithAtMostSixBytes) {
  const unsigned char data[10] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};
  struct Case {
    int count;
    Bytes report;
  };
  // Zero and negative counts still send a report, filled with zeros; a count of 10 is cut to the
  // first six bytes.
  const Case cases[] = {
      {0, {0x01, 0x00, 0, 0, 0, 0, 0, 0}},
      {-5, {0x01, 0x00, 0, 0, 0, 0, 0, 0}},
      {3, {0x01, 0x00, 0x11, 0x12, 0x13, 0, 0, 0}},
      {6, {0x01, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}},
      {10, {0x01, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_NE(api_.DeviceWrite(handle_, data, c.count), 0);
    // Exactly one report: nothing beyond its eight bytes.
    EXPECT_EQ(device_->Read(16, 50), c.report);
  }
}

TEST_F(UsbWinApiExchange, ReadRequestsAndCopiesAtMostSevenBytes) {
  // The device's first byte, 0x01, is not copied; only the seven bytes after it are.
  const Bytes answer = {0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  struct Case {
    int count;
    int copied;
  };
  const Case cases[] = {{0, 0}, {-1, 0}, {3, 3}, {7, 7}, {10, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_TRUE(device_->Write(answer));
    Bytes destination(10, 0xEE);
    EXPECT_NE(api_.DeviceRead(handle_, destination.data(), c.count), 0);
    // Each read first sends a request report of 0x01, 0xFF and six zeros.
    EXPECT_EQ(device_->Read(16, 50), (Bytes{0x01, 0xFF, 0, 0, 0, 0, 0, 0}));
    Bytes expected(10, 0xEE);
    // For a count of 3 the destination becomes A1 A2 A3 followed by seven 0xEE; bytes past the
    // copied count stay untouched.
    std::copy(answer.begin() + 1, answer.begin() + 1 + c.copied, expected.begin());
    EXPECT_EQ(destination, expected);
  }
}

TEST_F(UsbWinApiExchange, NullDataWithBytesToMoveExchangesNothing) {
  // A null buffer with bytes to move fails and sends nothing, while a null buffer with a count of
  // zero succeeds.
  EXPECT_EQ(api_.DeviceWrite(handle_, nullptr, 3), 0);
  EXPECT_EQ(api_.DeviceRead(handle_, nullptr, 3), 0);
  EXPECT_TRUE(device_->Read(1, 20).empty());
  EXPECT_NE(api_.DeviceWrite(handle_, nullptr, 0), 0);
}

TEST_F(UsbWinApiExchange, SilentDeviceTimesOut) {
  Bytes destination(7, 0xEE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.DeviceRead(handle_, destination.data(), 7), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The timeout is 100 ms; the bound of 90 leaves room for clock granularity.
  EXPECT_GE(elapsed, std::chrono::milliseconds(90));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST_F(UsbWinApiExchange, DeviceThatTakesNothingTimesOutTheWrite) {
  // Once stalled, the device takes no input, so the write has to give up within the timeout
  // instead of blocking.
  ASSERT_GT(device_->Stall(), 0u);
  const unsigned char data[2] = {1, 2};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.DeviceWrite(handle_, data, 2), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // A read whose request could not go still reads the report that came and copies it.
  const Bytes answer = {0x01, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
  ASSERT_TRUE(device_->Write(answer));
  Bytes destination(7, 0xEE);
  // It returns 0 because the request could not be sent, yet the report already waiting is still
  // copied.
  EXPECT_EQ(api_.DeviceRead(handle_, destination.data(), 7), 0);
  EXPECT_EQ(destination, Bytes(answer.begin() + 1, answer.end()));
}

TEST_F(UsbWinApiExchange, CloseMakesTheHandleInvalidAndStaysInvalid) {
  const int fd = handle_;
  api_.DeviceClose(handle_);
  EXPECT_EQ(handle_, UsbWinApi::kInvalidHandle);
  EXPECT_FALSE(IsOpenDescriptor(fd));
  // A second close of an invalid handle does nothing and leaves it invalid.
  api_.DeviceClose(handle_);
  EXPECT_EQ(handle_, UsbWinApi::kInvalidHandle);

  const unsigned char data[1] = {7};
  unsigned char destination[7] = {};
  // An invalid handle makes both write and read fail.
  EXPECT_EQ(api_.DeviceWrite(handle_, data, 1), 0);
  EXPECT_EQ(api_.DeviceRead(handle_, destination, 7), 0);
}

// A real device, when CORVANE_HID_DEVICE names one as "vvvv:pppp" (hexadecimal).
TEST(UsbWinApiHardware, OpensTheNamedDevice) {
  const char* named = std::getenv("CORVANE_HID_DEVICE");
  unsigned vendor = 0, product = 0;
  // sscanf reads both numbers as hexadecimal; the casts below keep only the low 16 bits of each.
  if (named == nullptr || std::sscanf(named, "%x:%x", &vendor, &product) != 2) {
    GTEST_SKIP() << "set CORVANE_HID_DEVICE=vvvv:pppp to open a real HID device";
  }
  // Default options, unlike the fake tree's roots used by the other tests.
  UsbWinApi api;
  ScopedHandle h(api);
  EXPECT_EQ(api.DeviceOpen(h.handle, static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)),
            1);
}

}  // namespace
