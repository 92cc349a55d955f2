// The conventions every program's command line shares: errors that name the option in the
// programs' words, the last of a repeated value, help and version, unknown arguments left for
// another parser when asked.
#include "startup/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  bool ok = false;
  std::string error;
  std::string port;
  int count = 0;
  bool quiet = false;
  std::vector<std::string> files;
  bool help = false;
  bool version = false;
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed parsed;
  Corvane::CommandLine line("corvane-test", {"[OPTION]... FILE..."}, "Tests the conventions.",
                            "Exit status: 0 always.");
  CLI::App& app = line.Options();
  app.add_option("--port", parsed.port, "the port")->type_name("P");
  Corvane::AddOption(
      app, "--count",
      [&parsed](const std::string& text) {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "needs a whole number";
        }
        parsed.count = std::stoi(text);
        return "";
      },
      "how many")
      ->type_name("N");
  app.add_flag("-q,--quiet", parsed.quiet, "say less")->group("Output");
  app.add_option("FILE", parsed.files, "the files");
  parsed.ok = line.Parse(args, &parsed.error);
  parsed.help = line.HelpAsked();
  parsed.version = line.VersionAsked();
  return parsed;
}

TEST(CommandLine, ErrorsNameTheOption) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", "f"}, "unknown option --bogus"},
      {{"--bogus=3", "f"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--port"}, "option --port needs a value"},
      {{"--quiet=yes"}, "option --quiet takes no value"},
      {{"--count", "many"}, "option --count needs a whole number"},
      {{"--count=-"}, "option --count needs a whole number"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.ok) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(CommandLine, AcceptsTheUsualForms) {
  const Parsed parsed =
      Parse({"--port=COM3", "a", "--count", "2", "--port", "COM5", "-q", "--", "--not-an-option"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.port, "COM5");  // the last one given, as before
  EXPECT_EQ(parsed.count, 2);
  EXPECT_TRUE(parsed.quiet);
  EXPECT_EQ(parsed.files, (std::vector<std::string>{"a", "--not-an-option"}));
  EXPECT_FALSE(parsed.help || parsed.version);
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  EXPECT_TRUE(Parse({"--port", "x", "--help"}).help);
  EXPECT_TRUE(Parse({"-h"}).ok);
  EXPECT_TRUE(Parse({"--version", "--count", "1"}).version);

  Corvane::CommandLine line("corvane-test", {"A", "B C"}, "What it does.", "Notes.");
  line.Options().add_option("--port", "the port")->type_name("P");
  line.Options().add_flag_callback("-q,--quiet", [] {}, "say less")->group("Output");
  const std::string help = line.Help();
  EXPECT_EQ(help.rfind("Usage: corvane-test A\n  or:  corvane-test B C\nWhat it does.\n", 0), 0u)
      << help;
  for (const char* shown : {"  -h, --help ", "  --version ", "  --port P ", "\nOutput:\n",
                            "  -q, --quiet ", "\nNotes.\n"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown << " in\n" << help;
  }
  EXPECT_EQ(line.VersionText().rfind("corvane-test ", 0), 0u);
}

TEST(CommandLine, LeavesUnknownArgumentsInOrderWhenAsked) {
  Corvane::CommandLine line("corvane-test", {"[OPTION]..."}, "", "");
  std::string port;
  line.Options().add_option("--port", port, "the port");
  std::vector<std::string> rest;
  std::string error;
  ASSERT_TRUE(line.ParseKnown({"-platform", "offscreen", "--port", "p", "-reverse"}, &rest, &error))
      << error;
  EXPECT_EQ(port, "p");
  EXPECT_EQ(rest, (std::vector<std::string>{"-platform", "offscreen", "-reverse"}));
}

}  // namespace
