#pragma once
// The continuous mode's run as the burn controller keeps it: whether it runs, its settings as
// taken at its start, and the boards it has taken and ended against its board limit. Plain data
// with no lock of its own: the controller holds it under its state lock.
#include <chrono>

namespace Corvane {

// The continuous mode: every slot takes the next board as soon as its last one is gone.
struct ContinuousSettings {
  // A slot whose port is open repeats its start request this often while it waits for a board;
  // a slot whose device is absent retries its open this often.
  std::chrono::milliseconds requestInterval{1000};
  // The mode ends once this many boards have ended (burned, failed, or a device that came,
  // never answered and went); 0: no limit.
  int boardLimit = 0;
  // A board whose burn has ended is asked this often whether it is still in its socket, and is
  // gone once nothing was heard from it for the presence gap (or its device went): a board out
  // of its socket for longer than the gap is never taken for the one put in after it.
  std::chrono::milliseconds removalInterval{100};
  std::chrono::milliseconds presenceGap{250};
};

class ContinuousRun {
 public:
  // The mode starts with these settings (its intervals at least a millisecond) and no board yet.
  void Start(const ContinuousSettings& settings);
  // The mode ends; false when it was not running. The settings stay as they were.
  bool End();
  bool Running() const { return m_running; }
  // The settings of the run going on or of the last one (the defaults before any).
  const ContinuousSettings& Settings() const { return m_settings; }

  // Every board the limit allows has begun a burn: no slot asks for another.
  bool Full() const;
  // One more board begins a burn; false, counting nothing, once the limit is reached.
  bool Take();
  // One more taken board has ended; true when that reaches the limit.
  bool BoardEnded();

 private:
  bool m_running = false;
  ContinuousSettings m_settings;
  int m_taken = 0;  // boards that began a burn
  int m_ended = 0;  // of those, the boards whose burn has ended
};

}  // namespace Corvane
