// Running step lists against the DFU utility simulator: attempts, digest commands, skip rules,
// and the example operation script driven through boot stages, partitioning, flashing and reset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "usb/DfuUsbApp.h"
#include "usb_test_support.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"
#include "test_environment.h"

using corvane_test::ReadWholeFile;

namespace {

using usb_test::AddDevice;
using usb_test::LogCapture;
using usb_test::SetFaults;
using usb_test::TempDir;
using usb_test::WriteFile;
using A = DfuUsbAppTestAccess;

// Short polls for the tests; the window stays wide enough for a slow start of a child.
const char kFastRuntime[] =
    "[RUNTIMEPARAMOPTION]\nPIPESPYUPONTIMES=3\nPIPESPYUPONBETWEENTIME=100\n"
    "GETDEVINFOBETWEENTIME=100\n";

// Gives filler that depends only on size and seed, so a failing run can be repeated with the same
// seed. Each byte keeps the low eight bits of one Mersenne Twister draw.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Each test gets its own temporary folder, which holds the simulator's state and the script. SetUp
// points the simulator at that state before the engine starts any child. The captured log is
// checked at the end of the test.
class StepsTest : public testing::Test {
 protected:
  void SetUp() override {
    state_ = usb_test::UseSimulatorState(dir_.path());
    seed_ = corvane_test::Seed();
  }

  // Puts the short-poll runtime section ahead of the given sections in operation.ini and hands
  // that file to the engine. Call it before steps are resolved or run, because the engine reads
  // the script from this file.
  void UseScript(const std::string& sections) {
    const std::filesystem::path script = dir_.path() / "operation.ini";
    WriteFile(script, kFastRuntime + sections);
    app_.SetIniFile(script.wstring());
  }

  // Reads the simulator's count of started children from <state>/calls. A missing or empty file
  // counts as 0, so a test that started nothing still reads cleanly.
  long Calls() const {
    const std::string text = ReadWholeFile(state_ / "calls");
    return text.empty() ? 0 : std::stol(text);
  }

  TempDir dir_;
  std::filesystem::path state_;
  unsigned seed_ = 0;
  DfuUsbApp app_;
  LogCapture log_;
};

// "dfu-util.exe -p 1-1 -e" with the ok pattern "Resetting" and the given attempts.
std::string ResetStep(int attempts) {
  // The attempts count goes into the last field. A count of 0 makes the step skipped, as
  // ZeroAttemptsSkipAndEmptyListsSucceed shows.
  return "0|+|||==||dfu-util.exe|+|#PATHNUM|+|-e|+|||==||Error|+|||==||Resetting|+|||==||||==||" +
         std::to_string(attempts) + "|+|||==||";
}
// This listing step has no error pattern and has the ok pattern "Found DFU!". Whenever it runs it
// adds exactly one to Calls.
const char kStatusStep[] =
    "0|+|||==||dfu-util.exe|+|#20|+|-l|+|#20|+|-p|+|#20|+|#DEVNUM|+|||==||||==||Found DFU!|+|||==||";

// Trace: calls 1 and 2 fail, so step 1 passes on its third attempt (call 3). The status step is
// then call 4. That gives two error records and one OK record for step 1, plus one OK record for
// step 2.
TEST_F(StepsTest, ThreeAttemptsWithTwoFailures) {
  AddDevice(state_, "1-1", {{"stage", "boot2"}});
  SetFaults(state_, {{"FAIL_CALLS", "1,2"}});
  UseScript("[RESETOPTION]\nRESET_NUMS=2\nRESET_STEP1=" + ResetStep(3) + "\nRESET_STEP2=" +
            kStatusStep + "\n");
  app_.SetCurrentOperDevPathNum(L"1-1");
  EXPECT_TRUE(A::BurningSingleItemOption(app_, L"RESETOPTION", L"RESET", -1));
  EXPECT_EQ(Calls(), 4);
  EXPECT_EQ(log_.Count("[ERROR STEP]:: m_useConsoleProcess.ExexcuteProcessNoNamePipeSync error, "
                       "order is [dfu-util.exe -p 1-1 -e], OkPattern is [Resetting], "
                       "ErrorPattern is [Error]!",
                       google::GLOG_ERROR),
            2);
  EXPECT_EQ(log_.Count("[OK STEP]:: m_useConsoleProcess.ExexcuteProcessNoNamePipeSync OK, "
                       "order is [dfu-util.exe -p 1-1 -e]",
                       google::GLOG_INFO),
            1);
  EXPECT_EQ(log_.Count("[OK STEP]::", google::GLOG_INFO), 2);
}

// Calls 1 to 3 fail and use up all three attempts of step 1. The list stops there, so the status
// step never runs and Calls stays 3. The failure is logged at each of the three levels it passes
// through.
TEST_F(StepsTest, ExhaustedAttemptsEndTheList) {
  AddDevice(state_, "1-1");
  SetFaults(state_, {{"FAIL_CALLS", "1,2,3"}});
  UseScript("[RESETOPTION]\nRESET_NUMS=2\nRESET_STEP1=" + ResetStep(3) + "\nRESET_STEP2=" +
            kStatusStep + "\n");
  app_.SetCurrentOperDevPathNum(L"1-1");
  EXPECT_FALSE(A::FullOptionOperation(app_, L"RESETOPTION", L"RESET", -1));
  EXPECT_EQ(Calls(), 3);
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningItem], try times [3] error !"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningSingleItemOption], in function "
                       "BurningSingleItemOption,  BurningItem error, option is RESETOPTION, "
                       "Itemprefix is RESET, tmpMapKey is RESET !"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::FullOptionOperation], BurningSingleItemOption error !"));
}

