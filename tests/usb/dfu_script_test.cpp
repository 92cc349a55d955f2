// Reading the operation script: settings, item map, step lines and placeholders.
#include <gtest/gtest.h>

#include "usb/DfuUsbApp.h"
#include "usb_test_support.h"

namespace {

using usb_test::LogCapture;
using usb_test::TempDir;
using usb_test::WriteFile;
using A = DfuUsbAppTestAccess;

// Each test writes an INI-style script into its own temporary directory and hands it to a
// DfuUsbApp. The tests then read and set the engine's inner state through DfuUsbAppTestAccess,
// aliased A.
class ScriptTest : public testing::Test {
 protected:
  // Writes the script and hands it to the engine.
  void UseScript(const std::string& text) {
    // The path is the same on every call, so calling UseScript again within a test overwrites the
    // earlier script before the engine reads it.
    script_ = dir_.path() / "operation.ini";
    WriteFile(script_, text);
    // SetIniFile applies the runtime settings at once, as RuntimeSettingsAndTheirDefaults shows,
    // while the item map waits for ResolveProtocol.
    app_.SetIniFile(script_.wstring());
  }

  TempDir dir_;
  std::filesystem::path script_;
  DfuUsbApp app_;
};

// The expected read-back directory is CORVANE_ROOT followed by "/upload/", so tests using it need
// that environment variable set.
std::wstring UploadDir() {
  return std::filesystem::path(std::getenv("CORVANE_ROOT")).wstring() + L"/upload/";
}

// A step line's fields are, in order: log flag, command words, error pattern, ok pattern,
// read-back file name and attempts. The command words are joined with no separator. So
// "dfu-util.exe" + "#PATHNUM" (" -p 1-1 ") + "-a" + " " + "2" + " " + "-D" + " " + the kernel path
// gives the first command.
TEST_F(ScriptTest, WorkedExampleGivesTheTwoRecords) {
  const std::filesystem::path kernel = dir_.path() / "kernel.bin";
  WriteFile(kernel, std::string(12345, 'k'));
  UseScript(
      "[RUNTIMEPARAMOPTION]\nPARTIONINDEX=4\n"
      "[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=3\n"
      "IMGMAPPINGITEM1=boot1.bin|+|0|+|\nIMGMAPPINGITEM2=boot2.bin|+|0|+|\n"
      "IMGMAPPINGITEM3=" + kernel.string() + "|+|2|+|\n"
      "[FLASHDOWNLOADOPTION]\nIMGMAPPINGITEM3_NUMS=2\n"
      "IMGMAPPINGITEM3_STEP1=0|+|||==||dfu-util.exe|+|#PATHNUM|+|-a|+|#20|+|#ITEMINDEX|+|#20|+|-D|+|"
      "#20|+|#ITEMFILENAME|+|||==||error|+|||==||Done|+|||==||||==||3|+|||==||\n"
      "IMGMAPPINGITEM3_STEP2=0|+|||==||dfu-util.exe|+|#PATHNUM|+|-a|+|#20|+|#ITEMINDEX|+|#20|+|-U|+|"
      "#20|+|#UPLOADDIR|+|kernel_back.bin|+|#20|+|-Z|+|#20|+|#ACTUALFILESIZE|+|||==||||==||Done|+|"
      "||==||kernel_back.bin|+|||==||\n");
  // The device path feeds #PATHNUM; without it the word would expand to a single blank.
  app_.SetCurrentOperDevPathNum(L"1-1");
  // The item map must be built before Steps so that #ITEMINDEX and #ITEMFILENAME can find
  // IMGMAPPINGITEM3.
  ASSERT_TRUE(A::ResolveProtocol(app_));

  const auto steps = A::Steps(app_, L"FLASHDOWNLOADOPTION", L"IMGMAPPINGITEM3");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_FALSE(steps[0].bLogRecv);
  EXPECT_EQ(steps[0].wstrOrder, L"dfu-util.exe -p 1-1 -a 2 -D " + kernel.wstring());
  EXPECT_EQ(steps[0].wstrErrorPattern, L"error");
  EXPECT_EQ(steps[0].wstrOkPattern, L"Done");
  EXPECT_EQ(steps[0].tryTimes, 3);
  // #ACTUALFILESIZE gives 12345, the size of the kernel file last named by #ITEMFILENAME in step
  // 1. Step 2 has no attempts field, so it defaults to 1.
  EXPECT_EQ(steps[1].wstrOrder,
            L"dfu-util.exe -p 1-1 -a 2 -U " + UploadDir() + L"kernel_back.bin -Z 12345");
  EXPECT_EQ(steps[1].wstrErrorPattern, L"");
  EXPECT_EQ(steps[1].wstrOkPattern, L"Done");
  EXPECT_EQ(steps[1].tryTimes, 1);
  // The fifth field of step 2 becomes the read-back file under the upload directory, and reading
  // the steps also creates that directory.
  EXPECT_EQ(A::UploadFile(app_), UploadDir() + L"kernel_back.bin");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(UploadDir())));
}

