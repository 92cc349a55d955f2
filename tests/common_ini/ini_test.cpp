/*
 * Tests Zemora::ini, which reads and writes settings in an INI file on disk, against a real file
 * in a temporary folder for each test. The fixture clears ZEMORA_ANSI_CODEPAGE, because narrow
 * text goes through that code page. It points ini_ at settings.ini, which exists only once a test
 * writes it. Getters are expected to leave their output alone when the file, section or key is
 * missing, so a caller's default survives. Setters are expected to keep every other line byte for
 * byte and to swap in a whole new file, keeping permissions and symlinks. Further cases cover
 * parsing rules, length limits, removal by a null value and concurrent writers.
 */
#include "zemora/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "temp_dir.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder and an ini object aimed at a file in it that does not
// exist yet.
class ZemoraIni : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the override, narrow text uses the code page derived from the locale variables, so a
    // value left by another test would change what the narrow getters and setters produce.
    unsetenv("ZEMORA_ANSI_CODEPAGE");
    file_ = dir_ / "settings.ini";
    // ini_ is default-constructed and only gets its path here, because file_ depends on dir_,
    // which needs tmp_ first.
    ini_.setIni(file_.wstring().c_str());
  }
  // Binary mode keeps bytes such as CR and high bytes exactly as given, so tests control the file
  // to the byte.
  void Write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  std::string Read() const { return ReadWholeFile(file_); }

  // Members initialise in declaration order, so tmp_ must stay above dir_, which takes its path
  // from it.
  corvane_test::TempDir tmp_{"ini_test"};
  fs::path dir_ = tmp_.path();
  fs::path file_;
  Zemora::ini ini_;
};

// v is reused on purpose: a missing key or section leaves whatever the previous call stored.
TEST_F(ZemoraIni, MissingKeysLeaveTheValueSoOneVariableChains) {
  Write("[A]\nfirst=7\nthird = 9\n");
  int v = 1;
  ini_.getInt(L"A", L"first", v);
  EXPECT_EQ(v, 7);
  ini_.getInt(L"A", L"second", v);  // missing: keeps the value read for "first"
  EXPECT_EQ(v, 7);
  ini_.getInt(L"B", L"first", v);  // missing section
  EXPECT_EQ(v, 7);
  ini_.getInt(L"A", L"third", v);
  EXPECT_EQ(v, 9);

  // A reader on a path that never exists must neither change its outputs nor create the file.
  Zemora::ini nowhere((dir_ / "absent.ini").wstring().c_str());
  std::wstring s = L"keep";
  bool b = true;
  nowhere.getString(L"A", L"first", s);
  nowhere.getBool(L"A", L"first", b);
  EXPECT_EQ(s, L"keep");
  EXPECT_TRUE(b);
  EXPECT_FALSE(fs::exists(dir_ / "absent.ini"));  // reading creates nothing
}

// The cases show a leading-decimal parse: "12abc" gives 12, "abc" gives 0 and "0x10" stops after
// the 0, while an empty value keeps the incoming 55.
TEST_F(ZemoraIni, IntegersAreReadAsDecimalPrefixes) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"42", 42},
               {"  -7  ", -7},
               {"+5", 5},
               {"12abc", 12},
               {"abc", 0},
               {"0x10", 0},
               {"", 55},
               {"2147483647", 2147483647},
               {"-2147483648", -2147483648LL}};
  std::string file = "[N]\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    file += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
  }
  Write(file);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Starting each read at 55 separates "kept the incoming value" from "parsed as 0".
    int v = 55;
    ini_.getInt(L"N", (L"k" + std::to_wstring(i)).c_str(), v);
    EXPECT_EQ(v, cases[i].expected) << "text \"" << cases[i].text << "\"";
  }
}

