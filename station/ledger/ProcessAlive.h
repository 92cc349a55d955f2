#pragma once
// Whether a process recorded in a ledger session still runs on this host. A pid alone can be
// reused after a crash, so a session records its process's start time too.
#include <cstdint>

namespace Corvane {

int CurrentProcessId();
// The start time of process pid in clock ticks since boot; 0 when there is no such process.
std::uint64_t ProcessStartTicks(int pid);
// The same process (pid and start time) still runs.
bool ProcessAlive(int pid, std::uint64_t startTicks);

}  // namespace Corvane
