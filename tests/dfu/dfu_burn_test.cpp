// The standard burn, erase and the device queries, run with the sample operation script against
// the DFU utility simulator; stop and terminate requests come from a second thread.
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "dfu_burn_fixture.h"
#include "usb/DevicePath.h"
#include "zemora/code_page.h"

namespace {

using dfu_test::BurnFixture;
using dfu_test::kImageNames;
using dfu_test::Status;
using A = DfuUsbAppBurnTestAccess;

// Simulator runs of a standard burn: boot stage 1 and 2 (download and state check each), the
// partition table, the partition listing, one download per image, and the reset.
constexpr long kBootAndPartitionCalls = 4 + 1 + 1;
constexpr long kImages = 4;

TEST_F(BurnFixture, StandardBurnFillsTheFlashInOrder) {
  ASSERT_TRUE(app_.DfuUsbTypeStartBurning());
  for (const char* name : kImageNames) EXPECT_EQ(Flash(name), Image(name)) << name;
  EXPECT_EQ(Flash("BOOT1"), Image("boot1"));
  EXPECT_EQ(Flash("BOOT2"), Image("boot2"));
  EXPECT_NE(DeviceConf().find("stage=rom"), std::string::npos);  // reset
  // Every image is read back once.
  EXPECT_EQ(Calls(), kBootAndPartitionCalls + 2 * kImages + 1);

  const std::vector<std::string> expected = {
      "boot1开始下载", "boot1下载成功", "boot2开始下载", "boot2下载成功",
      "开始执行分区",  "执行分区成功",  "kernel开始下载", "kernel下载成功",
      "rootfs开始下载", "rootfs下载成功", "app开始下载",  "app下载成功",
      "data开始下载",  "data下载成功",  "设备烧录成功"};
  EXPECT_EQ(Status().Texts(), expected);
  EXPECT_GT(Status().ProgressCount(), 0);
  EXPECT_EQ(Status().ResetButtonCount(), 1);
  EXPECT_FALSE(log_.Has("", google::GLOG_ERROR));
}

// The status reports come as messages too, each with its id and the item it names, and the same
// text as the status callback's.
TEST_F(BurnFixture, StatusReportsCarryTheirIds) {
  std::vector<Zemora::Message> messages;
  app_.SetOperStatusMessageCallback(
      [&messages](const Zemora::Message& message) { messages.push_back(message); });
  ASSERT_TRUE(app_.DfuUsbTypeStartBurning());
  const std::vector<std::string> texts = Status().Texts();
  ASSERT_EQ(messages.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Zemora::Unicode_to_ANSI(messages[i].text), texts[i]) << i;
    EXPECT_NE(messages[i].id, Zemora::MessageId::None) << texts[i];
  }
  using Zemora::MessageId;
  EXPECT_EQ(messages.front().id, MessageId::DfuItemStart);
  EXPECT_EQ(messages.front().args, std::vector<std::wstring>{L"boot1"});
  EXPECT_EQ(messages[4].id, MessageId::DfuPartitionStart);
  EXPECT_EQ(messages.back().id, MessageId::DfuBurnDone);
}

TEST_F(BurnFixture, CorruptedReadBackFailsTheCompare) {
  usb_test::SetFaults(state_, {{"CORRUPT_UPLOAD", "1"}});
  EXPECT_FALSE(app_.DfuUsbTypeStartBurning());
  EXPECT_TRUE(log_.Has("compare two MD5 error, downloadfile [" + images_["kernel"].string() +
                           "] MD5 is [",
                       google::GLOG_ERROR));
  EXPECT_TRUE(log_.Has("BurningItem error, flash item is IMGMAPPINGITEM4 !", google::GLOG_ERROR));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::StartBurning], BurningFlash error!"));
  EXPECT_TRUE(log_.Has("StartBurning error!"));
  EXPECT_TRUE(Status().Has("kernel下载失败"));
  EXPECT_FALSE(Status().Has("rootfs开始下载"));
  EXPECT_FALSE(Status().Has("设备烧录成功"));
  EXPECT_EQ(Status().ResetButtonCount(), 1);
  EXPECT_EQ(DeviceConf().find("stage=rom"), std::string::npos);  // no reset after a failure
}

TEST_F(BurnFixture, DigestCheckOffSkipsTheReadBack) {
  SetScriptValue(L"RUNTIMEPARAMOPTION", L"ISMD5CHECK", L"false");
  usb_test::SetFaults(state_, {{"CORRUPT_UPLOAD", "1"}});
  ASSERT_TRUE(app_.DfuUsbTypeStartBurning());
  EXPECT_EQ(Calls(), kBootAndPartitionCalls + kImages + 1);  // no uploads
  for (const char* name : kImageNames) EXPECT_EQ(Flash(name), Image(name)) << name;
}

