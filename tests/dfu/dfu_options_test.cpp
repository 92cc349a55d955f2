// corvane-dfu's command line: commands, their options, item words and the checks made before
// the engine runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "dfu_options.h"
#include "usb_test_support.h"

namespace {

using dfu_cli::Command;
using dfu_cli::ParseOptions;
using usb_test::TempDir;
using usb_test::WriteFile;

// Gives each test a minimal script and sample item files in a fresh temporary folder: a comma in a
// name and a blank in a name.
class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The script holds only a section header; the parse tests here need the file only to exist.
    WriteFile(dir_.path() / "op.ini", "[RUNTIMEPARAMOPTION]\n");
    WriteFile(dir_.path() / "kernel.bin", "k");
    WriteFile(dir_.path() / "a,b.bin", "ab");
    WriteFile(dir_.path() / "with blank.bin", "b");
    // Item lists are written into this folder to test relative paths, which are taken from the
    // list's own folder.
    std::filesystem::create_directories(dir_.path() / "items");
    script_ = (dir_.path() / "op.ini").string();
  }

  // The arguments are taken by value, so callers can pass brace lists directly.
  std::optional<dfu_cli::Options> Parse(std::vector<std::string> args, std::string* error) {
    return ParseOptions(args, error);
  }

  TempDir dir_;
  std::string script_;
};

