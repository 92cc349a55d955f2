#include "stop_request.h"

#include <signal.h>

#include <atomic>

namespace stop_request {
namespace {

std::atomic<bool> g_requested{false};

void OnSignal(int signalNumber) {
  // The next one of this kind gets the default action (end the program).
  signal(signalNumber, SIG_DFL);
  g_requested.store(true);
}

}  // namespace

void Install() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Requested() { return g_requested.load(); }

}  // namespace stop_request
