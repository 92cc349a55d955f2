/*
 * Splits one command-line argument at its first '=' when it starts with "--"; anything else stays
 * whole as the name.
 */
#include "startup/CommandArgument.h"

namespace Corvane {

CommandArgument SplitArgument(const std::string& arg) {
  CommandArgument split{arg, std::string(), false};
  const size_t equals = arg.find('=');
  if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
    split.value = arg.substr(equals + 1);
    // For example, "--port=COM3" leaves name "--port" and value "COM3".
    split.name.resize(equals);
    split.hasValue = true;
  }
  return split;
}

}  // namespace Corvane
