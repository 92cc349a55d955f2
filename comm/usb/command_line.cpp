// Command-line splitting for the console runner.
#include "command_line.h"

namespace command_line {

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // An unquoted blank ends the current argument. Runs of blanks add nothing, because inArgument
    // is already false.
    if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (inArgument) args.push_back(current);
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    // This is set before the quote handling, so a bare "" still yields one empty argument.
    inArgument = true;
    if (c == '\\') {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      // For example, three backslashes and a quote give one backslash and a literal quote. Two
      // backslashes and a quote give one backslash, and the quote toggles grouping.
      if (i < line.size() && line[i] == '"') {
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Two quotes inside a quoted part stand for one literal quote.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  // A line that ends inside quotes still yields its last argument.
  if (inArgument) args.push_back(current);
  return args;
}

}  // namespace command_line
