#pragma once
// The operator's stop: Ctrl-C (SIGINT) or SIGTERM. The signals are taken by a watcher thread
// instead of a handler, so what a stop does may take locks and talk to the engine; a second
// signal ends the program at once.
#include <functional>
#include <memory>

namespace dfu_cli {

class StopSignals {
 public:
  // Blocks both signals in the calling thread (call it before any other thread exists) and starts
  // the watcher. After the first signal the watcher calls onStop at once and then every repeatMs
  // until this object ends, so the stop also reaches work begun after it (a further attempt).
  explicit StopSignals(std::function<void()> onStop, int repeatMs = 20);
  // Ends the watcher and unblocks the signals.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool Stopped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dfu_cli