TEST_F(OptionsTest, RefusedCommandLines) {
  // k names an existing file, so the item cases fail for their format and not for a missing file.
  const std::string k = (dir_.path() / "kernel.bin").string();
  const struct {
    std::vector<std::string> args;
    const char* error;
  } kCases[] = {
      {{}, "no command given"},
      {{"flash"}, "unknown command \"flash\""},
      {{"list", "extra"}, "unexpected argument \"extra\""},
      {{"burn"}, "burn needs --script FILE"},
      {{"burn", "--script", "/nonexistent/op.ini"}, "no script file /nonexistent/op.ini"},
      {{"burn", "--script", script_, "--wifimac", "0A1B2C3D4E5F"},
       "--wifimac does not belong to burn"},
      {{"full-burn", "--script", script_, "--wifimac", "0A1B2C3D4E5F"}, "full-burn needs --btsn"},
      {{"full-burn", "--script", script_, "--wifimac", "0A1B2C3D4E5", "--btsn", "112233445566"},
       "an identity value is 12 hexadecimal digits"},
      {{"write-wifimac", "--script", script_}, "write-wifimac needs the value"},
      {{"write-btsn", "--script", script_, "11223344556G"}, "not a hexadecimal digit"},
      {{"dump", "--script", script_, "--address", "0", "--length", "16"}, "dump needs --out"},
      {{"dump", "--script", script_, "--address", "-1", "--length", "16", "--out", "x.bin"},
       "--address and --length are decimal or 0x-hexadecimal numbers"},
      {{"dump", "--script", script_, "--address", "0", "--length", "16", "--out",
        "/nonexistent/x.bin"},
       "no folder for the output file /nonexistent/x.bin"},
      {{"dump", "--script", script_, "--address", "0", "--length", "16", "--out",
        (dir_.path() / "a b.bin").string()},
       "holds a blank or a quote"},
      {{"status", "--device", "../1-1"}, "must not hold a blank, a quote, a path separator"},
      {{"status", "--device", "1-1 -D x"}, "must not hold a blank, a quote, a path separator"},
      {{"status", "--device", std::string(101, '1')}, "longer than 100 characters"},
      {{"status", "--device"}, "--device needs a value"},
      {{"status", "--force"}, "unknown option --force"},
      {{"status", "--device", "1-1", "--device", "1-2"}, "--device is given twice"},
      {{"burn", "--script", script_, "--item", "4=" + k}, "is not N=PATH,NAME"},
      {{"burn", "--script", script_, "--item", "0=" + k + ",kernel"}, "must be 1 or more"},
      {{"burn", "--script", script_, "--item", "4=" + k + ","}, "needs both a file"},
      {{"burn", "--script", script_, "--item", "4=/nonexistent.bin,kernel"},
       "item 4: no file /nonexistent.bin"},
      {{"burn", "--script", script_, "--item",
        "4=" + (dir_.path() / "with blank.bin").string() + ",kernel"},
       "holds a blank or a quote"},
  };
  for (const auto& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string error;
    // A refused line yields an empty optional, and the error must contain the case's fragment, so
    // each case checks exactly one rule.
    EXPECT_FALSE(Parse(c.args, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(OptionsTest, AcceptedCommandLines) {
  std::string error;
  // Options may come before the command and in either the --name value or the --name=value form.
  // Identity values come back in upper case.
  auto full = Parse({"--script=" + script_, "full-burn", "--device", "2-1.4", "--wifimac",
                     "0a1b2c3d4e5f", "--btsn=AABBCCDDEEFF", "--quiet"},
                    &error);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->command, Command::FullBurn);
  EXPECT_EQ(full->device, "2-1.4");
  EXPECT_EQ(full->wifimac, "0A1B2C3D4E5F");
  EXPECT_EQ(full->btsn, "AABBCCDDEEFF");
  EXPECT_EQ(full->script, script_);
  EXPECT_TRUE(full->quiet);

  auto write = Parse({"write-btsn", "--script", script_, "abcdef012345"}, &error);
  ASSERT_TRUE(write) << error;
  EXPECT_EQ(write->identity, "ABCDEF012345");

  auto dump = Parse({"dump", "--script", script_, "--address", "0x1000", "--length", "256",
                     "--out", (dir_.path() / "d.bin").string()},
                    &error);
  ASSERT_TRUE(dump) << error;
  EXPECT_EQ(dump->address, "0x1000");
  EXPECT_EQ(dump->out, (dir_.path() / "d.bin").string());

  auto list = Parse({"list"}, &error);
  ASSERT_TRUE(list) << error;
  EXPECT_TRUE(list->script.empty());
  // --help and --version are accepted without --script, and with or without a command.
  EXPECT_TRUE(Parse({"--help"}, &error)->help);
  EXPECT_TRUE(Parse({"burn", "--version"}, &error)->version);
}

TEST_F(OptionsTest, ItemWordsFromFileAndCommandLine) {
  WriteFile(dir_.path() / "items" / "boot1.bin", "1");
  // The list shows that lines starting with # or ; and blank lines are skipped, and that blanks
  // around = and the comma are trimmed.
  WriteFile(dir_.path() / "items" / "list.txt",
            "# host items\n"
            "; relative paths are taken from this folder\n"
            "\n"
            "1=boot1.bin,boot1\n"
            "4 = ../kernel.bin , kernel \n");
  std::string error;
  auto options = Parse({"burn", "--script", script_, "--items",
                        (dir_.path() / "items" / "list.txt").string(), "--item",
                        "4=" + (dir_.path() / "a,b.bin").string() + ",app"},
                       &error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->items.size(), 2u);
  // Items are keyed by their number; each holds the absolute file path, then the name.
  EXPECT_EQ(options->items[1],
            (std::vector<std::wstring>{(dir_.path() / "items" / "boot1.bin").wstring(), L"boot1"}));
  // The command line wins, and the last comma ends the path.
  EXPECT_EQ(options->items[4],
            (std::vector<std::wstring>{(dir_.path() / "a,b.bin").wstring(), L"app"}));

  // A relative --item path is taken from the current folder.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The current folder is changed only for the parse and restored before the assertion, so a
  // failing parse cannot leave the process in dir_.
  std::filesystem::current_path(dir_.path());
  options = Parse({"burn", "--script", script_, "--item", "4=kernel.bin,kernel"}, &error);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->items[4][0], (dir_.path() / "kernel.bin").wstring());

  WriteFile(dir_.path() / "items" / "bad.txt", "1=boot1.bin,boot1\n2=missing.bin,boot2\n");
  EXPECT_FALSE(Parse({"burn", "--script", script_, "--items",
                      (dir_.path() / "items" / "bad.txt").string()},
                     &error));
  EXPECT_NE(error.find("bad.txt:2: item 2: no file"), std::string::npos) << error;
}

// NormalizeIdentity accepts exactly 12 hexadecimal digits in either case and writes their
// upper-case form.
TEST(IdentityValue, TwelveDigitsEitherCase) {
  std::string upper;
  std::string error;
  EXPECT_TRUE(dfu_cli::NormalizeIdentity("0a1B2c3D4e5F", &upper, &error));
  EXPECT_EQ(upper, "0A1B2C3D4E5F");
  // The refused texts: empty, 10 digits, 14 digits, a 0x prefix, and a trailing blank.
  for (const char* bad : {"", "0A1B2C3D4E", "0A1B2C3D4E5F00", "0x1B2C3D4E5F", "0A1B2C3D4E5 "}) {
    EXPECT_FALSE(dfu_cli::NormalizeIdentity(bad, &upper, &error)) << bad;
  }
}

}  // namespace