TEST_F(BurnFixture, BootItemsAloneBurnNoImage) {
  app_.SetReplaceWord(Words({1, 2}));
  ASSERT_TRUE(app_.DfuUsbTypeStartBurning());
  EXPECT_EQ(Calls(), kBootAndPartitionCalls + 1);
  for (const char* name : kImageNames) EXPECT_EQ(Flash(name), "") << name;
  EXPECT_TRUE(Status().Has("执行分区成功"));
  EXPECT_TRUE(Status().Has("设备烧录成功"));
}

TEST_F(BurnFixture, MissingBootItemFailsBeforeAnyRun) {
  app_.SetReplaceWord(Words({2, 4, 5}));
  EXPECT_FALSE(app_.DfuUsbTypeStartBurning());
  EXPECT_TRUE(log_.Has("boot1 nothing is to be burned!", google::GLOG_ERROR));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::SetSubregion], BurningBoot error!"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::StartBurning], SetSubregion error!"));
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(Status().ResetButtonCount(), 1);
}

// Where a burn fails when the simulator fails the given runs: status texts and log lines.
struct FailurePoint {
  const char* failCalls;
  std::vector<int> items;
  const char* status;
  const char* log;
};

TEST_F(BurnFixture, EachStageReportsItsFailure) {
  // Runs of a burn: 1 boot1 download, 2 its state check, 3 boot2 download, 4 its state check,
  // 5 partition table, 6 partition listing, 7 first image (or the reset without images). A
  // failed step is tried three times; the listing is run once.
  const FailurePoint kPoints[] = {
      {"1,2,3", {1, 2, 4}, "boot1下载失败", "BurningItem error, item is IMGMAPPINGITEM1 !"},
      {"2,3,4", {1, 2, 4}, "boot1下载失败", "BurningItem error, item is IMGMAPPINGITEM1 !"},
      {"3,4,5", {1, 2, 4}, "boot2下载失败", "BurningItem error, item is IMGMAPPINGITEM2 !"},
      {"5,6,7", {1, 2, 4}, "执行分区失败",
       "in function[DfuUsbApp::SetSubregion], BurningSingleItemOption error !"},
      {"6", {1, 2, 4}, "执行分区失败",
       "in function[DfuUsbApp::GetSubregionInfo], GetFlashItemSubinfo error, no found subinfo!"},
      {"7,8,9", {1, 2, 4}, "kernel下载失败", "BurningItem error, flash item is IMGMAPPINGITEM4 !"},
      {"7,8,9", {1, 2}, "设备复位失败",
       "in function[DfuUsbApp::Reset], BurningSingleItemOption error !"},
  };
  // Every run, good or failed, ends only after the fixture's silent window. It is not shortened
  // here: a window shorter than a program's start-up on a busy machine turns a good run into a
  // failed one, and the table then reports the wrong stage.
  for (const FailurePoint& point : kPoints) {
    SCOPED_TRACE(point.failCalls);
    std::filesystem::remove(state_ / "calls");
    usb_test::AddDevice(state_, "1-1", {{"partitions", "kernel,rootfs,app,data,wifibt"}});
    usb_test::SetFaults(state_, {{"FAIL_CALLS", point.failCalls}});
    Status().Clear();
    DfuUsbApp::ReplaceWordMap words;
    for (int item : point.items) words.merge(Words({item}));
    app_.SetReplaceWord(words);
    EXPECT_FALSE(app_.DfuUsbTypeStartBurning());
    EXPECT_TRUE(Status().Has(point.status));
    EXPECT_TRUE(log_.Has(point.log, google::GLOG_ERROR));
    EXPECT_FALSE(Status().Has("设备烧录成功"));
    EXPECT_EQ(Status().ResetButtonCount(), 1);
  }
}

TEST_F(BurnFixture, CloseDuringAnImageStopsBeforeTheNext) {
  // Slow transfers, so the stop surely comes while the first image is on its way.
  usb_test::SetFaults(state_, {{"BLOCK_DELAY_MS", "20"}});
  std::thread stopper([&] {
    if (Status().WaitFor("kernel开始下载", 20000)) app_.Close();
  });
  const bool burned = app_.DfuUsbTypeStartBurning();
  stopper.join();
  EXPECT_FALSE(burned);
  EXPECT_TRUE(Status().Has("kernel下载成功"));  // the running image is finished
  EXPECT_FALSE(Status().Has("rootfs开始下载"));
  EXPECT_EQ(Flash("kernel"), Image("kernel"));
  EXPECT_EQ(Flash("rootfs"), "");
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningFlash], warning, stop burning !",
                       google::GLOG_INFO));
  EXPECT_EQ(Status().ResetButtonCount(), 1);

  // The next burn clears the stop request (on a device plugged in again, as it was not reset).
  usb_test::SetFaults(state_, {});
  usb_test::AddDevice(state_, "1-1", {{"partitions", "kernel,rootfs,app,data,wifibt"}});
  EXPECT_TRUE(app_.DfuUsbTypeStartBurning());
}

