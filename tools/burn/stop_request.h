#pragma once
// The operator's stop: Ctrl-C (SIGINT) or SIGTERM asks the burn to stop once; a second one ends
// the program at once, as it would without this handler.
#include <chrono>

namespace stop_request {

// Installs the handlers.
void Install();
// True once a stop was asked for.
bool Requested();
// Waits until a stop is asked for or the wait passes; Requested() then.
bool WaitFor(std::chrono::milliseconds wait);

}  // namespace stop_request
