// The package unpacker: records into item files, and refused records that must write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "file_size_limit.h"
#include "package/ImagePackage.h"
#include "package/PackageReader.h"
#include "test_support.h"
#include "zemora/code_page.h"

using corvane_test::ReadWholeFile;

namespace {

using namespace package_test;
using namespace std::string_literals;

const std::set<std::string> kFolders = {"root/", "root/addtion/", "root/addtion/Image/",
                                        "root/addtion/Image/ImageBin/", "flash_all.bin"};

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(base_.path() / "root"); }

  fs::path Package() const { return base_.path() / "flash_all.bin"; }
  fs::path ImageBin() const { return base_.path() / "root/addtion/Image/ImageBin"; }
  std::wstring Root() const { return (base_.path() / "root").wstring(); }

  bool Unpack(const std::string& bytes) {
    WriteFile(Package(), bytes);
    return UnpackImagePackage(Package().string(), Root());
  }

  std::set<std::string> WithFolders(std::initializer_list<std::string> items) const {
    std::set<std::string> expected = kFolders;
    for (const auto& item : items) {
      expected.insert("root/addtion/Image/ImageBin/" + item);
    }
    return expected;
  }

  TempDir base_;
  corvane_test::SinkCapture sinks_;
};

// A package without a record would leave the boards to fail one by one on missing items.
TEST_F(UnpackTest, PackageWithoutRecordsIsRefused) {
  for (const std::string& bytes : {""s, "\n"s, "\n\n\n"s}) {
    SCOPED_TRACE("package \"" + PrintableName(bytes) + "\"");
    WriteFile(ImageBin() / "app.bin", "previous");
    sinks_.Clear();
    EXPECT_FALSE(Unpack(bytes));
    EXPECT_EQ(Tree(base_.path()), WithFolders({"app.bin"}));
    EXPECT_EQ(ReadWholeFile(ImageBin() / "app.bin"), "previous");
    ASSERT_EQ(sinks_.messages().size(), 1u);
    EXPECT_NE(sinks_.messages()[0].find(Package().wstring() + L": the package holds no records"),
              std::wstring::npos);
  }
}

// A pipe whose writer closes without a byte is an empty package too.
TEST_F(UnpackTest, SilentPipeIsRefused) {
  const fs::path fifo = base_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo).close(); });
  EXPECT_FALSE(UnpackImagePackage(fifo.string(), Root()));
  writer.join();
  ASSERT_EQ(sinks_.messages().size(), 1u);
  EXPECT_NE(sinks_.messages()[0].find(L"no records"), std::wstring::npos);
}

TEST_F(UnpackTest, RecordsBecomeItemFilesByteForByte) {
  std::string binary = std::string("\n\r\0\xff", 4) + "5\n";
  std::string package = "boot.bin\n" + std::to_string(binary.size()) + "\n" + binary +
                        "empty.bin\n0\n" + "spl.bin\n3\nabc";
  EXPECT_TRUE(Unpack(package));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "boot.bin"), binary);
  EXPECT_EQ(ReadWholeFile(ImageBin() / "spl.bin"), "abc");
  EXPECT_TRUE(fs::is_regular_file(ImageBin() / "empty.bin"));
  EXPECT_EQ(fs::file_size(ImageBin() / "empty.bin"), 0u);
  EXPECT_EQ(Tree(base_.path()), WithFolders({"boot.bin", "empty.bin", "spl.bin"}));
}

TEST_F(UnpackTest, CarriageReturnStaysPartOfTheName) {
  EXPECT_TRUE(Unpack("boot.bin\r\n5\nhello"));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "boot.bin\r"), "hello");
  EXPECT_FALSE(fs::exists(ImageBin() / "boot.bin"));
}

TEST_F(UnpackTest, ExistingItemFileIsReplaced) {
  WriteFile(ImageBin() / "app.bin", std::string(100, 'x'));
  EXPECT_TRUE(Unpack("app.bin\n2\nok"));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "app.bin"), "ok");
}

