#pragma once
// "--name=value" splitting, shared by every program of the station.
#include <string>

namespace Corvane {

// One argument; a "--name=value" argument is split at its first '=', anything else is the name.
struct CommandArgument {
  std::string name;
  std::string value;
  bool hasValue = false;
};
CommandArgument SplitArgument(const std::string& arg);

}  // namespace Corvane
