/*
 * Keeps at most one shared PlantTestRunner per factory burn. SlotBurned creates it on the first
 * burnt board and Reset drops it. The slot serial controls are remembered so a runner gets them
 * whether they arrive before or after it exists. Each method copies what it needs under m_lock and
 * calls the runner only after releasing it.
 */
#include "factory_test/FactoryHandOver.h"

namespace Corvane {

FactoryHandOver::FactoryHandOver(MakeRunner makeRunner) : m_makeRunner(std::move(makeRunner)) {
  // An empty factory falls back to a runner built with the default test list and options.
  if (!m_makeRunner) m_makeRunner = [] { return std::make_shared<PlantTestRunner>(); };
}

void FactoryHandOver::Attach(const BurnController& controller) {
  SlotComms comms;
  for (size_t slot = 0; slot < comms.size(); ++slot) {
    comms[slot] = controller.GetSlotComm(static_cast<int>(slot));
  }
  SetComms(comms);
}

void FactoryHandOver::SetComms(const SlotComms& comms) {
  std::shared_ptr<PlantTestRunner> runner;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_comms = comms;
    m_bHaveComms = true;
    runner = m_runner;
  }
  // m_comms is stored before this call, so a runner that SlotBurned creates later also receives
  // these controls.
  if (runner) runner->SetComms(comms);
}

void FactoryHandOver::Reset() {
  std::shared_ptr<PlantTestRunner> old;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    old.swap(m_runner);
  }
  // Destroyed here unless a port worker is still handing it data; then when that ends.
  old.reset();
}

bool FactoryHandOver::SlotBurned(int slot, int comNumber) {
  std::shared_ptr<PlantTestRunner> runner;
  bool created = false;
  SlotComms comms;
  bool haveComms = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_runner) {
      m_runner = m_makeRunner();
      created = true;
    }
    runner = m_runner;
    comms = m_comms;
    haveComms = m_bHaveComms;
  }
  // A factory that returns null leaves m_runner empty, and the call reports false with nothing
  // tested.
  if (!runner) return false;
  // The controls are pushed again for every board, not only at creation, so a runner made before
  // Attach still gets them.
  if (haveComms) runner->SetComms(comms);
  runner->SetSlotComNumber(slot, comNumber);
  runner->OnSlotBurned(slot);
  // Only the call that built the runner sees true, so the host opens the runner's window once per
  // burn.
  return created;
}

bool FactoryHandOver::DivertSlotInput(int slot) {
  const std::shared_ptr<PlantTestRunner> runner = Runner();
  return runner && runner->DivertSlotInput(slot);
}

std::shared_ptr<PlantTestRunner> FactoryHandOver::Runner() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_runner;
}

}  // namespace Corvane
