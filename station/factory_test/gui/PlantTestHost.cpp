/*
 * Bridges the burn controller's factory hooks to the factory test window. FactoryHandOver decides
 * whether a burned slot starts a test; when it does, the window opens on the host's thread through
 * a queued call, and a reset clears the hand-over and destroys the window on that thread.
 */
#include "PlantTestHost.h"

#include <QThread>

PlantTestHost::PlantTestHost(QWidget* mainWindow, Corvane::FactoryHandOver::MakeRunner makeRunner)
    : QObject(mainWindow), m_mainWindow(mainWindow), m_handOver(std::move(makeRunner)) {}

PlantTestHost::~PlantTestHost() { DestroyWindow(); }

void PlantTestHost::Attach(const Corvane::BurnController& controller) {
  m_handOver.Attach(controller);
}

void PlantTestHost::OnFactoryTestReset() {
  m_handOver.Reset();
  if (QThread::currentThread() == thread()) {
    DestroyWindow();
  } else {
    QMetaObject::invokeMethod(this, [this] { DestroyWindow(); }, Qt::QueuedConnection);
  }
}

void PlantTestHost::OnFactorySlotBurned(int slot, int comNumber) {
  if (!m_handOver.SlotBurned(slot, comNumber)) return;
  std::shared_ptr<Corvane::PlantTestRunner> runner = m_handOver.Runner();
  QMetaObject::invokeMethod(
      this, [this, runner] { OnShowPlantTest(runner); }, Qt::QueuedConnection);
}

bool PlantTestHost::DivertSlotInput(int slot) { return m_handOver.DivertSlotInput(slot); }

void PlantTestHost::OnShowPlantTest(std::shared_ptr<Corvane::PlantTestRunner> runner) {
  // A reset since the board was burnt: that factory test is gone.
  if (!runner || runner != m_handOver.Runner()) return;
  DestroyWindow();
  m_window = new Cplanttest(std::move(runner), m_mainWindow);
  m_window->show();
  emit windowShown(m_window.data());
}

void PlantTestHost::DestroyWindow() {
  // QPointer becomes null once the window is deleted by anyone, its parent included, so repeated
  // calls do nothing.
  if (m_window) delete m_window.data();
}
