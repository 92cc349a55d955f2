/*
 * Implements StopSignals with a watcher thread that waits for SIGINT and SIGTERM with
 * sigtimedwait. The constructor blocks both signals before creating the thread, so the thread
 * inherits the mask and the signals stay pending for it. The destructor sets done, joins the
 * watcher and then restores the earlier mask.
 */
#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "dfu_options.h"

namespace dfu_cli {
namespace {

// How often the watcher looks whether it should end, before any stop.
constexpr int kIdleWakeMs = 50;

timespec Milliseconds(int ms) {
  timespec span{};
  span.tv_sec = ms / 1000;
  // For example, 1250 ms gives 1 s and 250000000 ns.
  span.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return span;
}

}  // namespace

struct StopSignals::State {
  std::function<void()> onStop;
  int repeatMs = 20;
  sigset_t signals{};
  sigset_t previousMask{};
  std::atomic<bool> done{false};
  std::atomic<bool> stopped{false};
  std::thread watcher;

  void Watch() {
    while (!done) {
      // Before a stop the wait wakes every 50 ms only to check done; after a stop it wakes every
      // repeatMs to call onStop again.
      const timespec wait = Milliseconds(stopped ? repeatMs : kIdleWakeMs);
      const int signal = sigtimedwait(&signals, nullptr, &wait);
      // A second signal ends the process at once with 130, without unwinding or running
      // destructors.
      if (signal > 0 && stopped) _exit(kExitStopped);
      if (signal > 0) stopped = true;
      if (stopped && !done) onStop();
    }
  }
};

StopSignals::StopSignals(std::function<void()> onStop, int repeatMs)
    : state_(std::make_unique<State>()) {
  state_->onStop = std::move(onStop);
  state_->repeatMs = repeatMs;
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->previousMask);
  state_->watcher = std::thread([state = state_.get()] { state->Watch(); });
}

StopSignals::~StopSignals() {
  state_->done = true;
  state_->watcher.join();
  pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
}

bool StopSignals::Stopped() const { return state_->stopped; }

}  // namespace dfu_cli
