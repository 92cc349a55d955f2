#pragma once
// SIGINT and SIGTERM end the simulation cleanly: the handler writes one byte to the descriptor.
namespace boardsim {

void StopOnSignals(int fd);

}  // namespace boardsim
