#pragma once
// The benchmarks' command lines: a few optional counts, each with its default, read through the
// station's option conventions (help, version, errors that name the value, exit code 2).
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>
#include <type_traits>

#include "startup/CommandLine.h"

namespace bench_options {

// A default as the help shows it: 5, not 5.000000.
template <typename Number>
std::string Shown(Number value) {
  if constexpr (std::is_floating_point_v<Number>) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
  } else {
    return std::to_string(value);
  }
}

// An optional positional NAME (a number above 0, or from 0 when `zeroAllowed`) stored in *value
// when given; *value keeps its default otherwise.
template <typename Number>
void AddCount(CLI::App& app, const std::string& name, Number* value,
              const std::string& description, bool zeroAllowed = false) {
  Corvane::AddOption(
      app, name,
      [name, value, zeroAllowed](const std::string& text) -> std::string {
        Number read{};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
            read < Number{0} || (!zeroAllowed && read == Number{0})) {
          return name + (zeroAllowed ? " is a number of 0 or more" : " is a number above 0") +
                 ", not \"" + text + "\"";
        }
        *value = read;
        return "";
      },
      description);
  // The help lists options only: the arguments and their defaults go to its notes.
  std::string notes = app.get_footer();
  notes += (notes.empty() ? "" : "\n") + name + ": " + description + " (default " +
           Shown(*value) + ")";
  app.footer(notes);
}

// Parses the command line; the exit code when the program is to end now (after help, the
// version or a message), else -1.
inline int Parse(Corvane::CommandLine& line, int argc, char** argv, const char* program) {
  std::string error;
  if (!line.Parse(argc, argv, &error)) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, error.c_str(), program);
    return 2;
  }
  if (line.HelpAsked()) {
    std::fputs(line.Help().c_str(), stdout);
    return 0;
  }
  if (line.VersionAsked()) {
    std::printf("%s\n", line.VersionText().c_str());
    return 0;
  }
  return -1;
}

}  // namespace bench_options