// Only the word true, with any case, surrounding blanks or double quotes, counts as true; "1",
// "yes" and "true x" all give false.
TEST_F(ZemoraIni, OnlyTheWordTrueInAnyCaseReadsAsTrue) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"true", true},   {"TRUE", true},    {"True", true},   {"  tRuE  ", true},
               {"1", false},     {"yes", false},    {"false", false}, {"true x", false},
               {"truex", false}, {"\"true\"", true}};
  std::string file = "[B]\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    file += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
  }
  Write(file);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Reading with both incoming values shows that an existing key sets the result whatever the
    // variable held before.
    for (bool incoming : {false, true}) {
      bool v = incoming;
      ini_.getBool(L"B", (L"k" + std::to_wstring(i)).c_str(), v);
      EXPECT_EQ(v, cases[i].expected) << "text \"" << cases[i].text << "\"";
    }
  }
  // A missing key returns the incoming value unchanged, whether it was true or false.
  for (bool incoming : {false, true}) {
    bool v = incoming;
    ini_.getBool(L"B", L"missing", v);
    EXPECT_EQ(v, incoming);
  }
}

// A new section is created and its keys follow in call order; floats get six decimals, and 1e10f
// prints exactly because that value fits a float.
TEST_F(ZemoraIni, SettersWriteTheirFixedTexts) {
  ini_.setInt(L"S", L"int", -42);
  ini_.setFloat(L"S", L"tenth", 0.1f);
  ini_.setFloat(L"S", L"half", 1.5f);
  ini_.setFloat(L"S", L"big", 1e10f);
  ini_.setBool(L"S", L"yes", true);
  ini_.setBool(L"S", L"no", false);
  ini_.setString(L"S", L"text", L"a b");
  EXPECT_EQ(Read(),
            "[S]\nint=-42\ntenth=0.100000\nhalf=1.500000\nbig=10000000000.000000\n"
            "yes=true\nno=false\ntext=a b\n");

  bool b = false;
  int i = 0;
  ini_.getBool(L"S", L"yes", b);
  ini_.getInt(L"S", L"int", i);
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -42);
}

// Float values follow std::stof: leading blanks are skipped, "12abc" reads as 12, and failures
// throw its exceptions.
TEST_F(ZemoraIni, FloatsReadWithTheStandardRules) {
  Write("[F]\nnum=  2.25\nprefix=12abc\nletters=abc\nempty=\nhuge=1e999\nbeyond=1e39\n");
  float v = 0;
  ini_.getFloat(L"F", L"num", v);
  EXPECT_FLOAT_EQ(v, 2.25f);
  ini_.getFloat(L"F", L"prefix", v);
  EXPECT_FLOAT_EQ(v, 12.0f);

  // Even a missing key changes the float here: 0.1234567f comes back as 0.123457f.
  v = 0.1234567f;  // missing key: the incoming value rounded to six decimals
  ini_.getFloat(L"F", L"missing", v);
  EXPECT_FLOAT_EQ(v, 0.123457f);

  struct Case {
    const wchar_t* key;
    bool invalid;  // else out of range
  } errors[] = {{L"letters", true}, {L"empty", true}, {L"huge", false}, {L"beyond", false}};
  for (const Case& c : errors) {
    v = 3.5f;
    try {
      ini_.getFloat(L"F", c.key, v);
      ADD_FAILURE() << "no error for " << fs::path(c.key);
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid);
      EXPECT_STREQ(e.what(), "invalid stof argument");
    } catch (const std::out_of_range& e) {
      EXPECT_FALSE(c.invalid);
      EXPECT_STREQ(e.what(), "stof argument out of range");
    }
    // The throw leaves the variable untouched in both the invalid and the out-of-range case.
    EXPECT_EQ(v, 3.5f);  // unchanged by the error
  }
}

TEST_F(ZemoraIni, StringsAreCutToTheBufferAndKeepTheDefaultWhenMissing) {
  const std::string longValue(2000, 'x');
  Write("[T]\nlong=" + longValue + "\nnum=" + std::string(300, '1') + "\nquoted = \" padded \"\n" +
        "blank=   \n");
  std::wstring w = L"default";
  // Both the wide and the narrow getters cut a 2000-character value to 1023 characters.
  ini_.getString(L"T", L"long", w);
  EXPECT_EQ(w, std::wstring(1023, L'x'));
  std::string n = "default";
  ini_.getString(L"T", L"long", n);
  EXPECT_EQ(n, std::string(1023, 'x'));

  float f = 0;
  // Only 254 of the 300 digits fit the number buffer; that is still beyond a float.
  EXPECT_THROW(ini_.getFloat(L"T", L"num", f), std::out_of_range);
  w = L"keep";
  ini_.getString(L"T", L"missing", w);
  EXPECT_EQ(w, L"keep");
  // Surrounding double quotes are removed, and the blanks inside them are kept.
  ini_.getString(L"T", L"quoted", w);
  EXPECT_EQ(w, L" padded ");
  // Unlike an empty integer, a value of blanks only sets the string to empty instead of keeping
  // "keep".
  ini_.getString(L"T", L"blank", w);
  EXPECT_EQ(w, L"");
}

