/*
 * StopOnSignals stores the descriptor before it installs the shared handler, so any signal caught
 * afterwards finds it set.
 */
#include "stop_signal.h"

#include <signal.h>
#include <unistd.h>

namespace boardsim {
namespace {

// Stays -1 until StopOnSignals runs, and while it is negative the handler writes nothing.
volatile sig_atomic_t g_stopFd = -1;

void OnSignal(int) {
  const char byte = 's';
  if (g_stopFd >= 0) [[maybe_unused]] auto ignored = write(g_stopFd, &byte, 1);
}

}  // namespace

void StopOnSignals(int fd) {
  g_stopFd = fd;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace boardsim