// The HANG fault keeps the first child running. The stopper waits until the runner holds a
// process, then closes the engine and kills it, which is logged as exit code 137. The `done` flag
// lets the stopper leave if the call returns without ever starting a process, so join cannot block
// forever.
TEST_F(StepsTest, ExitProcessFromAnotherThreadFailsTheRunningAttempt) {
  AddDevice(state_, "1-1");
  SetFaults(state_, {{"HANG", "1"}});
  UseScript("[RESETOPTION]\nRESET_NUMS=2\nRESET_STEP1=" + ResetStep(1) + "\nRESET_STEP2=" +
            kStatusStep + "\n");
  app_.SetCurrentOperDevPathNum(L"1-1");
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done && !A::Runner(app_).HasProcess()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    app_.Close();
    app_.ExitProcess();
  });
  EXPECT_FALSE(A::BurningSingleItemOption(app_, L"RESETOPTION", L"RESET", -1));
  done = true;
  stopper.join();
  EXPECT_TRUE(log_.Has("process dfu-util.exe execute error, exit code is 137"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningItem], try times [1] error !"));
}

// A device path enters the engine at three points: the current path for the steps, the status
// query's path, and the partition listing's path. Each refuses a path that could add arguments
// to the utility's command line or reach another folder, before anything is started.
TEST_F(StepsTest, DevicePathIsCheckedAtEveryEntryPoint) {
  AddDevice(state_, "1-1", {{"stage", "boot2"}});
  UseScript("[RESETOPTION]\nRESET_NUMS=2\nRESET_STEP1=" + ResetStep(1) + "\nRESET_STEP2=" +
            kStatusStep + "\n");
  // The refused forms are: a blank, a parent folder, a forward slash, a backslash, a quote, a tab,
  // and 101 characters, which is one over the 100-character limit.
  const std::wstring refused[] = {L"1-1 -D evil.bin -a 0", L"../1-1", L"1-1/2", L"1-1\\2",
                                  L"1-1\"", L"1-1\t-e", std::wstring(101, L'1')};
  for (const std::wstring& path : refused) {
    SCOPED_TRACE(Zemora::Unicode_to_UTF8(path));
    EXPECT_FALSE(app_.SetCurrentOperDevPathNum(path));
    // Not even the device the utility would pick without a path is touched.
    EXPECT_FALSE(A::BurningSingleItemOption(app_, L"RESETOPTION", L"RESET", -1));
    // With a refused path, and also with an empty path that means the refused current path, the
    // status query returns the status set here and starts nothing.
    app_.SetDevStatus(DfuUsbApp::DFU_STATUS_BOOT1);
    EXPECT_EQ(app_.GetDevStatus(L""), DfuUsbApp::DFU_STATUS_BOOT1);
    EXPECT_EQ(app_.GetDevStatus(path), DfuUsbApp::DFU_STATUS_BOOT1);
    std::map<std::wstring, std::wstring> subinfo;
    // A refused path gives an empty partition listing.
    EXPECT_EQ(A::Runner(app_).GetFlashItemSubinfo(path, L"Found DFU: [", subinfo), 0);
  }
  // Zero calls here means none of the 28 checks above started a child.
  EXPECT_EQ(Calls(), 0);
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::SetCurrentOperDevPathNum], the device path \"1-1 "
                       "-D evil.bin -a 0\" must not hold a blank",
                       google::GLOG_ERROR));
  EXPECT_TRUE(log_.Has("the device path was refused, step order is [", google::GLOG_ERROR));
  EXPECT_TRUE(log_.Has("in function[UseConsoleProcess::GetFlashItemSubinfo], the device path is "
                       "longer than 100 characters, refused!",
                       google::GLOG_ERROR));

  // An acceptable path is taken again, and the steps run with it.
  EXPECT_TRUE(app_.SetCurrentOperDevPathNum(L"1-1"));
  // This runs the reset step once and the status step once, which is why Calls reaches 2.
  EXPECT_TRUE(A::BurningSingleItemOption(app_, L"RESETOPTION", L"RESET", -1));
  EXPECT_EQ(Calls(), 2);
  app_.GetDevStatus(L"");
  EXPECT_EQ(Calls(), 3);  // the status query ran for the current path
  EXPECT_TRUE(app_.SetCurrentOperDevPathNum(L""));  // no path: the only device
}

