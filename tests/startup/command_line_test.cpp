// The conventions every program's command line shares: errors that name the option in the
// programs' words, the last of a repeated value, help and version, unknown arguments left for
// another parser when asked.
#include "startup/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one run of Parse leaves behind: the outcome, the error text, and the values the options
// were bound to. Each call builds its own, so cases share nothing.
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

// Each call builds a fresh CommandLine and binds the options to a fresh Parsed. Help and version
// are read back after parsing.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed parsed;
  Corvane::CommandLine line("corvane-test", {"[OPTION]... FILE..."}, "Tests the conventions.",
                            "Exit status: 0 always.");
  CLI::App& app = line.Options();
  app.add_option("--port", parsed.port, "the port")->type_name("P");
  Corvane::AddOption(
      app, "--count",
      [&parsed](const std::string& text) {
        // An empty value is caught here, before stoi sees it. A sign also fails the test, so
        // "many" and "-" both give the reason that the error text puts after "option --count ".
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "needs a whole number";
        }
        // Reached only for a non-empty run of digits; "2" gives 2.
        parsed.count = std::stoi(text);
        // An empty reason means the value is accepted, as "--count 2" in AcceptsTheUsualForms
        // shows.
        return "";
      },
      "how many")
      ->type_name("N");
  app.add_flag("-q,--quiet", parsed.quiet, "say less")->group("Output");
  app.add_option("FILE", parsed.files, "the files");
  // ok is false on any error, and error then holds the whole message that the cases compare.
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
      // An empty "--port=" never takes the next argument as its value.
      {{"--port=", "f"}, "option --port needs a value"},
      {{"--port=", "--", "f"}, "option --port needs a value"},
  };
  // The expected text is streamed into EXPECT_FALSE so that a failure shows which case it was.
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
  // Operands before the options and operands after "--" both land in FILE, in the order given.
  EXPECT_EQ(parsed.files, (std::vector<std::string>{"a", "--not-an-option"}));
  EXPECT_FALSE(parsed.help || parsed.version);
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  EXPECT_TRUE(Parse({"--port", "x", "--help"}).help);
  // -h counts as a successful parse, not as an error.
  EXPECT_TRUE(Parse({"-h"}).ok);
  EXPECT_TRUE(Parse({"--version", "--count", "1"}).version);

  // With two usage lines, the first gets "Usage:" and each later one gets "  or:".
  Corvane::CommandLine line("corvane-test", {"A", "B C"}, "What it does.", "Notes.");
  line.Options().add_option("--port", "the port")->type_name("P");
  line.Options().add_flag_callback("-q,--quiet", [] {}, "say less")->group("Output");
  const std::string help = line.Help();
  // rfind(x, 0) == 0 is a starts-with test.
  EXPECT_EQ(help.rfind("Usage: corvane-test A\n  or:  corvane-test B C\nWhat it does.\n", 0), 0u)
      << help;
  // -h/--help and --version appear even though the test never added them. The "Output" group gets
  // its own heading, and the closing notes follow the options.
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
  // ParseKnown consumes --port p and leaves every other word in rest, in order. "offscreen" stays
  // right after "-platform".
  ASSERT_TRUE(line.ParseKnown({"-platform", "offscreen", "--port", "p", "-reverse"}, &rest, &error))
      << error;
  EXPECT_EQ(port, "p");
  EXPECT_EQ(rest, (std::vector<std::string>{"-platform", "offscreen", "-reverse"}));
}

// A program of commands ("corvane-test sign --key K FILE"): each command's options, errors and
// help are its own; the program's options go before the command word.
struct CommandParsed {
  bool ok = false;
  std::string error;
  // Stays empty when Command() is null.
  std::string command;
  std::string key;
  bool verbose = false;
  std::vector<std::string> files;
  // Filled only when help was asked, and holds the help of whichever level was chosen.
  std::string help;
};

