// The command line and script files of corvane-uart-script.
#include "script_test_support.h"
#include "uart_script_options.h"

namespace {

using namespace uart_script_test;
using uart_script::Options;

// Each case pairs an argument list with the exact error it must produce; an empty error means
// ParseOptions accepts the arguments and leaves the error empty.
TEST(UartScriptOptions, AcceptsAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The menu case is accepted without a script file. A rate of 0 is refused like a word. A
  // fractional timeout such as 0.25 is accepted, but -1 is not.
  const Case cases[] = {
      {{"--port", "COM3", "s.txt"}, ""},
      {{"--port=/dev/ttyUSB0", "--baud", "1500000", "--timeout", "0.25", "s.txt"}, ""},
      {{"--port", "COM3", "--file", "f", "--menu", "1.", "--prompt", "=>", "--end", "OK"}, ""},
      {{"s.txt"}, "no --port given"},
      {{"--port", "COM3"}, "no script file given"},
      {{"--port", "COM3", "a", "b"}, "more than one script file given"},
      {{"--port", "COM3", "--baud", "fast", "s"}, "option --baud needs a rate in bits per second"},
      {{"--port", "COM3", "--baud", "0", "s"}, "option --baud needs a rate in bits per second"},
      {{"--port", "COM3", "--timeout", "-1", "s"}, "option --timeout needs a number of seconds"},
      {{"--port", "COM3", "--wake", "\\q", "s"}, "option --wake: unknown escape \\q"},
      {{"--port", "COM3", "--menu", "x", "s"}, "--menu, --prompt and --end go together"},
      {{"--port", "COM3", "--menu", "x", "--prompt", "y", "--end", "z"}, "the menu download needs --file"},
      {{"--port", "COM3", "--ddr-addr"}, "option --ddr-addr needs a value"},
      {{"--port", "COM3", "-x", "s"}, "unknown option -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string error;
    const auto options = uart_script::ParseOptions(c.args, &error);
    // An optional value is returned exactly when no error text is written.
    EXPECT_EQ(options.has_value(), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // The argument "--" ends the options, so "-odd-name" becomes the script. The "=value" form is
  // accepted, and the --wake escapes become raw bytes.
  const auto options = uart_script::ParseOptions(
      {"--port", "/dev/pts/3", "--wake", "\\x03\\r\\n", "--ddr-addr=0x4", "--", "-odd-name"}, &error);
  ASSERT_TRUE(options.has_value()) << error;
  EXPECT_EQ(options->wake, "\x03\r\n");
  EXPECT_EQ(options->ddrAddr, "0x4");
  EXPECT_EQ(options->script, "-odd-name");
  // No --baud option was given, so the rate defaults to 115200.
  EXPECT_EQ(options->baud, 115200u);
  EXPECT_EQ(uart_script::WakeText(*options), "\x03\r\n");
}

// Without --wake a script starts with Ctrl-C (an empty line would make a boot loader's console
// run its last command again); a boot menu download with an empty line, which shows the menu.
TEST(UartScriptOptions, DefaultWakeUpDependsOnTheMode) {
  std::string error;
  const auto script = uart_script::ParseOptions({"--port", "COM3", "s.txt"}, &error);
  ASSERT_TRUE(script.has_value()) << error;
  EXPECT_EQ(uart_script::WakeText(*script), "\x03");
  const auto menu = uart_script::ParseOptions(
      {"--port", "COM3", "--file", "f", "--menu", "1.", "--prompt", "=>", "--end", "OK"}, &error);
  ASSERT_TRUE(menu.has_value()) << error;
  EXPECT_EQ(uart_script::WakeText(*menu), "\r");
  // An explicitly empty --wake is kept apart from an absent one: WakeText returns "" here, not
  // Ctrl-C.
  const auto none = uart_script::ParseOptions({"--port", "COM3", "--wake", "", "s.txt"}, &error);
  ASSERT_TRUE(none.has_value()) << error;
  EXPECT_EQ(uart_script::WakeText(*none), "");
}

TEST(UartScriptFile, SkipsCommentsAndBlankLines) {
  TempDir dir;
  // CRLF and LF both end a line. A blank line and comments, including an indented one, are
  // skipped, and the last line is read without a final newline.
  const std::string path = dir.Write(
      "s.txt", "# comment\r\n\r\n  # indented comment\n1|+|||==||a|+|||==||||==||b|+|||==||\r\n"
               "0|+|||==||c|+|||==||||==||d|+|||==||");
  std::string error;
  const auto lines = uart_script::ReadScriptFile(path, &error);
  ASSERT_TRUE(lines.has_value()) << error;
  EXPECT_EQ(*lines, (std::list<std::wstring>{L"1|+|||==||a|+|||==||||==||b|+|||==||",
                                             L"0|+|||==||c|+|||==||||==||d|+|||==||"}));
  // A file holding only comments is refused, and the error names its path.
  EXPECT_FALSE(uart_script::ReadScriptFile(dir.Write("empty.txt", "# nothing\n"), &error));
  EXPECT_EQ(error, "the script " + dir.File("empty.txt") + " has no step");
}

TEST(UartScriptFile, NamesTheOptionsItsWordsNeed) {
  const std::list<std::wstring> lines = {
      L"1|+|||==||=>|+|#20|+|||==||||==||#nandwrite|+|#13#10|+|||==||",
      L"1|+|||==||=>|+|#20|+|||==||||==||#itemerase|+|#13#10|+|||==||"};
  Options options;
  options.ddrAddr = "0x40200000";
  // The whole vector is compared, so the order of the messages matters too. --ddr-addr is already
  // set, so no message asks for it.
  EXPECT_EQ(uart_script::MissingTexts(lines, options),
            (std::vector<std::string>{"#itemerase needs --part-name",
                                      "#nandwrite needs --flash-addr",
                                      "#nandwrite needs --size or --file"}));
  options.partName = "kernel";
  // A partition name is accepted as the flash address text.
  options.flashAddr = "kernel";
  options.file = "item.bin";  // gives the size
  EXPECT_TRUE(uart_script::MissingTexts(lines, options).empty());
}

// A UTF-8 byte-order mark is no part of the first step; the steps after it are read as UTF-8.
TEST(UartScriptFile, ByteOrderMarkIsNotPartOfTheFirstStep) {
  TempDir dir;
  // The literal is split after the mark because a \x escape would otherwise also consume the hex
  // digit '1' that follows it.
  const std::string path =
      dir.Write("s.txt", "\xEF\xBB\xBF" "1|+|||==||a|+|||==||||==||\xC3\xA9|+|||==||\n");
  std::string error;
  const auto lines = uart_script::ReadScriptFile(path, &error);
  ASSERT_TRUE(lines.has_value()) << error;
  // The UTF-8 bytes C3 A9 are read as one wide character, U+00E9, and the mark does not appear at
  // the start.
  EXPECT_EQ(*lines, (std::list<std::wstring>{L"1|+|||==||a|+|||==||||==||\u00e9|+|||==||"}));
}

}  // namespace
