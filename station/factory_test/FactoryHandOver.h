#pragma once
// The burn controller's factory mode hands each freshly burnt board to the factory test. A host
// (the main window, the command line) keeps one FactoryHandOver and forwards its BurnView's three
// factory hooks to it:
//   OnFactoryTestReset()          -> Reset()
//   OnFactorySlotBurned(slot, com) -> SlotBurned(slot, com); true means the factory test was
//                                    created now: show its window (message 1129)
//   DivertSlotInput(slot)          -> DivertSlotInput(slot)
// Thread-safe: the hooks come from the controller's UI and worker threads.
#include <functional>
#include <memory>
#include <mutex>

#include "factory_test/PlantTestRunner.h"

namespace Corvane {

class FactoryHandOver {
 public:
  using MakeRunner = std::function<std::shared_ptr<PlantTestRunner>()>;

  // makeRunner builds the factory test at the first board of a factory burn (default: the
  // station's factory test list and waits).
  explicit FactoryHandOver(MakeRunner makeRunner = {});

  // The controller whose slot controls the factory test uses; call once it exists.
  void Attach(const BurnController& controller);
  void SetComms(const SlotComms& comms);

  // A new factory burn starts: the factory test of the last one goes away.
  void Reset();
  // A slot of the factory burn succeeded: the factory test takes its board. Returns true when
  // the factory test object was created by this call.
  bool SlotBurned(int slot, int comNumber);
  // The slot's received data, while its board is under test.
  bool DivertSlotInput(int slot);

  // The current factory test, null before the first board of a factory burn.
  std::shared_ptr<PlantTestRunner> Runner() const;

 private:
  MakeRunner m_makeRunner;
  mutable std::mutex m_lock;
  SlotComms m_comms;
  bool m_bHaveComms = false;  // a runner keeps the controls it was made with until then
  std::shared_ptr<PlantTestRunner> m_runner;
};

}  // namespace Corvane
