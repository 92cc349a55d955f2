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

// The BurnTimings field that --wait-handshake, --wait-open, --wait-reopen or --wait-rate sets;
// nullptr for any other name.
std::chrono::milliseconds BurnTimings::*WaitOptionField(const std::string& name);

}  // namespace Corvane
