#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ledger/ProcessAlive.h"

namespace Corvane {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::uint64_t ProcessStartTicks(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name (field 2) may hold blanks and parentheses: count fields after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields 3.. follow; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

bool ProcessAlive(int pid, std::uint64_t startTicks) {
  const std::uint64_t now = ProcessStartTicks(pid);
  if (now == 0) return false;
  // A zombie has exited: its values are as good as abandoned.
  return startTicks == 0 || now == startTicks;
}

}  // namespace Corvane
