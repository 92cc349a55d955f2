#include "startup/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "corvane_version.h"

namespace Corvane {

namespace {

constexpr std::size_t kMinColumn = 20;
constexpr std::size_t kMaxColumn = 30;

// "-p, --port NAME": an option's names and its value's name as the help lists them.
std::string OptionLabel(const CLI::Option& option) {
  std::string label;
  for (const std::string& name : option.get_snames()) label += (label.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames())
    label += (label.empty() ? "--" : ", --") + name;
  if (option.get_type_size_max() > 0 && !option.get_type_name().empty()) {
    label += " " + option.get_type_name();
  }
  return label;
}

constexpr std::size_t kLineWidth = 80;

// `text` in lines that fit the terminal after `indent` blanks (the first line's are the caller's).
std::string Wrapped(const std::string& text, std::size_t indent) {
  std::string out;
  std::size_t lineLength = indent;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (lineLength > indent && lineLength + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(indent, ' ');
      lineLength = indent;
    } else if (lineLength > indent) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    at = end + 1;
  }
  return out;
}

// The help of every program: usage lines, description, one column of options (help2man makes
// the manual's OPTIONS section from lines that start with blanks and a dash), notes.
std::string FormatHelp(const CLI::App& app, const std::string& program,
                       const std::vector<std::string>& synopses) {
  std::string text;
  for (std::size_t i = 0; i < synopses.size(); ++i) {
    text += (i == 0 ? "Usage: " : "  or:  ") + program + " " + synopses[i] + "\n";
  }
  if (!app.get_description().empty()) text += app.get_description() + "\n";
  const auto options = app.get_options([](const CLI::Option* o) { return o->nonpositional(); });
  std::size_t column = kMinColumn;
  for (const CLI::Option* option : options) {
    const std::size_t wanted = OptionLabel(*option).size() + 4;
    if (wanted <= kMaxColumn) column = std::max(column, wanted);
  }
  // Groups in the order their first option was declared; ungrouped options under "Options".
  std::vector<std::string> groups;
  for (const CLI::Option* option : options) {
    if (std::find(groups.begin(), groups.end(), option->get_group()) == groups.end()) {
      groups.push_back(option->get_group());
    }
  }
  for (const std::string& group : groups) {
    text += "\n" + group + ":\n";
    for (const CLI::Option* option : options) {
      if (option->get_group() != group) continue;
      std::string line = "  " + OptionLabel(*option);
      line += line.size() + 2 <= column ? std::string(column - line.size(), ' ')
                                        : "\n" + std::string(column, ' ');
      text += line + Wrapped(option->get_description(), column) + "\n";
    }
  }
  if (!app.get_footer().empty()) text += "\n" + app.get_footer() + "\n";
  return text;
}

// What the first of the arguments nobody took says about itself.
std::string DescribeLeftOver(const std::string& arg) {
  if (arg.size() > 1 && arg[0] == '-') return "unknown option " + arg.substr(0, arg.find('='));
  return "unexpected argument \"" + arg + "\"";
}

// Whether `app` or one of its commands has the option `name` ("--port") and it takes a value.
bool TakesValue(const CLI::App& app, const std::string& name) {
  if (const CLI::Option* option = app.get_option_no_throw(name); option != nullptr) {
    return option->get_type_size_max() > 0;
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    if (TakesValue(*command, name)) return true;
  }
  return false;
}

// "--port=" with nothing after the '=': the library would take the next argument as the value.
std::string EmptyValue(const CLI::App& app, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.find('=') == arg.size() - 1 &&
        TakesValue(app, arg.substr(0, arg.size() - 1))) {
      return "option " + arg.substr(0, arg.size() - 1) + " needs a value";
    }
  }
  return "";
}

}  // namespace

CommandLine::CommandLine(std::string program, std::vector<std::string> synopses,
                         std::string description, std::string notes)
    : m_program(std::move(program)),
      m_synopses(std::move(synopses)),
      m_app(std::move(description), m_program) {
  m_app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  m_app.option_defaults()->disable_flag_override();
  // Unknown arguments are kept to be reported in the programs' own words.
  m_app.allow_extras();
  m_app.set_help_flag("-h,--help", "show this help and exit");
  m_app.set_version_flag("--version", std::string(), "show the version and exit");
  m_app.footer(std::move(notes));
  m_app.formatter(std::make_shared<CLI::FormatterLambda>(
      [this](const CLI::App* app, const std::string& name, CLI::AppFormatMode) {
        if (app == &m_app) return FormatHelp(*app, m_program, m_synopses);
        // A command's help: `name` is "program command".
        const auto command = m_commandSynopses.find(app);
        return FormatHelp(*app, name,
                          command != m_commandSynopses.end() ? command->second
                                                             : std::vector<std::string>());
      }));
}

