// Station settings from tarvikdebug.ini, the serial options rules, and the base-folder helper.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "test_support.h"
#include "zemora/ini.h"
#include "zemora/path.h"

namespace {

using namespace package_test;

// Each test gets its own temp folder holding tarvikdebug.ini.
class StationSettingsTest : public ::testing::Test {
 protected:
  std::wstring Ini() const { return (dir_.path() / "tarvikdebug.ini").wstring(); }
  void WriteIni(const std::string& text) { WriteFile(dir_.path() / "tarvikdebug.ini", text); }
  // Reads the raw text stored under UARTOPTION. The value starts as "<missing>", and an assertion
  // sees that text if getString does not fill it.
  std::wstring Stored(const wchar_t* key) const {
    std::wstring value = L"<missing>";
    Zemora::ini(Ini().c_str()).getString(L"UARTOPTION", key, value);
    return value;
  }

  TempDir dir_;
};

TEST_F(StationSettingsTest, CompleteFile) {
  WriteIni(
      "[UARTOPTION]\nPORT=3\nBAUDRATE=115200\nHBAUDRATE=1500000\nDATABIT=8\nCHECK=None\n"
      "STOPBIT=1\nUARTOPERTYPE=0\n[TRANSFERTYPE]\nUART=1\n[DOWNLOAD_OPTION]\nDONOT_CHECK_MD5=1\n");
  StationSettings settings;
  LoadStationSettings(settings, Ini());
  EXPECT_EQ(settings.m_iPort, 3);
  EXPECT_EQ(settings.m_iHighBaudRate, 1500000);
  EXPECT_EQ(settings.m_iDoNotCheckMd5, 1);
  // PortSettingsText writes rate, parity letter, data bits and stop bits. CHECK=None shows as N.
  EXPECT_EQ(PortSettingsText(settings, settings.m_iBaudRate), "115200, N, 8, 1");
  EXPECT_EQ(PortSettingsText(settings, settings.m_iHighBaudRate), "1500000, N, 8, 1");
}

TEST_F(StationSettingsTest, ParityLetterIsTheFirstCharacterAsStored) {
  const struct {
    const char* check;
    char letter;
  } cases[] = {{"even", 'e'}, {"Even", 'E'}, {"Space", 'S'}, {"", '\0'}};
  for (const auto& c : cases) {
    WriteIni(std::string("[UARTOPTION]\nCHECK=") + c.check + "\n");
    StationSettings settings;
    LoadStationSettings(settings, Ini());
    EXPECT_EQ(settings.m_chParity, c.letter) << c.check;
  }
}

// Each missing key takes its own fixed default, never the value of the key read before it.
TEST_F(StationSettingsTest, MissingKeysTakeFixedDefaults) {
  // The cases are an empty file, a file with only BAUDRATE, and PORT under a section that is not
  // read.
  for (const char* text : {"", "[UARTOPTION]\nBAUDRATE=9600\n", "[OTHER]\nPORT=5\n"}) {
    SCOPED_TRACE(text);
    WriteIni(text);
    StationSettings settings;
    LoadStationSettings(settings, Ini());
    EXPECT_EQ(settings.m_iPort, 1);
    EXPECT_EQ(settings.m_iHighBaudRate, 921600);
    EXPECT_EQ(settings.m_iDataBits, 8);
    EXPECT_EQ(settings.m_chParity, 'N');
    EXPECT_EQ(settings.m_iStopBits, 1);
    EXPECT_EQ(settings.m_iDoNotCheckMd5, 0);
  }
  StationSettings missingFile;
  // A file that does not exist loads the same defaults as an empty one.
  LoadStationSettings(missingFile, (dir_.path() / "none.ini").wstring());
  EXPECT_EQ(PortSettingsText(missingFile, missingFile.m_iBaudRate), "115200, N, 8, 1");
}

// A rate or silence limit that is not a number or out of range is named with its value (so no
// burn starts with it); good ones are taken, missing ones keep the default.
TEST_F(StationSettingsTest, UnusableRatesAndLimitsAreNamedWithTheirValues) {
  const struct {
    const char* line;
    const wchar_t* key;
  } bad[] = {
      {"[UARTOPTION]\nHBAUDRATE=0\n", L"HBAUDRATE"},
      {"[UARTOPTION]\nHBAUDRATE=99999999999999\n", L"HBAUDRATE"},
      {"[UARTOPTION]\nBAUDRATE=2147483647\n", L"BAUDRATE"},
      {"[UARTOPTION]\nBAUDRATE=fast\n", L"BAUDRATE"},
      {"[UARTOPTION]\nBAUDRATE=-9600\n", L"BAUDRATE"},
      {"[DOWNLOAD_OPTION]\nSILENCE_LIMIT=-3\n", L"SILENCE_LIMIT"},
      {"[DOWNLOAD_OPTION]\nSILENCE_LIMIT=soon\n", L"SILENCE_LIMIT"},
      {"[UARTOPTION]\nDATABIT=99\n", L"DATABIT"},
      {"[UARTOPTION]\nDATABIT=4\n", L"DATABIT"},
      {"[UARTOPTION]\nDATABIT=8bit\n", L"DATABIT"},
      {"[UARTOPTION]\nSTOPBIT=7\n", L"STOPBIT"},
      {"[UARTOPTION]\nSTOPBIT=0\n", L"STOPBIT"},
      {"[UARTOPTION]\nSTOPBIT=1.5\n", L"STOPBIT"},
      {"[UARTOPTION]\nCHECK=Zebra\n", L"CHECK"},
      {"[UARTOPTION]\nCHECK=\n", L"CHECK"},
      {"[UARTOPTION]\nCHECK=Nonsense\n", L"CHECK"},
      {"[UARTOPTION]\nPORT=0\n", L"PORT"},
      {"[UARTOPTION]\nPORT=-1\n", L"PORT"},
      {"[UARTOPTION]\nPORT=COM3\n", L"PORT"},
      {"[DOWNLOAD_OPTION]\nDONOT_CHECK_MD5=yes\n", L"DONOT_CHECK_MD5"},
      {"[DOWNLOAD_OPTION]\nDONOT_CHECK_MD5=-1\n", L"DONOT_CHECK_MD5"},
      {"[CONTINUOUS]\nREQUEST_INTERVAL=0\n", L"REQUEST_INTERVAL"},
      {"[CONTINUOUS]\nREMOVAL_INTERVAL=-100\n", L"REMOVAL_INTERVAL"},
      {"[CONTINUOUS]\nPRESENCE_GAP=0.3\n", L"PRESENCE_GAP"},
      {"[CONTINUOUS]\nPRESENCE_GAP=9999999\n", L"PRESENCE_GAP"},
      {"[STATION]\nOPEN_STAGGER_MS=-1\n", L"OPEN_STAGGER_MS"},
      {"[STATION]\nOPEN_STAGGER_MS=0.5\n", L"OPEN_STAGGER_MS"},
      {"[STATION]\nOPEN_STAGGER_MS=600001\n", L"OPEN_STAGGER_MS"},
      {"[STATION]\nOPEN_STAGGER_MS=half\n", L"OPEN_STAGGER_MS"},
      {"[STATION]\nRETRIES=4\n", L"RETRIES"},
      {"[STATION]\nRETRIES=-1\n", L"RETRIES"},
      {"[STATION]\nRETRIES=twice\n", L"RETRIES"},
  };
  // For each line, the key must be in m_badValues and the problem text must contain the line as
  // stored.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    WriteIni(c.line);
    StationSettings settings;
    LoadStationSettings(settings, Ini());
    ASSERT_EQ(settings.m_badValues.count(c.key), 1u);
    const std::wstring problem = StationSettingsProblem(settings);
    // Drops the section header and the trailing newline. "[UARTOPTION]\nHBAUDRATE=0\n" becomes
    // "HBAUDRATE=0", which is then widened byte by byte because the text is ASCII.
    std::string stored = c.line;
    stored = stored.substr(stored.find('\n') + 1);
    stored.pop_back();
    EXPECT_NE(problem.find(std::wstring(stored.begin(), stored.end())), std::wstring::npos);
  }