// Blanks around the number (a CR of another system's line end among them) are allowed.
TEST_F(UnpackTest, SizeLineWithBlanksAroundTheNumber) {
  struct Case {
    const char* sizeLine;
    std::string content;
  };
  const Case cases[] = {{"  4", "abcd"}, {"\t3", "abc"}, {"2\r", "ab"}, {"3 ", "abc"}, {"0", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("size line \"") + c.sizeLine + "\"");
    EXPECT_TRUE(Unpack(std::string("a.bin\n") + c.sizeLine + "\n" + c.content));
    EXPECT_EQ(ReadWholeFile(ImageBin() / "a.bin"), c.content);
  }
}

TEST_F(UnpackTest, TrailingNewlinesAtTheEndAreNotARecord) {
  EXPECT_TRUE(Unpack("a.bin\n1\nz\n\n"));
  EXPECT_EQ(Tree(base_.path()), WithFolders({"a.bin"}));
}

// Each refused record stops the unpack with false and changes nothing: not the good record
// before it, not the earlier package's items, nothing outside. The message names the package
// and the record.
TEST_F(UnpackTest, RefusedRecordsWriteNothing) {
  struct Case {
    const char* what;
    std::string record;
    const char* named;  // in the operator's message
  };
  const Case cases[] = {
      {"parent folder", "../evil.bin\n3\nabc", "../evil.bin"},
      {"parent of the root", "../../../evil.bin\n3\nabc", "../../../evil.bin"},
      {"name is ..", "..\n3\nabc", "\"..\""},
      {"name is .", ".\n3\nabc", "\".\""},
      {"slash", "sub/evil.bin\n3\nabc", "sub/evil.bin"},
      {"absolute", "/tmp/evil.bin\n3\nabc", "/tmp/evil.bin"},
      {"backslash", "..\\evil.bin\n3\nabc", "..\\\\evil.bin"},
      {"drive colon", "C:evil.bin\n3\nabc", "C:evil.bin"},
      {"NUL in name", "evil.bin\0.txt\n3\nabc"s, "evil.bin\\x00.txt"},
      {"empty name", "\n3\nabc", "\"\""},
      {"negative size", "evil.bin\n-1\nabc", "\"-1\""},
      {"plus sign", "evil.bin\n+3\nabc", "\"+3\""},
      {"letters after the number", "evil.bin\n10abc\nabc", "\"10abc\""},
      {"words after the number", "evil.bin\n3 bytes\nabc", "\"3 bytes\""},
      {"empty size line", "evil.bin\n\nabc", "size line \"\""},
      {"no number", "evil.bin\nx\nabc", "\"x\""},
      {"size beyond the end", "evil.bin\n4\nabc", "beyond the end"},
      {"huge size", "evil.bin\n99999999999999999999999\nabc", "99999999999999999999999"},
      {"no size line", "evil.bin\n", "before the size line"},
      {"name cut short", "evil.bin", "inside the name line"},
      {"overlong name", std::string(5000, 'n') + "\n3\nabc", "longer than"},
      {"two records of one name", "good.bin\n2\nno", "two records are named \"good.bin\""},
      {"two records of one name, not the first", "x.bin\n0\nx.bin\n0\n", "\"x.bin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_.path() / "root");
    WriteFile(ImageBin() / "app.bin", "previous");
    WriteFile(ImageBin() / "partition.bin", "previous table");
    std::set<std::string> before = Tree(base_.path());
    before.insert("flash_all.bin");
    sinks_.Clear();
    EXPECT_FALSE(Unpack("good.bin\n2\nok" + c.record));
    EXPECT_EQ(Tree(base_.path()), before);
    EXPECT_EQ(ReadWholeFile(ImageBin() / "app.bin"), "previous");
    EXPECT_EQ(ReadWholeFile(ImageBin() / "partition.bin"), "previous table");
    ASSERT_EQ(sinks_.messages().size(), 1u);
    const std::string message = Zemora::Unicode_to_ANSI(sinks_.messages()[0]);
    EXPECT_NE(message.find(Package().string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_NE(message.find("left as it was"), std::string::npos) << message;
  }
}

TEST_F(UnpackTest, RefusedRecordDoesNotTouchAnExistingFileOfThatName) {
  WriteFile(ImageBin() / "app.bin", "previous");
  EXPECT_FALSE(Unpack("app.bin\n100\nshort"));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "app.bin"), "previous");
}

// A folder where an item file should go cannot be replaced: the package is refused as a whole
// before any earlier item goes, never unpacked without that item.
TEST_F(UnpackTest, FolderInThePlaceOfAnItemRefusesThePackage) {
  fs::create_directories(ImageBin() / "app.bin");
  WriteFile(ImageBin() / "boot.bin", "previous");
  EXPECT_FALSE(Unpack("spl.bin\n2\nokapp.bin\n3\nabc"));
  EXPECT_TRUE(fs::is_directory(ImageBin() / "app.bin"));
  EXPECT_FALSE(fs::exists(ImageBin() / "spl.bin"));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "boot.bin"), "previous");
  ASSERT_EQ(sinks_.messages().size(), 1u);
  EXPECT_NE(sinks_.messages()[0].find((ImageBin() / "app.bin").wstring()), std::wstring::npos);
}