CommandLine::~CommandLine() = default;

CLI::App* CommandLine::AddCommand(const std::string& name, std::vector<std::string> synopses,
                                  const std::string& description) {
  // One command per command line: a later word of the same name is the command's operand.
  m_app.require_subcommand(0, 1);
  CLI::App* command = m_app.add_subcommand(name, description);
  m_commandSynopses[command] = std::move(synopses);
  return command;
}

const CLI::App* CommandLine::Command() const {
  const std::vector<CLI::App*> given = m_app.get_subcommands();
  return given.empty() ? nullptr : given.front();
}

bool CommandLine::Parse(const std::vector<std::string>& args, std::string* error) {
  return ParseKnown(args, nullptr, error);
}

bool CommandLine::ParseKnown(const std::vector<std::string>& args, std::vector<std::string>* rest,
                             std::string* error) {
  m_help = false;
  m_version = false;
  if (std::string empty = EmptyValue(m_app, args); !empty.empty()) {
    *error = std::move(empty);
    return false;
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    m_app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    m_help = true;
    return true;
  } catch (const CLI::CallForVersion&) {
    m_version = true;
    return true;
  } catch (const CLI::ParseError& e) {
    *error = DescribeParseError(e);
    return false;
  }
  // A word before any command of a program with commands is a command it does not know.
  const bool commands = !m_commandSynopses.empty();
  for (const std::string& left : m_app.remaining(false)) {
    if (rest != nullptr) {
      rest->push_back(left);
      continue;
    }
    // The library keeps the "--" that ends the options among the arguments nobody took.
    if (left == "--") continue;
    *error = commands && left.size() > 0 && (left[0] != '-' || left.size() == 1)
                 ? "unknown command \"" + left + "\""
                 : DescribeLeftOver(left);
    return false;
  }
  if (const CLI::App* command = Command(); command != nullptr) {
    for (const std::string& left : command->remaining(true)) {
      if (rest != nullptr) {
        rest->push_back(left);
        continue;
      }
      if (left == "--") continue;
      *error = DescribeLeftOver(left);
      return false;
    }
  }
  return true;
}

bool CommandLine::Parse(int argc, char** argv, std::string* error) {
  return Parse(std::vector<std::string>(argv + 1, argv + argc), error);
}

std::string CommandLine::Help() const { return m_app.help(); }

std::string CommandLine::VersionText() const { return m_program + " " + CORVANE_VERSION; }

CLI::Option* AddOption(CLI::App& app, const std::string& name,
                       std::function<std::string(const std::string&)> take,
                       const std::string& description) {
  CLI::Option* option = app.add_option(name, description);
  option->check(CLI::Validator(
      [read = std::move(take)](const std::string& value) { return read(value); }, ""));
  return option;
}

std::string DescribeParseError(const CLI::ParseError& error) {
  std::string what = error.what();
  const std::size_t colon = what.find(": ");
  std::string name = what.substr(0, std::min(what.find(' '), colon));
  // Some errors name a long option without its dashes.
  if (!name.empty() && name[0] != '-' && std::isalpha(static_cast<unsigned char>(name[0])) != 0) {
    name = (name.size() == 1 ? "-" : "--") + name;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (what.find("required but received") != std::string::npos &&
        what.find("At Most") != std::string::npos) {
      return "option " + name + " is given twice";
    }
    if (what.find("disallowed flag override") != std::string::npos) {
      return "option " + name + " takes no value";
    }
    return "option " + name + " needs a value";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    // "Could not convert: --count = x" or "--flag: too many inputs for a flag"
    const std::size_t equals = what.find(" = ");
    if (what.rfind("Could not convert: ", 0) == 0 && equals != std::string::npos) {
      const std::size_t start = std::string("Could not convert: ").size();
      return "bad value for " + what.substr(start, equals - start) + ": \"" +
             what.substr(equals + 3) + "\"";
    }
    if (what.find("for a flag") != std::string::npos) return "option " + name + " takes no value";
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr && colon != std::string::npos) {
    // "--baud: needs a rate" from AddOption reads "option --baud needs a rate".
    const std::string option = what.substr(0, colon);
    std::string text = what.substr(colon + 2);
    // A reader's text that names the option already ("--rate=9: not a baud rate") stands alone.
    if (text.find(option) != std::string::npos) return text;
    const bool phrase = !text.empty() && std::islower(static_cast<unsigned char>(text[0])) != 0;
    // A reader's text may start with its own colon (": unknown escape \\q").
    if (!text.empty() && text[0] == ':') return "option " + option + text;
    return "option " + option + (phrase ? " " : ": ") + text;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !name.empty() &&
      name[0] == '-') {
    return "option " + what;
  }
  return what;
}

}  // namespace Corvane