  // Spaces around a number are trimmed. SILENCE_LIMIT is read in seconds and may have a fraction:
  // 2.5 becomes 2500 ms.
  WriteIni("[UARTOPTION]\nBAUDRATE= 57600 \nHBAUDRATE=3000000\n[DOWNLOAD_OPTION]\nSILENCE_LIMIT=2.5\n");
  StationSettings good;
  LoadStationSettings(good, Ini());
  EXPECT_TRUE(StationSettingsProblem(good).empty());
  EXPECT_EQ(good.m_iBaudRate, 57600);
  EXPECT_EQ(good.m_iHighBaudRate, 3000000);
  EXPECT_EQ(good.m_iSilenceLimitMs, 2500);

  // PORT=256 is accepted while 0 is not. DATABIT is trimmed to 7, CHECK=o keeps its lowercase
  // letter, and DONOT_CHECK_MD5=7 is accepted.
  WriteIni("[UARTOPTION]\nPORT=256\nDATABIT= 7 \nSTOPBIT=2\nCHECK=o\n"
           "[DOWNLOAD_OPTION]\nDONOT_CHECK_MD5=7\n");
  LoadStationSettings(good, Ini());
  EXPECT_TRUE(StationSettingsProblem(good).empty()) << StationSettingsProblem(good);
  EXPECT_EQ(PortSettingsText(good, 9600), "9600, o, 7, 2");
  EXPECT_EQ(good.m_iPort, 256);
  EXPECT_EQ(good.m_iDoNotCheckMd5, 7);
  // CHECK is matched without regard to case, by single letter, and with surrounding spaces
  // trimmed.
  for (const char* check : {"None", "even", "MARK", "s", " Odd "}) {
    WriteIni(std::string("[UARTOPTION]\nCHECK=") + check + "\n");
    LoadStationSettings(good, Ini());
    EXPECT_TRUE(StationSettingsProblem(good).empty()) << check;
  }
  // The continuous mode's intervals, in milliseconds.
  WriteIni("[CONTINUOUS]\nREQUEST_INTERVAL=500\nREMOVAL_INTERVAL= 50 \nPRESENCE_GAP=200\n");
  LoadStationSettings(good, Ini());
  EXPECT_TRUE(StationSettingsProblem(good).empty());
  EXPECT_EQ(good.m_iRequestIntervalMs, 500);
  EXPECT_EQ(good.m_iRemovalIntervalMs, 50);
  EXPECT_EQ(good.m_iPresenceGapMs, 200);