TEST_F(StepsTest, ZeroAttemptsSkipAndEmptyListsSucceed) {
  AddDevice(state_, "1-1");
  // Item 4's first step has zero attempts and is skipped without counting as a failure. Only the
  // status step starts a child.
  UseScript("[SERPOPTION]\nIMGMAPPINGITEM4_NUMS=2\nIMGMAPPINGITEM4_STEP1=" + ResetStep(0) +
            "\nIMGMAPPINGITEM4_STEP2=" + kStatusStep + "\n");
  app_.SetCurrentOperDevPathNum(L"1-1");
  EXPECT_TRUE(A::BurningSingleItemOption(app_, L"SERPOPTION", L"IMGMAPPINGITEM", 4));
  EXPECT_EQ(Calls(), 1);  // only the status step ran
  // The script defines no steps for item 5, so its list is empty and succeeds. An empty step
  // vector with an empty key succeeds too, as the next line checks.
  EXPECT_TRUE(A::BurningSingleItemOption(app_, L"SERPOPTION", L"IMGMAPPINGITEM", 5));
  EXPECT_TRUE(A::BurningItem(app_, {}, L""));
  EXPECT_EQ(Calls(), 1);
}

// Both digest commands are handled inside the engine and never reach the utility, so the lists
// succeed with no child started. Here there is no item key and the upload file name is empty.
TEST_F(StepsTest, DigestCommandsAreNotStarted) {
  UseScript("");
  std::vector<TProtocolInfo> steps(2);
  steps[0].wstrOrder = L"#CALDOWNLOADFILEMD5";
  steps[1].wstrOrder = L"#CALREADFILEMD5";
  EXPECT_TRUE(A::BurningItem(app_, steps, L""));
  EXPECT_TRUE(A::FlashBurningItemOper(app_, {steps[0]}, L"", 0));
  EXPECT_EQ(Calls(), 0);
}

