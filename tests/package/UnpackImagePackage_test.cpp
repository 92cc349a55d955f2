// The package unpacker: records into item files, and refused records that must write nothing.
#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "package/ImagePackage.h"
#include "package/PackageReader.h"
#include "test_support.h"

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

TEST_F(UnpackTest, EmptyPackageCreatesOnlyTheFolders) {
  EXPECT_TRUE(Unpack(""));
  EXPECT_EQ(Tree(base_.path()), kFolders);
  EXPECT_TRUE(sinks_.messages().empty());
}

TEST_F(UnpackTest, RecordsBecomeItemFilesByteForByte) {
  std::string binary = std::string("\n\r\0\xff", 4) + "5\n";
  std::string package = "boot.bin\n" + std::to_string(binary.size()) + "\n" + binary +
                        "empty.bin\n0\n" + "spl.bin\n3\nabc";
  EXPECT_TRUE(Unpack(package));
  EXPECT_EQ(ReadFile(ImageBin() / "boot.bin"), binary);
  EXPECT_EQ(ReadFile(ImageBin() / "spl.bin"), "abc");
  EXPECT_TRUE(fs::is_regular_file(ImageBin() / "empty.bin"));
  EXPECT_EQ(fs::file_size(ImageBin() / "empty.bin"), 0u);
  EXPECT_EQ(Tree(base_.path()), WithFolders({"boot.bin", "empty.bin", "spl.bin"}));
}

TEST_F(UnpackTest, CarriageReturnStaysPartOfTheName) {
  EXPECT_TRUE(Unpack("boot.bin\r\n5\nhello"));
  EXPECT_EQ(ReadFile(ImageBin() / "boot.bin\r"), "hello");
  EXPECT_FALSE(fs::exists(ImageBin() / "boot.bin"));
}

TEST_F(UnpackTest, ExistingItemFileIsReplaced) {
  WriteFile(ImageBin() / "app.bin", std::string(100, 'x'));
  EXPECT_TRUE(Unpack("app.bin\n2\nok"));
  EXPECT_EQ(ReadFile(ImageBin() / "app.bin"), "ok");
}

TEST_F(UnpackTest, SizeLineIsReadTheWayAtoiReadsIt) {
  struct Case {
    const char* sizeLine;
    std::string content;
  };
  const Case cases[] = {
      {"  4", "abcd"}, {"\t3", "abc"}, {"+2", "ab"}, {"3 bytes", "abc"}, {"2\r", "ab"},
      {"", ""},        {"x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("size line \"") + c.sizeLine + "\"");
    EXPECT_TRUE(Unpack(std::string("a.bin\n") + c.sizeLine + "\n" + c.content));
    EXPECT_EQ(ReadFile(ImageBin() / "a.bin"), c.content);
  }
}

TEST_F(UnpackTest, TrailingNewlinesAtTheEndAreNotARecord) {
  EXPECT_TRUE(Unpack("a.bin\n1\nz\n\n"));
  EXPECT_EQ(Tree(base_.path()), WithFolders({"a.bin"}));
}

// Each refused record stops the unpack with false, after the good record before it, and leaves
// no file of its own anywhere.
TEST_F(UnpackTest, RefusedRecordsWriteNothing) {
  struct Case {
    const char* what;
    std::string record;
  };
  const Case cases[] = {
      {"parent folder", "../evil.bin\n3\nabc"},
      {"parent of the root", "../../../evil.bin\n3\nabc"},
      {"name is ..", "..\n3\nabc"},
      {"name is .", ".\n3\nabc"},
      {"slash", "sub/evil.bin\n3\nabc"},
      {"absolute", "/tmp/evil.bin\n3\nabc"},
      {"backslash", "..\\evil.bin\n3\nabc"},
      {"drive colon", "C:evil.bin\n3\nabc"},
      {"NUL in name", "evil.bin\0.txt\n3\nabc"s},
      {"empty name", "\n3\nabc"},
      {"negative size", "evil.bin\n-1\nabc"},
      {"size beyond the end", "evil.bin\n4\nabc"},
      {"huge size", "evil.bin\n99999999999999999999999\nabc"},
      {"no size line", "evil.bin\n"},
      {"name cut short", "evil.bin"},
      {"overlong name", std::string(5000, 'n') + "\n3\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_.path() / "root");
    fs::create_directory(base_.path() / "root");
    EXPECT_FALSE(Unpack("good.bin\n2\nok" + c.record));
    EXPECT_EQ(Tree(base_.path()), WithFolders({"good.bin"}));
    EXPECT_EQ(ReadFile(ImageBin() / "good.bin"), "ok");
    EXPECT_TRUE(sinks_.TraceContains("stopped")) << "the refusal is traced";
  }
}

TEST_F(UnpackTest, RefusedRecordDoesNotTouchAnExistingFileOfThatName) {
  WriteFile(ImageBin() / "app.bin", "previous");
  EXPECT_FALSE(Unpack("app.bin\n100\nshort"));
  EXPECT_EQ(ReadFile(ImageBin() / "app.bin"), "previous");
}

TEST_F(UnpackTest, UncreatableItemFileIsReportedAndSkipped) {
  corvane_test::LogCapture log;
  fs::create_directories(ImageBin() / "app.bin");  // a folder where the item file should go
  EXPECT_TRUE(Unpack("app.bin\n3\nabcspl.bin\n2\nok"));
  EXPECT_EQ(ReadFile(ImageBin() / "spl.bin"), "ok");
  EXPECT_TRUE(fs::is_directory(ImageBin() / "app.bin"));
  EXPECT_TRUE(sinks_.TraceContains("app.bin"));
  EXPECT_TRUE(log.HasError("app.bin"));
  EXPECT_TRUE(sinks_.messages().empty());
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
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_.path() / "created-outside.txt")));
  for (const char* name : {"app.bin", "spl.bin"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ImageBin() / name))) << name;
  }
  EXPECT_EQ(ReadFile(ImageBin() / "app.bin"), "ok");
  EXPECT_EQ(ReadFile(ImageBin() / "spl.bin"), "abc");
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

TEST(PackageReaderTest, ParseSizeLineFollowsAtoi) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {{"0", 0},        {"42", 42},  {"  -7", -7}, {"12ab", 12},
                        {"ab12", 0},     {"", 0},     {"- 3", 0},   {"+9", 9},
                        {"99999999999999999999", INT64_MAX}};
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