  // The batch's open stagger: 0 opens the ports together; without the key, the open wait.
  const struct {
    const char* text;
    int ms;
  } staggers[] = {{"0", 0}, {" 250 ", 250}, {"600000", 600000}};
  for (const auto& [text, ms] : staggers) {
    WriteIni(std::string("[STATION]\nOPEN_STAGGER_MS=") + text + "\n");
    LoadStationSettings(good, Ini());
    EXPECT_TRUE(StationSettingsProblem(good).empty()) << text;
    EXPECT_EQ(good.m_iOpenStaggerMs, ms) << text;
  }

  // The same object is loaded again. Keys missing from this file go back to their defaults rather
  // than keeping the 500/50/200 and stagger loaded before.
  WriteIni("[DOWNLOAD_OPTION]\nSILENCE_LIMIT=0\n");
  LoadStationSettings(good, Ini());
  EXPECT_EQ(good.m_iOpenStaggerMs, kOpenStaggerOfOpenWait);
  EXPECT_EQ(good.m_iRequestIntervalMs, 1000);
  EXPECT_EQ(good.m_iRemovalIntervalMs, 100);
  EXPECT_EQ(good.m_iPresenceGapMs, 250);
  EXPECT_EQ(good.m_iSilenceLimitMs, 0);  // no limit
  WriteIni("");
  LoadStationSettings(good, Ini());
  // With no key, the silence limit is the default seconds times 1000.
  EXPECT_EQ(good.m_iSilenceLimitMs, kDefaultSilenceLimitSeconds * 1000);
  EXPECT_TRUE(good.m_badValues.empty());
}