TEST_F(ScriptTest, StepFieldsDefaultsAndOddities) {
  UseScript(
      "[RESETOPTION]\nRESET_NUMS=5\n"
      // #PATHNUM without a device path is one blank.
      "RESET_STEP1=1|+|||==||dfu-util.exe|+|#PATHNUM|+|-l|+|||==||\n"
      // "#20#20" is not a placeholder; an attempts field of 0 keeps the step.
      "RESET_STEP2=0|+|||==||echo|+|#20#20|+|x|+|||==||E|+|||==||OK|+|||==||||==||0|+|||==||\n"
      // Fields after the sixth are ignored; a missing step line gives a default record.
      "RESET_STEP3=7|+|||==||a|+|||==||b|+|||==||c|+|||==||||==||2|+|||==||ignored|+|||==||\n"
      "RESET_STEP5=0|+|||==||#UNKNOWN|+|#13|+|#10|+|||==||\n");
  const auto steps = A::Steps(app_, L"RESETOPTION", L"RESET");
  // RESET_NUMS=5 yields five records even though no RESET_STEP4 line exists.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_TRUE(steps[0].bLogRecv);
  EXPECT_EQ(steps[0].wstrOrder, L"dfu-util.exe -l");
  EXPECT_EQ(steps[0].tryTimes, 1);
  // The literal "#20#20" sits between "echo" and "x" with nothing added.
  EXPECT_EQ(steps[1].wstrOrder, L"echo#20#20x");
  EXPECT_EQ(steps[1].tryTimes, 0);
  // The ok pattern is the fourth field ("c") and the attempts the sixth ("2"); the seventh field
  // has no effect.
  EXPECT_EQ(steps[2].wstrOkPattern, L"c");
  EXPECT_EQ(steps[2].tryTimes, 2);
  // The missing STEP4 gives an empty command with one attempt.
  EXPECT_EQ(steps[3].wstrOrder, L"");
  EXPECT_EQ(steps[3].tryTimes, 1);
  // An unknown word is kept verbatim, while #13 and #10 become CR and LF.
  EXPECT_EQ(steps[4].wstrOrder, L"#UNKNOWN\r\n");
  // No step named an upload file: the read-back file is cleared by every read.
  A::UploadFile(app_) = L"/stale";
  A::Steps(app_, L"RESETOPTION", L"RESET");
  EXPECT_EQ(A::UploadFile(app_), L"");
  // An unknown prefix or section gives an empty vector rather than default records.
  EXPECT_TRUE(A::Steps(app_, L"RESETOPTION", L"NOSUCHPREFIX").empty());
  EXPECT_TRUE(A::Steps(app_, L"NOSUCHSECTION", L"RESET").empty());
}

