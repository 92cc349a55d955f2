#include "stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace stop_request {
namespace {

std::atomic<bool> g_requested{false};
// Written by the handler, so that a waiting thread wakes at once.
int g_wake[2] = {-1, -1};

void OnSignal(int signalNumber) {
  // The next one of this kind gets the default action (end the program).
  signal(signalNumber, SIG_DFL);
  g_requested.store(true);
  if (g_wake[1] >= 0) {
    const char byte = 1;
    (void)write(g_wake[1], &byte, 1);
  }
}

}  // namespace

void Install() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Requested() { return g_requested.load(); }

bool WaitFor(std::chrono::milliseconds wait) {
  if (Requested()) return true;
  pollfd wake{g_wake[0], POLLIN, 0};
  if (g_wake[0] >= 0) {
    (void)poll(&wake, 1, static_cast<int>(wait.count()));
  } else {
    (void)poll(nullptr, 0, static_cast<int>(wait.count()));
  }
  return Requested();
}

}  // namespace stop_request