// A value typed into the serial options dialog that the ports cannot use keeps the burn from
// starting until it is mended there.
TEST_F(StationSettingsTest, SerialOptionsTypedWrongAreNamed) {
  WriteIni("");
  StationSettings settings;
  // The fields are port index, baud, data bits, parity and stop bits. Data bits 9, Zebra and stop
  // bits 3 are each recorded as bad.
  SaveSerialOptions(settings, {0, L"115200", L"9", L"Zebra", L"3"}, Ini());
  for (const wchar_t* key : {L"DATABIT", L"CHECK", L"STOPBIT"}) {
    EXPECT_EQ(settings.m_badValues.count(key), 1u) << key;
  }
  EXPECT_NE(StationSettingsProblem(settings).find(L"CHECK=Zebra"), std::wstring::npos);
  // Saving usable values clears all earlier bad values from the same object.
  SaveSerialOptions(settings, {0, L"115200", L"8", L"None", L"1"}, Ini());
  EXPECT_TRUE(settings.m_badValues.empty());
}

TEST_F(StationSettingsTest, SerialOptionsAreStoredAsTyped) {
  WriteIni("[UARTOPTION]\nHBAUDRATE=921600\n");
  StationSettings settings;
  settings.m_iHighBaudRate = 460800;  // the rate box changed it in memory
  SaveSerialOptions(settings, {4, L"1000000", L"7", L"Space", L"2"}, Ini());

  // Port index 4 is stored as PORT=5. Only this stored value is one more than the dialog index.
  EXPECT_EQ(Stored(L"PORT"), L"5");
  EXPECT_EQ(Stored(L"BAUDRATE"), L"1000000");
  EXPECT_EQ(Stored(L"DATABIT"), L"7");
  EXPECT_EQ(Stored(L"CHECK"), L"Space");
  EXPECT_EQ(Stored(L"STOPBIT"), L"2");
  // HBAUDRATE is not among the saved fields, so the file keeps 921600 although memory holds
  // 460800.
  EXPECT_EQ(Stored(L"HBAUDRATE"), L"921600");
  EXPECT_EQ(PortSettingsText(settings, settings.m_iBaudRate), "1000000, S, 7, 2");
  EXPECT_EQ(settings.m_iPort, 5);

  // A fresh load reads back what SaveSerialOptions stored.
  StationSettings reloaded;
  LoadStationSettings(reloaded, Ini());
  EXPECT_EQ(reloaded.m_iBaudRate, 1000000);
  EXPECT_EQ(reloaded.m_chParity, 'S');
}

TEST(SerialOptionsSelectionTest, InitialPositions) {
  struct Case {
    int port, baud, dataBits;
    char parity;
    int stopBits;
    SerialOptionsSelection expected;
  };
  // Port position is port - 1 over 1..256 and data bits position is bits - 5; both give -1 outside
  // their range. A rate not in the list gives 0, not -1. Parity 'N' maps to 0, 'E' to 2 and 'S' to
  // 4, while lowercase 'e' falls back to 0. Stop bits 1 and 2 map to 0 and 1.
  const Case cases[] = {
      {1, 115200, 8, 'N', 1, {0, 11, 3, 0, 0}},
      {256, 380400, 5, 'S', 2, {255, 13, 0, 4, 1}},
      {0, 1000000, 9, 'e', 3, {-1, 0, -1, 0, -1}},  // out of the lists
      {257, 921600, 4, 'E', 0, {-1, 15, -1, 2, -1}},
  };
  for (const Case& c : cases) {
    StationSettings settings;
    settings.m_iPort = c.port;
    settings.m_iBaudRate = c.baud;
    settings.m_iDataBits = c.dataBits;
    settings.m_chParity = c.parity;
    settings.m_iStopBits = c.stopBits;
    const auto s = InitialSerialOptionsSelection(settings);
    EXPECT_EQ(s.port, c.expected.port) << c.port;
    EXPECT_EQ(s.baudRate, c.expected.baudRate) << c.baud;
    EXPECT_EQ(s.dataBits, c.expected.dataBits) << c.dataBits;
    EXPECT_EQ(s.parity, c.expected.parity) << c.parity;
    EXPECT_EQ(s.stopBits, c.expected.stopBits) << c.stopBits;
  }
  EXPECT_EQ(BaudRateChoices().size(), 16u);
  EXPECT_EQ(BaudRateChoices()[13], L"380400");
}