// The device is in boot2 and already partitioned. Item 3 maps to a 20000-byte random image. Its
// flash list is: download with -D, read back with -U and -Z, compute the read-back digest, and
// compare.
class FlashItemTest : public StepsTest {
 protected:
  void SetUp() override {
    StepsTest::SetUp();
    AddDevice(state_, "1-1", {{"stage", "boot2"}, {"partitioned", "1"}});
    image_ = dir_.path() / "kernel.bin";
    WriteFile(image_, RandomBytes(20000, seed_));
    UseScript(
        "[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=3\nIMGMAPPINGITEM3=" + image_.string() + "|+|1|+|\n"
        "[FLASHDOWNLOADOPTION]\nIMGMAPPINGITEM3_NUMS=4\n"
        "IMGMAPPINGITEM3_STEP1=0|+|||==||dfu-util.exe|+|#PATHNUM|+|-a|+|#20|+|#ITEMINDEX|+|#20|+|"
        "-D|+|#20|+|#ITEMFILENAME|+|||==||Error|+|||==||Done!|+|||==||\n"
        "IMGMAPPINGITEM3_STEP2=0|+|||==||dfu-util.exe|+|#PATHNUM|+|-a|+|#20|+|#ITEMINDEX|+|#20|+|"
        "-U|+|#20|+|#UPLOADDIR|+|#DEVNUM|+|_kernel_back.bin|+|#20|+|-Z|+|#20|+|#ACTUALFILESIZE|+|"
        "||==||Error|+|||==||Upload done.|+|||==||#DEVNUM|+|_kernel_back.bin|+|||==||\n"
        "IMGMAPPINGITEM3_STEP3=0|+|||==||#CALREADFILEMD5|+|||==||\n"
        "IMGMAPPINGITEM3_STEP4=0|+|||==||#COMPAREMD5|+|||==||\n");
    app_.SetCurrentOperDevPathNum(L"1-1");
    // The protocol must resolve before steps are expanded. The item file is set afterwards so the
    // steps use the test's image.
    ASSERT_TRUE(A::ResolveProtocol(app_));
    A::ItemFile(app_) = image_.wstring();
    // The base folder is the process's: no read-back file of an earlier test stays behind.
    Steps();  // names the read-back file
    // The read-back file's name only exists once Steps() has expanded #UPLOADDIR and #DEVNUM, so
    // the removal has to come after that call.
    std::filesystem::remove(std::filesystem::path(A::UploadFile(app_)));
  }

  std::vector<TProtocolInfo> Steps() {
    return A::Steps(app_, L"FLASHDOWNLOADOPTION", L"IMGMAPPINGITEM3");
  }
  // The digest of the image and its size, 20000 bytes, match what SetUp wrote.
  bool Burn(const std::vector<TProtocolInfo>& steps) {
    return A::FlashBurningItemOper(app_, steps, A::CalFileMd5(app_, image_.wstring()), 20000);
  }

  std::filesystem::path image_;
};

TEST_F(FlashItemTest, ReadBackMatchesTheImage) {
  // Both the host read-back file and the simulated flash copy must equal the image byte for byte.
  EXPECT_TRUE(Burn(Steps()));
  EXPECT_EQ(ReadWholeFile(std::filesystem::path(A::UploadFile(app_))), ReadWholeFile(image_));
  EXPECT_EQ(ReadWholeFile(state_ / "1-1" / "flash" / "kernel.bin"), ReadWholeFile(image_));
}

TEST_F(FlashItemTest, CorruptedReadBackFails) {
  // The corrupted read-back changes its digest, so the compare step fails and logs the download
  // digest.
  SetFaults(state_, {{"CORRUPT_UPLOAD", "1"}});
  EXPECT_FALSE(Burn(Steps()));
  EXPECT_TRUE(log_.Has("compare two MD5 error, downloadfile [" + image_.string() + "] MD5 is [",
                       google::GLOG_ERROR));
}

TEST_F(FlashItemTest, CompareWithoutReadBackDigestFails) {
  auto steps = Steps();
  // Index 2 is the read-back digest step. Without it the compare sees an empty upload digest,
  // which is logged as "MD5 is []".
  steps.erase(steps.begin() + 2);  // no #CALREADFILEMD5
  EXPECT_FALSE(Burn(steps));
  EXPECT_TRUE(log_.Has("], uploadfile [" + std::filesystem::path(A::UploadFile(app_)).string() +
                       "] MD5 is []!"));
}

