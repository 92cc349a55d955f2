#pragma once
// The operator's stop: Ctrl-C (SIGINT) or SIGTERM asks the burn to stop once; a second one ends
// the program at once, as it would without this handler.
namespace stop_request {

// Installs the handlers.
void Install();
// True once a stop was asked for.
bool Requested();

}  // namespace stop_request