TEST_F(ZemoraIni, NamesCompareWithoutCaseAndBlanksAroundAreIgnored) {
  // The second section and key hold non-ASCII capitals, to show that matching ignores case beyond
  // ASCII.
  Write("  [ Port Settings ]  \n  BaudRate   =   115200   \n[ÄRGER]\nÖl=1\n");
  int v = 0;
  ini_.getInt(L"port settings", L"BAUDRATE", v);
  EXPECT_EQ(v, 115200);
  ini_.getInt(L"ärger", L"öL", v);
  EXPECT_EQ(v, 1);
  ini_.setInt(L"PORT SETTINGS", L"baudrate", 9600);
  // Only the matched key line is rewritten, as key=value in the spelling found in the file; the
  // header keeps its blanks.
  EXPECT_EQ(Read(), "  [ Port Settings ]  \nBaudRate=9600\n[ÄRGER]\nÖl=1\n");
}

// A section's keys as written, each once, whatever else the file holds.
TEST_F(ZemoraIni, KeysOfASectionAreListedInFileOrder) {
  // With no file the list is empty, not an error.
  EXPECT_TRUE(ini_.getKeys(L"IDENTITY").empty()) << "no file";
  // The two headers differ only in case and merge into one section; WIFIMAC repeats wifimac, and
  // the comment and the line without '=' are not keys.
  Write("[IDENTITY]\nITEM=config.bin\n; a comment\nwifimac = 0x10\n[OTHER]\nsn=1\n"
        "[identity]\nWIFIMAC=0x30\nsn=0x20:32\nnot an entry\n");
  // Each key appears once, in the spelling of its first appearance.
  EXPECT_EQ(ini_.getKeys(L"Identity"), (std::vector<std::wstring>{L"ITEM", L"wifimac", L"sn"}));
  EXPECT_EQ(ini_.getKeys(L"OTHER"), (std::vector<std::wstring>{L"sn"}));
  EXPECT_TRUE(ini_.getKeys(L"MISSING").empty());
}

