// Identity values, flash dumps and the full burn, with the sample operation script against the
// DFU utility simulator; the identity byte files and how bad hexadecimal text and device paths
// are refused.
#include <stdlib.h>

#include <cwchar>

#include "dfu_burn_fixture.h"
#include "zemora/ini.h"

namespace {

using dfu_test::BurnFixture;
using dfu_test::kImageNames;
using dfu_test::Status;
using A = DfuUsbAppBurnTestAccess;

// Six raw bytes used as the WIFIMAC file content. The explicit length of 6 fixes the string's size
// whatever the bytes are, and the tests expect them to read back as the text 0A1B2C3D4E5F.
const std::string kMacBytes("\x0A\x1B\x2C\x3D\x4E\x5F", 6);

// Folder where identity byte files land in a full burn. It is built from the CORVANE_ROOT
// environment variable, and std::getenv returns null when that is unset, so these tests rely on
// the fixture's environment setting it.
std::filesystem::path LogsFolder() {
  return std::filesystem::path(std::getenv("CORVANE_ROOT")) / "Logs";
}

// Adds to the burn fixture only a helper that writes identity byte files.
class IdentityTest : public BurnFixture {
 protected:
  // Writes the bytes verbatim into the test's temporary folder under the given name, and returns
  // the full path as a wide string, the form the identity write calls take.
  std::wstring ByteFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path file = dir_.path() / name;
    usb_test::WriteFile(file, bytes);
    return file.wstring();
  }
};

TEST_F(IdentityTest, WrittenValuesReadBackAsUpperCaseDigits) {
  std::wstring macFile = ByteFile("mac.dat", kMacBytes);
  std::wstring btFile = ByteFile("bt.dat", std::string("\xab\xcd\xef\x01\x23\x45", 6));
  ASSERT_TRUE(app_.BurningWifimac(macFile));
  ASSERT_TRUE(app_.BurningBtsn(btFile));
  EXPECT_TRUE(Status().Has("开始执行WIFIMAC写入操作"));
  EXPECT_TRUE(Status().Has("WIFIMAC写入成功"));
  EXPECT_TRUE(Status().Has("BTSN写入成功"));
  EXPECT_NE(DeviceConf().find("stage=rom"), std::string::npos);  // each write ends with a reset

  // The starting text shows that a successful read replaces what the caller passed instead of
  // keeping or appending to it.
  std::wstring mac = L"untouched";
  std::wstring bt;
  ASSERT_TRUE(app_.ReadWifimac(mac));
  ASSERT_TRUE(app_.ReadBtsn(bt));
  EXPECT_EQ(mac, L"0A1B2C3D4E5F");
  EXPECT_EQ(bt, L"ABCDEF012345");
  EXPECT_TRUE(Status().Has("开始执行BTSN读取操作"));
  EXPECT_TRUE(Status().Has("WIFIMAC读取成功"));
  // The status was not cleared, so this covers the writes as well as the reads: none of them calls
  // the reset-button callback.
  EXPECT_EQ(Status().ResetButtonCount(), 0);

  // A byte file whose name would add arguments to the utility's command is refused unrun.
  const long calls = Calls();
  // The blank would split the path into two arguments on the utility's command line, so the write
  // must be refused, with Calls() unchanged.
  std::wstring blank = ByteFile("mac file.dat", kMacBytes);
  EXPECT_FALSE(app_.BurningWifimac(blank));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningWifimac], item file ["));
  EXPECT_EQ(Calls(), calls);
}

TEST_F(IdentityTest, CorruptedIdentityWriteFailsItsCompare) {
  std::wstring macFile = ByteFile("mac.dat", kMacBytes);
  // With CORRUPT_UPLOAD the simulator returns altered data on read-back, so the compare after the
  // download fails and the write stops before its reset.
  usb_test::SetFaults(state_, {{"CORRUPT_UPLOAD", "1"}});
  EXPECT_FALSE(app_.BurningWifimac(macFile));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningItem], download file is " +
                       std::filesystem::path(macFile).string()));
  EXPECT_TRUE(Status().Has("WIFIMAC写入失败"));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::BurningWifimac], FullOptionOperation error !"));
  EXPECT_NE(DeviceConf().find("stage=boot2"), std::string::npos);  // no reset
}