// A truncated package, the station's commonest bad input (a copy cut short), leaves the complete
// earlier package in place, not its first items mixed with the new ones.
TEST_F(UnpackTest, TruncatedPackageLeavesTheEarlierPackage) {
  ASSERT_TRUE(Unpack("boot.bin\n3\nold" "app.bin\n3\nold" "partition.bin\n3\nold"));
  const std::set<std::string> before = Tree(base_.path());
  EXPECT_FALSE(Unpack("boot.bin\n3\nnew" "app.bin\n3\nnew" "partition.bin\n300\nne"));
  EXPECT_EQ(Tree(base_.path()), before);
  for (const char* name : {"boot.bin", "app.bin", "partition.bin"}) {
    EXPECT_EQ(ReadWholeFile(ImageBin() / name), "old") << name;
  }
}

// Leftovers of an unpack that was killed halfway are no part of the next one.
TEST_F(UnpackTest, LeftoversOfAnInterruptedUnpackAreCleared) {
  WriteFile(ImageBin() / ".unpacking/dsp.bin", "stale");
  EXPECT_TRUE(Unpack("app.bin\n2\nok"));
  EXPECT_EQ(Tree(base_.path()), WithFolders({"app.bin"}));
}

// A link at any level of the image folder is refused, not followed: the files where it points,
// outside the station folder, are neither written, replaced nor deleted.
TEST_F(UnpackTest, LinkedImageFolderIsRefusedAndNothingOutsideChanges) {
  for (const char* linked : {"addtion", "addtion/Image", "addtion/Image/ImageBin"}) {
    SCOPED_TRACE(linked);
    fs::remove_all(base_.path() / "root");
    fs::remove_all(base_.path() / "outside");
    const fs::path link = base_.path() / "root" / linked;
    const fs::path outside = base_.path() / "outside";
    fs::create_directories(link.parent_path());
    const fs::path outsideBin = outside / fs::relative(ImageBin(), link);
    WriteFile(outsideBin / "app.bin", "keep");
    WriteFile(outsideBin / "partition.bin", "keep");
    WriteFile(outsideBin / "notes.txt", "keep");
    fs::create_directory_symlink(outside, link);
    const std::set<std::string> outsideBefore = Tree(outside);
    sinks_.Clear();

    EXPECT_FALSE(Unpack("app.bin\n2\nokboot.bin\n3\nabc"));
    EXPECT_EQ(Tree(outside), outsideBefore);
    for (const char* name : {"app.bin", "partition.bin", "notes.txt"}) {
      EXPECT_EQ(ReadWholeFile(outsideBin / name), "keep") << name;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(sinks_.messages().size(), 1u);
    const std::wstring message = sinks_.messages()[0];
    EXPECT_NE(message.find(link.wstring() + L" is a link to " + outside.wstring()),
              std::wstring::npos);
  }
}

TEST_F(UnpackTest, ImageFolderThatIsAFileIsRefused) {
  WriteFile(base_.path() / "root/addtion/Image", "not a folder");
  EXPECT_FALSE(Unpack("app.bin\n2\nok"));
  ASSERT_EQ(sinks_.messages().size(), 1u);
  EXPECT_NE(sinks_.messages()[0].find(L"addtion/Image is not a folder"), std::wstring::npos);
  EXPECT_EQ(ReadWholeFile(base_.path() / "root/addtion/Image"), "not a folder");
}

// A full disk must not leave a short item file that a burn would send. The disk is made full for
// real: the unpack runs in a child whose files may not grow past two bytes.
TEST_F(UnpackTest, WriteFailureFailsTheUnpackAndRemovesTheItemFile) {
  fs::create_directories(ImageBin());
  WriteFile(Package(), "app.bin\n3\nabcspl.bin\n2\nok");
  const int result = test_support::RunWithFileSizeLimit(2, [&] {
    corvane_test::LogCapture log;
    const bool unpacked = UnpackImagePackage(Package().string(), Root());
    return !unpacked && log.HasError("cannot write") ? 0 : 1;
  });
  EXPECT_EQ(result, 0) << "the unpack did not fail with \"cannot write\"";
  EXPECT_FALSE(fs::exists(fs::symlink_status(ImageBin() / "app.bin")));
  EXPECT_FALSE(fs::exists(ImageBin() / "spl.bin"));
}

// A link in the image folder named like a record is replaced by the item file: nothing is
// written where it points, inside or outside the station folder, whether its target exists.
TEST_F(UnpackTest, LinkInTheImageFolderIsReplacedNotFollowed) {
  fs::create_directories(ImageBin());
  const fs::path outside = base_.path() / "outside.txt";
  WriteFile(outside, "keep");
  fs::create_symlink(outside, ImageBin() / "app.bin");
  fs::create_symlink(base_.path() / "created-outside.txt", ImageBin() / "spl.bin");
  EXPECT_TRUE(Unpack("app.bin\n2\nokspl.bin\n3\nabc"));
  EXPECT_EQ(ReadWholeFile(outside), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_.path() / "created-outside.txt")));
  for (const char* name : {"app.bin", "spl.bin"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ImageBin() / name))) << name;
  }
  EXPECT_EQ(ReadWholeFile(ImageBin() / "app.bin"), "ok");
  EXPECT_EQ(ReadWholeFile(ImageBin() / "spl.bin"), "abc");
}

