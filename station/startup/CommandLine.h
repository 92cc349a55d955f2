#pragma once
// Every program's command line through one option library (CLI11), with one set of conventions:
// - help: "Usage: program SYNOPSIS" (one line per form), the description, the options in one
//   column (as help2man reads them for the manual pages), then the notes;
// - -h/--help and --version on every program;
// - errors in the programs' common words, naming the option ("unknown option --x", "option --x
//   needs a value", "option --x takes no value", "bad value for --x: "v""); the caller ends
//   with exit code 2 after them (ProgramStart::ExitCode).
// Adding an option is one line on Options():
//   line.Options().add_option("--retries", options.retries, "burn a failed board again N times")
//       ->type_name("N");
// or, for a value that has its own reader, AddOption(line.Options(), "--baud", read, "...").
// Scalar options given twice keep the last value, as the hand-written parsers did.
// The class is a shared library: the option library's parser, its errors and the help are
// compiled once there; a program compiles only the declarations of its own options.
#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zemora/export.h"

namespace Corvane {

class ZEM_EXPORT CommandLine {
 public:
  // `synopses` are the forms after the program's name ("[OPTION]... FILE..."); `description`
  // follows the usage lines, `notes` the options.
  CommandLine(std::string program, std::vector<std::string> synopses, std::string description,
              std::string notes = "");
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CLI::App& Options() { return m_app; }

  // A command word with options of its own ("program sign --key KEY PACKAGE"), declared on the
  // result as on Options(); its --help shows "Usage: program NAME SYNOPSIS" for each of
  // `synopses`, then `description` and its options. The program's options go before the word.
  CLI::App* AddCommand(const std::string& name, std::vector<std::string> synopses,
                       const std::string& description);
  // The command word given on the command line, or null.
  const CLI::App* Command() const;

  // Parses the arguments after the program's name. False with *error set on a wrong command
  // line; true when it was right, or asked for help or the version (see HelpAsked, VersionAsked),
  // in which case no other check of the caller need hold.
  bool Parse(const std::vector<std::string>& args, std::string* error);
  bool Parse(int argc, char** argv, std::string* error);
  // As Parse, but the arguments it does not know are left in *rest, in their order, for another
  // parser (the window's toolkit takes its own options).
  bool ParseKnown(const std::vector<std::string>& args, std::vector<std::string>* rest,
                  std::string* error);

  bool HelpAsked() const { return m_help; }
  bool VersionAsked() const { return m_version; }
  // The help text of --help.
  std::string Help() const;
  // "program 1.0.0", the text of --version.
  std::string VersionText() const;

 private:
  std::string m_program;
  std::vector<std::string> m_synopses;
  CLI::App m_app;
  std::map<const CLI::App*, std::vector<std::string>> m_commandSynopses;
  bool m_help = false;
  bool m_version = false;
};

// An option whose text `take` reads and stores: it returns an empty text when the value is
// good, else what is wrong in words that follow the option's name ("needs a number of seconds"
// gives "option --timeout needs a number of seconds").
ZEM_EXPORT CLI::Option* AddOption(CLI::App& app, const std::string& name,
                                  std::function<std::string(const std::string&)> take,
                                  const std::string& description);

// The text of an error of the option library in the programs' common words.
ZEM_EXPORT std::string DescribeParseError(const CLI::ParseError& error);

}  // namespace Corvane