// Both digests missing: no download digest, and no read-back file (the base folder is shared by
// the tests of one process, so one an earlier burn left is removed first). Two empty digests
// must never count as a match.
TEST_F(FlashItemTest, TwoMissingDigestsDoNotMatch) {
  auto steps = Steps();
  // Only the read-back digest step and the compare step remain.
  steps.erase(steps.begin(), steps.begin() + 2);  // no download, no read-back
  const std::filesystem::path upload(A::UploadFile(app_));
  std::filesystem::remove(upload);
  ASSERT_FALSE(std::filesystem::exists(upload));
  // An empty download digest is passed, and there is no read-back file.
  EXPECT_FALSE(A::FlashBurningItemOper(app_, steps, L"", 20000));
  EXPECT_TRUE(log_.Has("] MD5 is [], uploadfile [" + upload.string() + "] MD5 is []!",
                       google::GLOG_ERROR));
}

TEST_F(FlashItemTest, DigestCheckOffSkipsReadBackButNotPlainUploads) {
  // With the check off, the read-back and digest steps are skipped. Only the download starts a
  // child, so the corrupted-upload fault never comes into play.
  A::Md5Check(app_) = false;
  SetFaults(state_, {{"CORRUPT_UPLOAD", "1"}});
  auto steps = Steps();
  EXPECT_TRUE(Burn(steps));
  EXPECT_EQ(Calls(), 1);  // the download only
  // An upload without "-Z" is an ordinary step and runs.
  TProtocolInfo upload;
  // This order has no -Z and no digest step around it, so it is treated as an ordinary step and
  // becomes call 2.
  upload.wstrOrder = L"dfu-util.exe -p 1-1 -a 1 -U " + (dir_.path() / "plain.bin").wstring();
  upload.wstrOkPattern = L"Upload done.";
  EXPECT_TRUE(Burn({upload}));
  EXPECT_EQ(Calls(), 2);
}

TEST_F(FlashItemTest, CompareInBurningItemUsesTheItemFile) {
  // A successful burn first leaves a read-back file that matches the image.
  ASSERT_TRUE(Burn(Steps()));
  TProtocolInfo compare;
  compare.wstrOrder = L"#COMPAREMD5";
  EXPECT_TRUE(A::BurningItem(app_, {compare}, L"IMGMAPPINGITEM3"));
  // A five-byte read-back cannot match the 20000-byte image's digest.
  WriteFile(std::filesystem::path(A::UploadFile(app_)), "short");
  EXPECT_FALSE(A::BurningItem(app_, {compare}, L"IMGMAPPINGITEM3"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningItem], download file is " + image_.string() +
                       ", it md5 is "));
}