TEST_F(ZemoraIni, AWriteKeepsEveryOtherLineByteForByte) {
  // CRLF line ends, comments, a stray line, a line in another encoding and no final line end.
  const std::string before =
      "; station settings\r\n[Main]\r\nname=old\r\n# note\r\nweird line\r\n\r\n"
      "[Other]\r\nbytes=\xff\xfe\x80\r\nkey=value";
  Write(before);
  // Section and key match regardless of case, and the value is replaced on its own line.
  ini_.setString(L"main", L"NAME", L"new");
  // A new key goes right after the section's last entry, before the comment and the stray line
  // that follow it.
  ini_.setString(L"Main", L"added", L"1");
  // The last line had no line end, so one is added before the new key, in the file's CRLF style.
  ini_.setString(L"Other", L"more", L"2");
  // A new section goes at the end, after a blank line, also with CRLF.
  ini_.setString(L"Fresh", L"k", L"v");
  EXPECT_EQ(Read(),
            "; station settings\r\n[Main]\r\nname=new\r\nadded=1\r\n# note\r\nweird line\r\n\r\n"
            "[Other]\r\nbytes=\xff\xfe\x80\r\nkey=value\r\nmore=2\r\n\r\n[Fresh]\r\nk=v\r\n");
  // Writing the value already stored leaves the file alone.
  struct stat st1 {
  }, st2{};
  // A replacement is a new file with a new inode, so equal inodes show the unchanged value caused
  // no write.
  ASSERT_EQ(stat(file_.c_str(), &st1), 0);
  ini_.setString(L"main", L"name", L"new");
  ASSERT_EQ(stat(file_.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST_F(ZemoraIni, WriteCreatesTheFileAndReplacesItWithoutLeftovers) {
  // With no file to copy the style from, the new file uses LF line ends.
  ini_.setString(L"A", L"k", L"v");
  EXPECT_EQ(Read(), "[A]\nk=v\n");
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  ini_.setString(L"A", L"k", L"w");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // 0640 differs from the usual default mode, so keeping it is not a coincidence.
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replacement keeps the permissions
  size_t entries = 0;
  // The folder should hold only settings.ini after two writes.
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A missing folder: the write is lost, nothing else happens.
  Zemora::ini nowhere((dir_ / "no" / "such.ini").wstring().c_str());
  nowhere.setInt(L"A", L"k", 1);
  // The setter creates neither the folder nor the file.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

// A write that fails half-way (here a real one: the file size limit of a child process stops it
// at half the new file) leaves the old file whole and no temporary file behind. Writing in place
// would leave a truncated file.
TEST_F(ZemoraIni, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
  std::string old = "[A]\nk=1\n";
  // About 200 extra lines make the file large enough that half its size stops the write well
  // before the end.
  for (int i = 0; i < 200; ++i) old += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
  Write(old);
  const int result = test_support::RunWithFileSizeLimit(old.size() / 2, [&] {
    ini_.setString(L"A", L"k", L"2");
    return 0;
  });
  ASSERT_EQ(result, 0);
  // The limit cut the new file short, yet the original bytes are intact.
  EXPECT_EQ(Read(), old);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
  // Without the limit the same write goes through: the failure above was the limit's.
  ini_.setString(L"A", L"k", L"2");
  EXPECT_NE(Read().find("k=2\n"), std::string::npos);
}

// The setter must change the link's target without turning the link into a regular file.
TEST_F(ZemoraIni, AWriteThroughALinkKeepsTheLink) {
  fs::create_directory(dir_ / "real");
  const fs::path target = dir_ / "real" / "t.ini";
  std::ofstream(target) << "[A]\nk=1\n";
  fs::create_symlink(target, file_);
  ini_.setInt(L"A", L"k", 2);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(Read(), "[A]\nk=2\n");
}

TEST_F(ZemoraIni, ANullValueRemovesTheKey) {
  // "K = 3" differs only in case and blanks, so removing k in A removes it too; B's k is a
  // separate key.
  Write("[A]\nk=1\nkeep=2\nK = 3\n[B]\nk=4\n");
  ini_.setString(L"A", L"k", static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(Read(), "[A]\nkeep=2\n[B]\nk=4\n");
  // The narrow overload removes a key with a null value as well, and leaves an empty [B] header
  // behind.
  ini_.setString(L"B", L"k", static_cast<const char*>(nullptr));
  EXPECT_EQ(Read(), "[A]\nkeep=2\n[B]\n");
  // A missing section is not created just to remove a key from it.
  ini_.setString(L"C", L"k", static_cast<const wchar_t*>(nullptr));  // nothing to remove
  EXPECT_EQ(Read(), "[A]\nkeep=2\n[B]\n");
  int v = 9;
  // The removed key now reads as missing, so v keeps 9.
  ini_.getInt(L"A", L"k", v);
  EXPECT_EQ(v, 9);
}

TEST_F(ZemoraIni, AValueWithALineEndCannotAddLines) {
  // The value is cut at its first line end, so the text after it can add neither a section nor a
  // key.
  ini_.setString(L"A", L"k", L"one\n[B]\nevil=1");
  EXPECT_EQ(Read(), "[A]\nk=one\n");
}

TEST_F(ZemoraIni, NarrowTextIsInTheAnsiCodePageOnDisk) {
  // With no override set, the narrow text comes back unchanged.
  ini_.setString(L"A", L"utf8", "中文");
  std::string s;
  ini_.getString(L"A", L"utf8", s);
  EXPECT_EQ(s, "中文");

  setenv("ZEMORA_ANSI_CODEPAGE", "GBK", 1);
  ini_.setString(L"A", L"wide", L"中文");
  // Narrow text is taken as raw bytes in the current code page.
  ini_.setString(L"A", L"narrow", "\xd6\xd0");  // 中 in GBK
  std::wstring w;
  ini_.getString(L"A", L"narrow", w);
  EXPECT_EQ(w, L"中");
  std::string back;
  ini_.getString(L"A", L"wide", back);
  // The wide value was stored in GBK, so the narrow getter returns the same four bytes.
  EXPECT_EQ(back, "\xd6\xd0\xce\xc4");
  // A character the code page lacks becomes '?' on disk, as the last expectation shows.
  ini_.setString(L"A", L"lacks", L"a\u00e9\u0e01b");  // é is in GBK, Thai ก is not
  unsetenv("ZEMORA_ANSI_CODEPAGE");
  const std::string disk = Read();
  // Entries written earlier keep their UTF-8 bytes; a later code page change does not re-encode
  // them.
  EXPECT_NE(disk.find("utf8=\xe4\xb8\xad\xe6\x96\x87\n"), std::string::npos);  // earlier UTF-8 kept
  EXPECT_NE(disk.find("wide=\xd6\xd0\xce\xc4\n"), std::string::npos);
  EXPECT_NE(disk.find("lacks=a\xa8\xa6?b\n"), std::string::npos);
}

TEST_F(ZemoraIni, GarbageFileKeepsDefaults) {
  std::mt19937 rng(20240611u);
  std::printf("seed 20240611\n");
  std::string garbage;
  // 200000 random bytes take the place of a damaged file.
  for (int i = 0; i < 200000; ++i) garbage.push_back(static_cast<char>(rng()));
  // The explicit length keeps the embedded NULs, which a plain C string would end at; the tail
  // adds empty brackets and an empty key.
  garbage += std::string("\0[\0]\n=\n[[]]=\n", 14);
  Write(garbage);
  int i = 5;
  bool b = true;
  std::wstring w = L"w";
  float f = 1.25f;
  ini_.getInt(L"Main", L"count", i);
  ini_.getBool(L"Main", L"flag", b);
  ini_.getString(L"Main", L"name", w);
  ini_.getFloat(L"Main", L"ratio", f);
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(b);
  EXPECT_EQ(w, L"w");
  EXPECT_EQ(f, 1.25f);
  // The garbage holds no usable [Main] section, so the setter appends one.
  ini_.setInt(L"Main", L"count", 6);  // the garbage stays, the section is added
  const std::string after = Read();
  // The new file starts with exactly the old bytes.
  EXPECT_EQ(after.compare(0, garbage.size(), garbage), 0);
  ini_.getInt(L"Main", L"count", i);
  EXPECT_EQ(i, 6);
}

TEST_F(ZemoraIni, TooLongAPathIsRefusedNotCut) {
  // The handle holds 259 characters; a cut path would name another file, so none is used.
  std::wstring longPath = dir_.wstring() + L"/" + std::wstring(300 - dir_.wstring().size(), L'a');
  const std::wstring cut = longPath.substr(0, 259);
  Zemora::ini tooLong(longPath.c_str());
  tooLong.setInt(L"A", L"k", 1);
  int v = 3;
  tooLong.getInt(L"A", L"k", v);
  EXPECT_EQ(v, 3);
  // The refused path leads to no file at all, not even the one the cut name would give.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(fs::exists(fs::path(cut)));

  Zemora::ini fits;  // 259 characters are fine, and copies carry the path
  const std::wstring exact =
      dir_.wstring() + L"/" + std::wstring(258 - dir_.wstring().size(), L'b');
  ASSERT_EQ(exact.size(), 259u);
  fits.setIni(exact.c_str());
  Zemora::ini copy;
  // Copy assignment carries the path, so a write through the copy is read back through the
  // original.
  copy = fits;
  copy.setInt(L"A", L"k", 4);
  fits.getInt(L"A", L"k", v);
  EXPECT_EQ(v, 4);
}

TEST_F(ZemoraIni, TwoThreadsWritingOneFileKeepBothChanges) {
  constexpr int kPerThread = 50;
  auto writer = [this](const wchar_t* key) {
    // Each thread has its own ini object, so the tests look at concurrency on the file, not on a
    // shared object.
    Zemora::ini own(file_.wstring().c_str());
    for (int i = 1; i <= kPerThread; ++i) own.setInt(L"T", key, i);
  };
  std::thread a(writer, L"a"), b(writer, L"b");
  a.join();
  b.join();
  int va = 0, vb = 0;
  ini_.getInt(L"T", L"a", va);
  ini_.getInt(L"T", L"b", vb);
  // Both final values show that neither writer's replacement of the file undid the other's change.
  EXPECT_EQ(va, kPerThread);
  EXPECT_EQ(vb, kPerThread);
}

}  // namespace