// Expand takes one word and an item key. The item words look the key up in the item map and give
// "" for an absent key. Matching is exact and case-sensitive, so "#pathnum" and a lone "#" stay as
// written.
TEST_F(ScriptTest, PlaceholdersExpand) {
  UseScript("[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=1\nIMGMAPPINGITEM1=/img/b1.bin|+|7|+|\n");
  ASSERT_TRUE(A::ResolveProtocol(app_));
  A::FlashAddress(app_) = L"0x1000";
  A::FlashLength(app_) = L"4096";
  A::FlashDumpFile(app_) = L"/tmp/dump.bin";
  A::WifimacFile(app_) = L"/logs/1-1_Wifimac.dat";
  A::BtsnFile(app_) = L"/logs/1-1_Btsn.dat";
  A::WifiBtNumber(app_) = L"9";
  const struct {
    const wchar_t* word;
    const wchar_t* prefix;
    std::wstring expansion;
  } cases[] = {
      {L"#20", L"", L" "},
      {L"#13", L"", L"\r"},
      {L"#10", L"", L"\n"},
      {L"#20#20", L"", L"#20#20"},
      {L"#PATHNUM", L"", L" "},
      {L"#DEVNUM", L"", L""},
      {L"#ITEMINDEX", L"IMGMAPPINGITEM1", L"7"},
      {L"#ITEMFILENAME", L"IMGMAPPINGITEM1", L"/img/b1.bin"},
      {L"#ITEMINDEX", L"IMGMAPPINGITEM2", L""},
      {L"#ITEMFILENAME", L"RESET", L""},
      {L"#FLASHADDRESS", L"", L"0x1000"},
      {L"#FLASHLENGTH", L"", L"4096"},
      {L"#SELFLASHDUMPFILE", L"", L"/tmp/dump.bin"},
      {L"#ITEMFILEWIFIMACNAME", L"", L"/logs/1-1_Wifimac.dat"},
      {L"#ITEMFILEBTSNNAME", L"", L"/logs/1-1_Btsn.dat"},
      {L"#WIFIBTINDEX", L"", L"9"},
      {L"#UPLOADDIR", L"", UploadDir()},
      {L"#pathnum", L"", L"#pathnum"},
      {L"#", L"", L"#"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(A::Expand(app_, c.word, c.prefix), c.expansion) << c.word;
  }
  // With a device path set, #PATHNUM wraps it as " -p <path> " with blanks on both sides, while
  // #DEVNUM gives the bare path.
  app_.SetCurrentOperDevPathNum(L"1-1.4");
  EXPECT_EQ(A::Expand(app_, L"#PATHNUM", L""), L" -p 1-1.4 ");
  EXPECT_EQ(A::Expand(app_, L"#DEVNUM", L""), L"1-1.4");
}

// #ACTUALFILESIZE reports the size of the file named by the most recent #ITEMFILENAME expansion.
// It gives "0" before any such expansion and for a file that does not exist.
TEST_F(ScriptTest, ActualFileSizeFollowsTheLastItemFile) {
  const std::filesystem::path small = dir_.path() / "small.bin";
  WriteFile(small, std::string(10, 's'));
  UseScript("[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=2\nIMGMAPPINGITEM1=" + small.string() +
            "|+|0|+|\nIMGMAPPINGITEM2=" + (dir_.path() / "missing.bin").string() + "|+|0|+|\n");
  ASSERT_TRUE(A::ResolveProtocol(app_));
  EXPECT_EQ(A::Expand(app_, L"#ACTUALFILESIZE", L""), L"0");
  A::Expand(app_, L"#ITEMFILENAME", L"IMGMAPPINGITEM1");
  EXPECT_EQ(A::Expand(app_, L"#ACTUALFILESIZE", L""), L"10");
  A::Expand(app_, L"#ITEMFILENAME", L"IMGMAPPINGITEM2");
  EXPECT_EQ(A::Expand(app_, L"#ACTUALFILESIZE", L""), L"0");
}

// IMGMAPPINGITEM3 shows that reading an item's words stops at the first empty word, so "dropped"
// never reaches the map. IMGMAPPINGITEM4 shows that non-empty words after the index are kept.
// Items 2 and 6 are absent from the result.
TEST_F(ScriptTest, ItemMapTakesHostPathsAndStopsAtAnEmptyWord) {
  UseScript(
      "[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=6\n"
      "IMGMAPPINGITEM1=#FILE|+|3|+|\n"
      "IMGMAPPINGITEM2=#FILE|+|4|+|\n"
      "IMGMAPPINGITEM3=/img/a.bin|+|5|+||+|dropped|+|\n"
      "IMGMAPPINGITEM4=/img/p.bin|+|1|+|extra|+|\n"
      "IMGMAPPINGITEM5=#FILE|+|6|+|\n"
      "IMGMAPPINGITEM6=\n");
  // Replacement entries are keyed by item number, and the first string of an entry replaces the
  // file field. Item 1 gets "/host/boot1.bin". Item 5 has an empty entry and gets an empty path.
  app_.SetReplaceWord({{1, {L"/host/boot1.bin", L"BOOT1"}}, {5, {}}});
  ASSERT_TRUE(A::ResolveProtocol(app_));
  const DfuUsbApp::ItemInfoMap expected = {
      {L"IMGMAPPINGITEM1", {L"/host/boot1.bin", L"3"}},
      {L"IMGMAPPINGITEM3", {L"/img/a.bin", L"5"}},
      {L"IMGMAPPINGITEM4", {L"/img/p.bin", L"1", L"extra"}},
      {L"IMGMAPPINGITEM5", {L"", L"6"}},
  };
  EXPECT_EQ(A::ItemMap(app_), expected);
}

// A count of 0 makes ResolveProtocol fail, clears any earlier map and logs an error. A negative
// count succeeds with an empty map.
TEST_F(ScriptTest, ItemCountDecidesTheResult) {
  LogCapture log;
  UseScript("[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=0\n");
  A::ItemMap(app_)[L"old"] = {L"x"};
  EXPECT_FALSE(A::ResolveProtocol(app_));
  EXPECT_TRUE(A::ItemMap(app_).empty());
  EXPECT_TRUE(log.Has("get burning item num is 0!", google::GLOG_ERROR));

  UseScript("[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=-1\n");
  EXPECT_TRUE(A::ResolveProtocol(app_));
  EXPECT_TRUE(A::ItemMap(app_).empty());
}

TEST_F(ScriptTest, StopRequestEndsTheItemMap) {
  UseScript("[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=1\nIMGMAPPINGITEM1=a|+|0|+|\n");
  LogCapture log;
  // Close sets the stop request that ResolveProtocol checks while reading items, so it returns
  // false and logs the warning.
  app_.Close();
  EXPECT_FALSE(A::ResolveProtocol(app_));
  EXPECT_TRUE(log.Has("in function[DfuUsbApp::ResolveProtocol], warning, stop burning !",
                      google::GLOG_INFO));
}

TEST_F(ScriptTest, RuntimeSettingsAndTheirDefaults) {
  UseScript("[OTHER]\nX=1\n");
  // With no RUNTIMEPARAMOPTION section, the defaults are 2 spy attempts, 700 and 100
  // between-times, the "Found DFU: [" pattern, MD5 check on and partition index 4.
  EXPECT_EQ(A::Runner(app_).GetPipeSpyUponTimes(), 2);
  EXPECT_EQ(A::Runner(app_).GetPipeSpyUponBetweenTime(), 700);
  EXPECT_EQ(A::Runner(app_).GetGetDevInfoBetweenTime(), 100);
  EXPECT_EQ(A::FindDevicePattern(app_), L"Found DFU: [");
  EXPECT_TRUE(A::Md5Check(app_));
  EXPECT_EQ(A::PartionIndex(app_), 4);

  UseScript(
      "[RUNTIMEPARAMOPTION]\nPIPESPYUPONTIMES=5\nPIPESPYUPONBETWEENTIME=30\n"
      "GETDEVINFOBETWEENTIME=7\nFINDDEVICEPATTERN=Found Sim\nISMD5CHECK=FALSE\nPARTIONINDEX=6\n"
      "WIFIBTNAME=wifibt\nWIFIBTNUMBER=8\n");
  EXPECT_EQ(A::Runner(app_).GetPipeSpyUponTimes(), 5);
  EXPECT_EQ(A::Runner(app_).GetPipeSpyUponBetweenTime(), 30);
  EXPECT_EQ(A::Runner(app_).GetGetDevInfoBetweenTime(), 7);
  EXPECT_EQ(A::FindDevicePattern(app_), L"Found Sim");
  EXPECT_FALSE(A::Md5Check(app_));
  EXPECT_EQ(A::PartionIndex(app_), 6);
  EXPECT_EQ(A::WifiBtName(app_), L"wifibt");
  EXPECT_EQ(A::WifiBtNumber(app_), L"8");

  // Values that are not positive leave the timings alone; an empty pattern keeps the old one.
  LogCapture log;
  // ISMD5CHECK=1 does not turn the check back on after FALSE. PARTIONINDEX=0 is stored but logged
  // as an error.
  UseScript(
      "[RUNTIMEPARAMOPTION]\nPIPESPYUPONTIMES=0\nPIPESPYUPONBETWEENTIME=-1\n"
      "GETDEVINFOBETWEENTIME=0\nFINDDEVICEPATTERN=\nISMD5CHECK=1\nPARTIONINDEX=0\n");
  EXPECT_EQ(A::Runner(app_).GetPipeSpyUponTimes(), 5);
  EXPECT_EQ(A::Runner(app_).GetPipeSpyUponBetweenTime(), 30);
  EXPECT_EQ(A::Runner(app_).GetGetDevInfoBetweenTime(), 7);
  EXPECT_EQ(A::FindDevicePattern(app_), L"Found Sim");
  EXPECT_FALSE(A::Md5Check(app_));
  EXPECT_EQ(A::PartionIndex(app_), 0);
  EXPECT_TRUE(log.Has("in function[DfuUsbApp::GetRuntimeParam], m_iPartionIndex error, "
                      "m_iPartionIndex value is 0",
                      google::GLOG_ERROR));
}

// The constructor only stores the script path and replacement words, so the runner keeps its
// default 2 until ResolveProtocol reads the items and applies the replacement for item 1.
TEST_F(ScriptTest, ConstructorStoresTheScriptWithoutReadingIt) {
  const std::filesystem::path script = dir_.path() / "c.ini";
  WriteFile(script, "[RUNTIMEPARAMOPTION]\nPIPESPYUPONTIMES=9\n"
                    "[ITEMIMGMAPINGOPTION]\nIMGMAPPINGNUMS=1\nIMGMAPPINGITEM1=#F|+|2|+|\n");
  DfuUsbApp app(script.wstring(), {{1, {L"/host/one.bin", L"ONE"}}});
  EXPECT_EQ(A::Runner(app).GetPipeSpyUponTimes(), 2);
  ASSERT_TRUE(A::ResolveProtocol(app));
  EXPECT_EQ(A::ItemMap(app).at(L"IMGMAPPINGITEM1"),
            (std::vector<std::wstring>{L"/host/one.bin", L"2"}));
}

}  // namespace