TEST_F(IdentityTest, ReadBackOfSevenBytesIsRefused) {
  std::wstring macFile = ByteFile("mac.dat", kMacBytes);
  ASSERT_TRUE(app_.BurningWifimac(macFile));
  // A script whose read step fetches one byte too many.
  std::wstring step;
  // The script's first WIFIMAC read step is copied so that only its byte-count field is changed;
  // the rest of the step stays as the sample script has it.
  Zemora::ini(script_.wstring().c_str()).getString(L"WIFIMACREADOPTION", L"IMGWIFIMAC_STEP1", step);
  // The matched text is 15 wide characters long, the count passed to replace below, so the swap
  // changes only the 6 to a 7.
  const size_t size = step.find(L"-Z|+|#20|+|6|+|");
  ASSERT_NE(size, std::wstring::npos);
  step.replace(size, 15, L"-Z|+|#20|+|7|+|");
  SetScriptValue(L"WIFIMACREADOPTION", L"IMGWIFIMAC_STEP1", step);
  Status().Clear();

  std::wstring mac = L"untouched";
  EXPECT_FALSE(app_.ReadWifimac(mac));
  // A refused read leaves the output argument as it was.
  EXPECT_EQ(mac, L"untouched");
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::ReadWifimac], dwFileLen is 7, length is not 6 !",
                       google::GLOG_ERROR));
  EXPECT_NE(DeviceConf().find("stage=boot2"), std::string::npos);  // no reset
  // The read step's success comes first; the refused value has the last word.
  const std::vector<std::string> texts = Status().Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "WIFIMAC读取成功");
  EXPECT_EQ(texts.back(), "WIFIMAC读取失败");
}

TEST_F(IdentityTest, FullBurnWritesImagesAndBothIdentityFiles) {
  // The lower-case WIFIMAC text still yields the bytes of kMacBytes. Both files are named after
  // the device path 1-1.
  app_.SetWifimacAndBtsn(L"0a1b2c3d4e5f", L"112233445566");  // lower case is accepted
  ASSERT_TRUE(app_.FullDfuUsbTypeStartBurning());
  // The test access class exposes the device state; DFU_STATUS_BURNED is expected only after the
  // full burn succeeds.
  EXPECT_EQ(A::DevStatus(app_), DfuUsbApp::DFU_STATUS_BURNED);
  EXPECT_EQ(corvane_test::ReadWholeFile(LogsFolder() / "1-1_Wifimac.dat"), kMacBytes);
  EXPECT_EQ(corvane_test::ReadWholeFile(LogsFolder() / "1-1_Btsn.dat"),
            std::string("\x11\x22\x33\x44\x55\x66", 6));
  for (const char* name : kImageNames) EXPECT_EQ(Flash(name), Image(name)) << name;
  // The full burn neither sends the standard burn's final success text nor calls the reset-button
  // callback.
  EXPECT_FALSE(Status().Has("设备烧录成功"));
  EXPECT_EQ(Status().ResetButtonCount(), 0);

  std::wstring mac;
  std::wstring bt;
  ASSERT_TRUE(app_.ReadWifimac(mac));
  ASSERT_TRUE(app_.ReadBtsn(bt));
  EXPECT_EQ(mac, L"0A1B2C3D4E5F");
  EXPECT_EQ(bt, L"112233445566");
}

TEST_F(IdentityTest, FullBurnAfterCloseFailsAtTheFirstStopCheck) {
  app_.SetWifimacAndBtsn(L"0A1B2C3D4E5F", L"112233445566");
  // Close sets the stop request before the burn starts. ResolveProtocol checks it first, so no
  // utility run happens and the state never reaches BURNED.
  app_.Close();
  EXPECT_FALSE(app_.FullDfuUsbTypeStartBurning());
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::ResolveProtocol], warning, stop burning !",
                       google::GLOG_INFO));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::FullDfuUsbTypeStartBurning], SetSubregion error!"));
  EXPECT_EQ(Calls(), 0);
  EXPECT_NE(A::DevStatus(app_), DfuUsbApp::DFU_STATUS_BURNED);
}

TEST_F(IdentityTest, HexTextIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::wstring hex;
    const char* log;  // empty: accepted
    std::string bytes;
  };
  const Case kCases[] = {
      {L"0A1B2C3D4E5F", "", kMacBytes},
      {L"0a1B2c3D4e5F", "", kMacBytes},
      {std::wstring(256, L'f'), "", std::string(128, '\xff')},
      {std::wstring(258, L'F'), "hex text has 258 characters, more than 256, refused!", ""},
      {L"0A1B2C3D4E5", "hex text [0A1B2C3D4E5] has an odd number of characters, refused!", ""},
      {L"0A1B2C3D4E5G", "hex text [0A1B2C3D4E5G] holds a character that is not hexadecimal", ""},
      {L"0x1B2C3D4E5F", "hex text [0x1B2C3D4E5F] holds a character that is not hexadecimal", ""},
      {L"0A 1B2C3D4E5", "hex text [0A 1B2C3D4E5] holds a character that is not hexadecimal", ""},
      {L"", "hex text is empty, refused!", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.hex.begin(), c.hex.end()));
    // The file left by an earlier accepted case is removed, so the existence check for a refused
    // case reflects only this call.
    std::filesystem::remove(LogsFolder() / "case.dat");
    // The starting text shows that a refused conversion leaves the output path untouched.
    std::wstring path = L"unchanged";
    const bool accepted = A::HexStrToBinSerialToFile(app_, c.hex, L"case.dat", path);
    // A case is meant to be accepted exactly when its log text is empty.
    EXPECT_EQ(accepted, *c.log == '\0');
    if (accepted) {
      EXPECT_EQ(path, (LogsFolder() / "case.dat").wstring());
      EXPECT_EQ(corvane_test::ReadWholeFile(LogsFolder() / "case.dat"), c.bytes);
    } else {
      EXPECT_EQ(path, L"unchanged");
      EXPECT_FALSE(std::filesystem::exists(LogsFolder() / "case.dat"));
      EXPECT_TRUE(log_.Has(std::string("in function[DfuUsbApp::HexStrToBinSerialToFile], ") + c.log,
                           google::GLOG_ERROR));
    }
  }

  // In a full burn the refusal ends the burn before the utility runs.
  app_.SetWifimacAndBtsn(L"0A1B2C3D4E5F", L"11223344556");
  EXPECT_FALSE(app_.FullDfuUsbTypeStartBurning());
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::FullDfuUsbTypeStartBurning], "
                       "HexStrToBinSerialToFile error, m_strBtsn is [11223344556], strFileName is "
                       "[1-1_Btsn.dat] !"));
  EXPECT_EQ(Calls(), 0);
}