class StationRootTest : public ::testing::Test {
 protected:
  // CORVANE_ROOT is saved and unset so each test starts from the program folder and sets its own
  // value.
  void SetUp() override {
    const char* env = std::getenv("CORVANE_ROOT");
    if (env != nullptr) savedEnv_ = env;
    hadEnv_ = env != nullptr;
    ::unsetenv("CORVANE_ROOT");
  }
  void TearDown() override {
    if (hadEnv_) {
      ::setenv("CORVANE_ROOT", savedEnv_.c_str(), 1);
    } else {
      ::unsetenv("CORVANE_ROOT");
    }
    // Clearing the root option keeps a chosen root from reaching later tests.
    SetStationRoot(L"");
  }

  std::string savedEnv_;
  bool hadEnv_ = false;
};

TEST_F(StationRootTest, RootOptionWinsOverEnvironmentWhichWinsOverAppdir) {
  SetStationRoot(L"");
  // With no option and no environment value, the root is the program folder.
  EXPECT_EQ(StationRoot(), Zemora::path::appdir());
  ::setenv("CORVANE_ROOT", "/srv/station/", 1);
  SetStationRoot(L"");
  // The trailing slash of the environment value is dropped.
  EXPECT_EQ(StationRoot(), L"/srv/station");
  // A root option overrides CORVANE_ROOT. Repeated trailing slashes are dropped too.
  SetStationRoot(L"/opt/line3//");
  EXPECT_EQ(StationRoot(), L"/opt/line3");
  // StationPath joins the root and a relative path with one '/'.
  EXPECT_EQ(StationPath("addtion/Image/ImageBin/boot.bin"),
            "/opt/line3/addtion/Image/ImageBin/boot.bin");
  EXPECT_EQ(StationIniPath(), L"/opt/line3/tarvikdebug.ini");
}

TEST(StationRootChoiceTest, ReadOnlyProgramFolderFallsBackToTheOperatorsDataFolder) {
  struct Case {
    const char* corvaneRoot;
    bool appdirWritable;
    const char* xdgDataHome;
    const char* home;
    std::wstring dir;
    StationRootOrigin origin;
  };
  const Case cases[] = {
      {nullptr, true, "/x", "/home/op", L"/opt/station", StationRootOrigin::ProgramFolder},
      {"/srv/line/", false, "/x", "/home/op", L"/srv/line", StationRootOrigin::Environment},
      {"", false, nullptr, "/home/op", L"/home/op/.local/share/corvane-station",
       StationRootOrigin::UserData},
      {nullptr, false, "/data/op/", "/home/op", L"/data/op/corvane-station",
       StationRootOrigin::UserData},
      // A relative XDG_DATA_HOME is not valid and is ignored.
      {nullptr, false, "rel/data", "/home/op", L"/home/op/.local/share/corvane-station",
       StationRootOrigin::UserData},
      {nullptr, false, nullptr, nullptr, L"", StationRootOrigin::UserData},
  };
  for (const Case& c : cases) {
    // ChooseStationRoot takes the environment value, program folder, writability, XDG_DATA_HOME
    // and HOME as arguments. A non-empty environment value wins even over a read-only folder, and
    // an empty one counts as unset. Otherwise a read-only folder falls back to XDG_DATA_HOME or
    // HOME/.local/share plus corvane-station. With neither set, the dir is empty and the origin is
    // still UserData.
    const StationRootChoice choice =
        ChooseStationRoot(c.corvaneRoot, L"/opt/station", c.appdirWritable, c.xdgDataHome, c.home);
    // XDG_DATA_HOME is streamed so a failing row can be told apart.
    EXPECT_EQ(choice.dir, c.dir) << (c.xdgDataHome ? c.xdgDataHome : "-");
    EXPECT_EQ(choice.origin, c.origin) << (c.xdgDataHome ? c.xdgDataHome : "-");
  }
}

TEST_F(StationRootTest, OnlyTheUserDataFolderIsAnnounced) {
  // A root option gives the Option origin and an empty note.
  SetStationRoot(L"/opt/line3");
  EXPECT_EQ(StationRootOriginOf(), StationRootOrigin::Option);
  EXPECT_EQ(StationRootNote(), "");
  ::setenv("CORVANE_ROOT", "/srv/station", 1);
  SetStationRoot(L"");
  EXPECT_EQ(StationRootOriginOf(), StationRootOrigin::Environment);
  EXPECT_EQ(StationRootNote(), "");
}

}  // namespace
