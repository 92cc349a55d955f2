#pragma once
// The main window's side of the factory test: keeps the factory test of the current factory burn
// and its window. The main window's BurnView forwards its three factory hooks here, from any
// thread:
//   OnFactoryTestReset()           -> host.OnFactoryTestReset()
//   OnFactorySlotBurned(slot, com) -> host.OnFactorySlotBurned(slot, com)
//   DivertSlotInput(slot)          -> return host.DivertSlotInput(slot)
// and calls host.Attach(controller) once its burn controller exists. The first board of a factory
// burn creates the factory test; its window then opens on the UI thread (message 1129,
// OnShowPlantTest), modeless, over the main window.
#include <QObject>
#include <QPointer>
#include <memory>

#include "Cplanttest.h"
#include "factory_test/FactoryHandOver.h"

class PlantTestHost : public QObject {
  Q_OBJECT

 public:
  // mainWindow: the parent of the factory test window; the host lives on its thread.
  explicit PlantTestHost(QWidget* mainWindow, Corvane::FactoryHandOver::MakeRunner makeRunner = {});
  ~PlantTestHost() override;

  void Attach(const Corvane::BurnController& controller);

  void OnFactoryTestReset();
  void OnFactorySlotBurned(int slot, int comNumber);
  bool DivertSlotInput(int slot);

  // The factory test window, null while there is none (UI thread).
  Cplanttest* Window() const { return m_window.data(); }
  Corvane::FactoryHandOver& HandOver() { return m_handOver; }

 signals:
  // The factory test window was opened.
  void windowShown(Cplanttest* window);

 private:
  // Message 1129: opens the window of this factory test (UI thread).
  void OnShowPlantTest(std::shared_ptr<Corvane::PlantTestRunner> runner);
  void DestroyWindow();

  QWidget* const m_mainWindow;
  Corvane::FactoryHandOver m_handOver;
  QPointer<Cplanttest> m_window;
};