TEST_F(IdentityTest, DevicePathCannotPlaceAFileOutsideLogs) {
  // The parent of Logs, where a name starting with ../ would land.
  const std::filesystem::path root = LogsFolder().parent_path();
  app_.SetWifimacAndBtsn(L"0A1B2C3D4E5F", L"112233445566");
  // The cases cover a parent reference, a bare parent, both separator kinds, an absolute path and
  // a blank that would split the command.
  for (const wchar_t* device : {L"../escape", L"..", L"sub/escape", L"sub\\escape",
                                L"/tmp/escape", L"1-1 -D x"}) {
    SCOPED_TRACE(std::string(device, device + std::wcslen(device)));
    // Refused where it enters; the burn then runs no step and writes no identity file.
    EXPECT_FALSE(app_.SetCurrentOperDevPathNum(device));
    EXPECT_FALSE(app_.FullDfuUsbTypeStartBurning());
  }
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::SetCurrentOperDevPathNum], the device path "
                       "\"../escape\" must not hold"));
  // The identity file's own name check stays as a second line of defence.
  std::wstring refused;
  // The conversion is called directly with a climbing name, without going through
  // SetCurrentOperDevPathNum.
  EXPECT_FALSE(A::HexStrToBinSerialToFile(app_, L"0A1B2C3D4E5F", L"../escape_Wifimac.dat", refused));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::HexStrToBinSerialToFile], file name [../escape_"
                       "Wifimac.dat] is refused"));
  EXPECT_FALSE(std::filesystem::exists(root / "escape_Wifimac.dat"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape_Wifimac.dat"));
  // A name holding a separator must not create a subfolder either.
  EXPECT_FALSE(std::filesystem::exists(LogsFolder() / "sub"));
  EXPECT_EQ(Calls(), 0);

  // A dotted USB path is a plain name.
  std::wstring path;
  // A dot inside a name is accepted: 2-1.4 lands directly in Logs.
  EXPECT_TRUE(A::HexStrToBinSerialToFile(app_, L"0A1B2C3D4E5F", L"2-1.4_Wifimac.dat", path));
  EXPECT_EQ(path, (LogsFolder() / "2-1.4_Wifimac.dat").wstring());
}

TEST_F(IdentityTest, DumpCopiesTheRegion) {
  ASSERT_TRUE(app_.DfuUsbTypeStartBurning());
  Status().Clear();
  const std::filesystem::path dump = dir_.path() / "dump.bin";
  ASSERT_TRUE(app_.ReadFlashDump(L"0x10", L"64", dump.wstring()));
  // The address 0x10 is hexadecimal and the length 64 is decimal, so the dump is bytes 16 to 79 of
  // the kernel image.
  EXPECT_EQ(corvane_test::ReadWholeFile(dump), Image("kernel").substr(16, 64));
  EXPECT_EQ(Status().Texts().back(), "flashdump读取成功");
  EXPECT_TRUE(Status().Has("开始执行flashdump读取操作"));
  EXPECT_NE(DeviceConf().find("stage=rom"), std::string::npos);

  // Texts that would add arguments to the utility's command are refused before any run.
  const long calls = Calls();
  EXPECT_FALSE(app_.ReadFlashDump(L"0x10", L"64 -D x", dump.wstring()));
  // An output path wrapped in quotes is refused the same way.
  EXPECT_FALSE(app_.ReadFlashDump(L"0x10", L"64", L"\"a b\""));
  EXPECT_TRUE(log_.Has("in function[DfuUsbApp::ReadFlashDump], argument [64 -D x] holds a blank "
                       "or a quote, refused!"));
  EXPECT_EQ(Calls(), calls);

  // A script without dump steps still partitions and resets.
  SetScriptValue(L"FLASHDUMPOPTION", L"FLASHDUMP_NUMS", L"0");
  // With FLASHDUMP_NUMS at 0 the dump runs no step of its own, yet it still returns true.
  EXPECT_TRUE(app_.ReadFlashDump(L"0", L"1", dump.wstring()));
  // Boot stages with their state checks, partition table, partition listing, reset.
  EXPECT_EQ(Calls(), calls + 7);
}

}  // namespace
