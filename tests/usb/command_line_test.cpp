// Command-line splitting: the argument lists the runner hands to posix_spawnp.
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

using command_line::SplitCommandLine;
using Args = std::vector<std::string>;

// Each case pairs a raw line with the exact vector SplitCommandLine must return. Blank input gives
// no arguments. Quotes join text across spaces and merge with the characters next to them. A
// backslash before a quote yields a literal quote, and a doubled quote inside a quoted run yields
// one quote. An unterminated quote runs to the end. Shell symbols stay plain words, and a trailing
// CR LF separates like a blank.
TEST(CommandLine, SplitsLikeTheScriptsExpect) {
  const struct {
    const char* line;
    Args args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"dfu-util.exe  -p 1-1 -a 2 -D C:\\img\\kernel.bin",
       {"dfu-util.exe", "-p", "1-1", "-a", "2", "-D", "C:\\img\\kernel.bin"}},
      {"tool \"a b\" c", {"tool", "a b", "c"}},
      {"tool pre\"fix mid\"post", {"tool", "prefix midpost"}},
      {"tool \"\"", {"tool", ""}},
      {"tool a\\\"b", {"tool", "a\"b"}},
      {"tool \"C:\\dir with space\\\\\"", {"tool", "C:\\dir with space\\"}},
      {"tool \"say \"\"hi\"\"\"", {"tool", "say \"hi\""}},
      {"tool ; rm -rf x | y $(z) `w` > out", {"tool", ";", "rm", "-rf", "x", "|", "y", "$(z)", "`w`", ">", "out"}},
      {"tool \"unterminated arg", {"tool", "unterminated arg"}},
      {"tool\r\n", {"tool"}},
  };
  for (const auto& c : cases) {
    // The source line is printed on failure so the failing case can be told apart.
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  }
}

}  // namespace