// -v belongs to the program and goes before the command word. sign and list each add their own
// options, and both bind FILE to the same vector.
CommandParsed ParseCommands(const std::vector<std::string>& args) {
  CommandParsed parsed;
  Corvane::CommandLine line("corvane-test", {"[-v] COMMAND [ARGS]"}, "Commands.", "Exit 0.");
  line.Options().add_flag("-v,--verbose", parsed.verbose, "say more");
  CLI::App* sign = line.AddCommand("sign", {"--key KEY FILE"}, "Signs FILE.");
  sign->add_option("--key", parsed.key, "the key")->type_name("KEY");
  sign->add_option("FILE", parsed.files, "the file");
  CLI::App* list = line.AddCommand("list", {"FILE..."}, "Lists.");
  list->add_option("FILE", parsed.files, "the files");
  parsed.ok = line.Parse(args, &parsed.error);
  // Command() can be null even after a command word was given, as the failing "sign --key=" case
  // expects.
  if (line.Command() != nullptr) parsed.command = line.Command()->get_name();
  if (line.HelpAsked()) parsed.help = line.Help();
  return parsed;
}

TEST(CommandLine, CommandsTakeTheirOwnOptions) {
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: parsed
    std::string command;
  } cases[] = {
      {{"-v", "sign", "--key", "k", "f"}, "", "sign"},
      {{"sign", "--key=k", "list"}, "", "sign"},  // a later command's word is an operand
      {{"list", "a", "sign"}, "", "list"},
      {{}, "", ""},  // whether a command is needed is the program's choice
      {{"frobnicate", "f"}, "unknown command \"frobnicate\"", ""},
      {{"--bogus", "list"}, "unknown option --bogus", "list"},
      {{"sign", "--bogus", "f"}, "unknown option --bogus", "sign"},
      {{"list", "--key", "k"}, "unknown option --key", "list"},
      {{"sign", "f", "--key"}, "option --key needs a value", "sign"},
      {{"sign", "--key=", "f"}, "option --key needs a value", ""},
      {{"sign", "-v", "f"}, "unknown option -v", "sign"},  // the program's options go first
  };
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments with spaces so that SCOPED_TRACE names the case that failed.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const CommandParsed parsed = ParseCommands(c.args);
    // A case counts as parsed exactly when its expected error is empty.
    EXPECT_EQ(parsed.ok, c.error.empty());
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.command, c.command);
  }
  // The trailing underscore is there because signed is a keyword.
  const CommandParsed signed_ = ParseCommands({"-v", "sign", "--key", "k", "f"});
  EXPECT_TRUE(signed_.verbose);
  EXPECT_EQ(signed_.key, "k");
  EXPECT_EQ(signed_.files, (std::vector<std::string>{"f"}));
  // Once list is chosen, the word "sign" is just another FILE.
  EXPECT_EQ(ParseCommands({"list", "a", "sign"}).files, (std::vector<std::string>{"a", "sign"}));
}

TEST(CommandLine, EachCommandHasItsOwnHelp) {
  const CommandParsed sign = ParseCommands({"sign", "--help"});
  ASSERT_TRUE(sign.ok) << sign.error;
  EXPECT_EQ(sign.help.rfind("Usage: corvane-test sign --key KEY FILE\nSigns FILE.\n", 0), 0u)
      << sign.help;
  // The program's closing notes, "Exit 0.", also appear in the command's help.
  for (const char* shown : {"  -h, --help ", "  --key KEY ", "\nExit 0.\n"}) {
    EXPECT_NE(sign.help.find(shown), std::string::npos) << shown << " in\n" << sign.help;
  }
  // The program-level --verbose does not appear in the command's help.
  EXPECT_EQ(sign.help.find("--verbose"), std::string::npos) << sign.help;
  const CommandParsed program = ParseCommands({"--help"});
  EXPECT_EQ(program.help.rfind("Usage: corvane-test [-v] COMMAND [ARGS]\n", 0), 0u)
      << program.help;
  EXPECT_NE(program.help.find("  -v, --verbose "), std::string::npos) << program.help;
}

}  // namespace
