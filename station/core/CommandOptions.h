#pragma once
// Pieces of command-line parsing shared by the station's window and corvane-burn: "--name=value"
// splitting, waits in milliseconds and the options that set the station's fixed waits.
#include <chrono>
#include <string>

#include "core/BurnController.h"
#include "startup/CommandArgument.h"

namespace Corvane {

// A wait of 0 ms to one hour, in decimal; false (value untouched) for anything else.
bool ParseWaitMs(const std::string& text, std::chrono::milliseconds& value);

// The options that set the station's fixed waits, as every program's help lists them.
struct WaitOption {
  const char* name;
  const char* description;
};
inline constexpr WaitOption kWaitOptions[] = {
    {"--wait-handshake", "the station's wait for the handshake (1000 ms)"},
    {"--wait-open", "the station's wait after opening a port (500 ms)"},
    {"--wait-reopen", "the station's wait before reopening a port (1000 ms)"},
    {"--wait-rate", "the station's pause at a change of rate (5 ms)"},
};

// The BurnTimings field that --wait-handshake, --wait-open, --wait-reopen or --wait-rate sets;
// nullptr for any other name.
std::chrono::milliseconds BurnTimings::*WaitOptionField(const std::string& name);

}  // namespace Corvane
