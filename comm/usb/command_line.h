#pragma once
// How a command line of an operation script becomes the argument list of a program: the same
// rules as the command lines of the system the scripts were written for, without any shell.
#include <string>
#include <vector>

namespace command_line {

// Blanks and tabs separate arguments. Double quotes group blanks into one argument and are
// removed; 2n backslashes before a quote give n backslashes and the quote still groups, 2n+1 give
// n backslashes and a literal quote; other backslashes are kept as they stand (Windows paths).
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace command_line
