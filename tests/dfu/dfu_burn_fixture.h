#pragma once
// The sample operation script run against a simulated device: a copy of the script with short
// polls, host images for the boot stages and the four flash images, and the engine's status
// texts recorded as they come.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "usb/DfuUsbApp.h"
#include "usb_test_support.h"

// Reaches the engine's private members that the burn suites look at.
struct DfuUsbAppBurnTestAccess {
  static bool HexStrToBinSerialToFile(DfuUsbApp& app, const std::wstring& hex,
                                      const std::wstring& name, std::wstring& path) {
    return app.HexStrToBinSerialToFile(hex, name, path);
  }
  static DfuUsbApp::DFU_STATUS DevStatus(const DfuUsbApp& app) { return app.m_devStatus; }
  static const std::wstring& WifimacFile(const DfuUsbApp& app) {
    return app.m_strItemFileWifimacName;
  }
};

namespace dfu_test {

// What the status callback received; the callback is a plain function, so this is process-wide.
class StatusRecorder {
 public:
  static StatusRecorder& Instance();
  static void Callback(const std::string& text, bool isProgress);
  static void ResetButton();

  void Clear();
  std::vector<std::string> Texts() const;  // status texts, in order
  bool Has(const std::string& text) const;
  int ProgressCount() const;
  int ResetButtonCount() const;
  // Waits until the status text has come; false after the time limit.
  bool WaitFor(const std::string& text, int timeoutMs);

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  int progress_ = 0;
  int resetButton_ = 0;
};
inline StatusRecorder& Status() { return StatusRecorder::Instance(); }

// Items of the sample script given by the host (item 3, the partition table, is the script's own).
struct HostItem {
  int number;
  const char* name;
};
constexpr HostItem kHostItems[] = {{1, "boot1"}, {2, "boot2"}, {4, "kernel"},
                                   {5, "rootfs"}, {6, "app"},  {7, "data"}};
constexpr const char* kImageNames[] = {"kernel", "rootfs", "app", "data"};

class BurnFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replace words (file, display name) for the given items.
  DfuUsbApp::ReplaceWordMap Words(std::initializer_list<int> items) const;
  // Changes a key of the script copy and reads its runtime settings again.
  void SetScriptValue(const wchar_t* section, const wchar_t* key, const std::wstring& value);
  // Invocations of the simulator so far.
  long Calls() const;
  // What the simulated device holds in a partition.
  std::string Flash(const std::string& name) const;
  std::string DeviceConf() const;
  std::string Image(const std::string& name) const;

  usb_test::TempDir dir_;
  std::filesystem::path state_;
  std::filesystem::path script_;
  std::map<std::string, std::filesystem::path> images_;
  unsigned seed_ = 0;
  usb_test::LogCapture log_;
  DfuUsbApp app_;
};

}  // namespace dfu_test