TEST_F(FlashItemTest, CompareInBurningItemWithoutItemFileFails) {
  TProtocolInfo compare;
  compare.wstrOrder = L"#COMPAREMD5";
  // The upload file does not exist. With an empty key, or a key that is not in the item map, the
  // compare has no download file and fails before reading anything. With the check off it
  // succeeds.
  A::UploadFile(app_) = (dir_.path() / "absent.bin").wstring();
  EXPECT_FALSE(A::BurningItem(app_, {compare}, L""));
  EXPECT_FALSE(A::BurningItem(app_, {compare}, L"IMGMAPPINGITEM9"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningItem], item [] has no download file"));
  EXPECT_FALSE(log_.Has("absent.bin] not exist error!"));  // nothing was read
  A::Md5Check(app_) = false;
  EXPECT_TRUE(A::BurningItem(app_, {compare}, L""));
}

// The IMGWIFIMAC key compares the identity file against the first six bytes of the read-back, so
// the two trailing bytes are ignored. IMGBTSN fails because no Bluetooth identity file is set.
TEST_F(FlashItemTest, IdentityCompareUsesTheFirstSixBytes) {
  const std::filesystem::path mac = dir_.path() / "1-1_Wifimac.dat";
  WriteFile(mac, std::string("\x0A\x1B\x2C\x3D\x4E\x5F", 6));
  const std::filesystem::path back = dir_.path() / "back.bin";
  WriteFile(back, std::string("\x0A\x1B\x2C\x3D\x4E\x5F\xff\xff", 8));
  A::WifimacFile(app_) = mac.wstring();
  A::UploadFile(app_) = back.wstring();
  TProtocolInfo compare;
  compare.wstrOrder = L"#COMPAREMD5";
  EXPECT_TRUE(A::BurningItem(app_, {compare}, L"IMGWIFIMAC"));
  EXPECT_FALSE(A::BurningItem(app_, {compare}, L"IMGBTSN"));  // no Bluetooth file set
}

TEST_F(StepsTest, ExampleScriptBurnsTheSimulatedChip) {
  // The example script with short polls, and host files for items 1 to 6.
  const std::filesystem::path script = dir_.path() / "example.ini";
  // A copy of the example script is used, so changing its poll values leaves the shared script
  // untouched.
  std::filesystem::copy_file(DFU_EXAMPLE_SCRIPT, script);
  const std::wstring scriptPath = script.wstring();
  Zemora::ini ini(scriptPath.c_str());
  ini.setInt(L"RUNTIMEPARAMOPTION", L"PIPESPYUPONTIMES", 3);
  ini.setInt(L"RUNTIMEPARAMOPTION", L"PIPESPYUPONBETWEENTIME", 100);
  DfuUsbApp::ReplaceWordMap words;
  const char* const names[] = {"boot1", "boot2", "kernel", "partition", "rootfs", "app"};
  for (int i = 1; i <= 6; ++i) {
    const std::filesystem::path file = dir_.path() / (std::string(names[i - 1]) + ".bin");
    // Sizes run from 4000 bytes for item 1 to 9000 bytes for item 6. The seed is offset by the
    // item number so each file's bytes differ.
    WriteFile(file, RandomBytes(3000 + 1000 * static_cast<size_t>(i), seed_ + static_cast<unsigned>(i)));
    // Entry i holds the host file path and its short name, for the replacement words of item i.
    words[i] = {file.wstring(), std::wstring(names[i - 1], names[i - 1] + std::strlen(names[i - 1]))};
  }
  AddDevice(state_, "1-1");
  app_.SetIniFile(script.wstring());
  app_.SetReplaceWord(words);
  app_.SetCurrentOperDevPathNum(L"1-1");
  ASSERT_TRUE(A::ResolveProtocol(app_));

  // Both boot stages run with an empty item key, so they do no item-file comparison.
  for (const wchar_t* boot : {L"IMGMAPPINGITEM1", L"IMGMAPPINGITEM2"}) {
    EXPECT_TRUE(A::BurningItem(app_, A::Steps(app_, L"BOOTOPTION", boot), L"")) << boot;
  }
  EXPECT_TRUE(A::BurningSingleItemOption(app_, L"SERPOPTION", L"IMGMAPPINGITEM", 4));
  // Each flash item gets its own file, digest and actual size, and the simulated flash copy is
  // checked against the host file.
  for (int item : {3, 5, 6}) {
    const std::wstring key = L"IMGMAPPINGITEM" + std::to_wstring(item);
    A::ItemFile(app_) = words[item][0];
    const uint32_t size = static_cast<uint32_t>(std::filesystem::file_size(words[item][0]));
    EXPECT_TRUE(A::FlashBurningItemOper(app_, A::Steps(app_, L"FLASHDOWNLOADOPTION", key),
                                        A::CalFileMd5(app_, words[item][0]), size))
        << item;
    EXPECT_EQ(ReadWholeFile(state_ / "1-1" / "flash" / (std::string(names[item - 1]) + ".bin")),
              ReadWholeFile(words[item][0]));
  }
  // After the reset, the simulator records the device back at the rom stage.
  EXPECT_TRUE(A::FullOptionOperation(app_, L"RESETOPTION", L"RESET", -1));
  EXPECT_NE(ReadWholeFile(state_ / "1-1" / "device.conf").find("stage=rom"), std::string::npos);
}

}  // namespace