TEST_F(UnpackTest, UnopenablePackageShowsTheMessageAndCreatesNothing) {
  const std::string missing = (base_.path() / "missing.bin").string();
  EXPECT_FALSE(UnpackImagePackage(missing, Root()));
  EXPECT_FALSE(UnpackImagePackage(base_.path().string(), Root()));  // a folder
  ASSERT_EQ(sinks_.messages().size(), 2u);
  EXPECT_EQ(sinks_.messages()[0], fs::path(missing).wstring() + L" 文件打开失败");
  EXPECT_EQ(sinks_.messages()[1], base_.wpath() + L" 文件打开失败");
  EXPECT_EQ(Tree(base_.path() / "root"), std::set<std::string>{});
}

TEST(PackageReaderTest, ParseSizeLineTakesOnlyAPlainNumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {{"0", 0},
                        {"42", 42},
                        {" \t42\r", 42},
                        {"9223372036854775807", INT64_MAX},
                        {"9223372036854775808", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"", std::nullopt},
                        {"  ", std::nullopt},
                        {"-7", std::nullopt},
                        {"+9", std::nullopt},
                        {"12ab", std::nullopt},
                        {"ab12", std::nullopt},
                        {"1 2", std::nullopt},
                        {"0x10", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSizeLine(c.text), c.value) << c.text;
  }
}

TEST(PackageReaderTest, NamesMustBeOneFileInTheFolder) {
  for (const char* good : {"boot.bin", "boot.bin\r", "a b", ".hidden", "..x", "x.."}) {
    EXPECT_TRUE(PackageReader::IsAcceptableName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "/x"}) {
    EXPECT_FALSE(PackageReader::IsAcceptableName(bad)) << bad;
  }
  EXPECT_FALSE(PackageReader::IsAcceptableName(std::string("a\0b", 3)));
}

}  // namespace