TEST_F(BurnFixture, ExitProcessEndsAHangingStep) {
  usb_test::SetFaults(state_, {{"HANG", "1"}});
  std::atomic<bool> done{false};
  // Every attempt hangs; each one is ended as soon as it runs.
  std::thread terminator([&] {
    while (!done) {
      if (DfuUsbAppTestAccess::Runner(app_).HasProcess()) app_.ExitProcess();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool burned = app_.DfuUsbTypeStartBurning();
  done = true;
  terminator.join();
  EXPECT_FALSE(burned);
  EXPECT_TRUE(log_.Has("process dfu-util.exe execute error, exit code is 137"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningItem], try times [3] error !"));
  EXPECT_TRUE(Status().Has("boot1下载失败"));
  EXPECT_EQ(log_.Count("[ERROR STEP]:: m_useConsoleProcess.ExexcuteProcessNoNamePipeSync error, "
                       "order is [dfu-util.exe -p 1-1 -a 0 -D "),
            3);
}

TEST_F(BurnFixture, EraseClearsTheImagesWithoutReset) {
  ASSERT_TRUE(app_.DfuUsbTypeStartBurning());
  Status().Clear();
  ASSERT_TRUE(app_.EraseFlash());
  for (const char* name : kImageNames) EXPECT_EQ(Flash(name), "") << name;
  EXPECT_NE(DeviceConf().find("stage=boot2"), std::string::npos);
  const std::vector<std::string>& texts = Status().Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "开始执行低格操作");
  EXPECT_EQ(texts.back(), "低格成功");
  EXPECT_EQ(Status().ResetButtonCount(), 0);  // only a burn calls it

  usb_test::SetFaults(state_, {{"EXIT_CODE", "1"}});
  EXPECT_FALSE(app_.EraseFlash());
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::EraseFlash], SetSubregion error !"));
}

TEST_F(BurnFixture, DevicePresenceListingAndState) {
  EXPECT_TRUE(app_.DfuUsbDeviceExists());
  usb_test::AddDevice(state_, "1-2");
  std::vector<std::wstring> paths;
  EXPECT_EQ(app_.GetDeviceInfo(L"dfu-util.exe -l", L"path=\"", paths), 2);
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"1-1", L"1-2"}));

  EXPECT_EQ(app_.GetDevStatus(L""), DfuUsbApp::DFU_STATUS_FOUND);
  usb_test::AddDevice(state_, "1-2", {{"stage", "boot1"}});
  EXPECT_EQ(app_.GetDevStatus(L"1-2"), DfuUsbApp::DFU_STATUS_BOOT1);
  usb_test::AddDevice(state_, "1-2", {{"stage", "boot2"}});
  EXPECT_EQ(app_.GetDevStatus(L"1-2"), DfuUsbApp::DFU_STATUS_BOOT2);
  EXPECT_EQ(app_.GetDevStatus(L"9-9"), DfuUsbApp::DFU_STATUS_NONE);

  // Refused commands and a utility that cannot start leave the state as it was.
  const long calls = Calls();
  app_.SetDevStatus(DfuUsbApp::DFU_STATUS_BOOT1);
  const std::wstring longest(DfuUsbApp::kDevStatusOrderMax - 19, L'1');
  EXPECT_EQ(app_.GetDevStatus(longest + L"1"), DfuUsbApp::DFU_STATUS_BOOT1);
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::GetDevStatus], device path is too long"));
  EXPECT_EQ(app_.GetDevStatus(L"1-1 -D x"), DfuUsbApp::DFU_STATUS_BOOT1);
  // Every device path is held to the library's limit, well within the command's.
  EXPECT_EQ(app_.GetDevStatus(std::wstring(dfu_device::kPathMax + 1, L'1')),
            DfuUsbApp::DFU_STATUS_BOOT1);
  EXPECT_EQ(Calls(), calls);
  EXPECT_EQ(app_.GetDevStatus(std::wstring(dfu_device::kPathMax, L'1')),
            DfuUsbApp::DFU_STATUS_NONE);  // at the limit: run

  const std::string path = std::getenv("PATH");
  setenv("PATH", (dir_.path() / "nothing").c_str(), 1);
  app_.SetDevStatus(DfuUsbApp::DFU_STATUS_BOOT2);
  EXPECT_EQ(app_.GetDevStatus(L"1-1"), DfuUsbApp::DFU_STATUS_BOOT2);
  EXPECT_FALSE(app_.DfuUsbDeviceExists());
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(log_.Has("not found dfu usb device, order is [dfu-util.exe -l], find pattern is "
                       "[Found DFU: []!",
                       google::GLOG_ERROR));

  std::filesystem::remove_all(state_ / "1-1");
  std::filesystem::remove_all(state_ / "1-2");
  EXPECT_FALSE(app_.DfuUsbDeviceExists());
  EXPECT_EQ(app_.GetDeviceInfo(L"dfu-util.exe -l", L"path=\"", paths), 0);
}

}  // namespace
