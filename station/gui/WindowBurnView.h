#pragma once
// The burn controller's view of the station window. The controller calls it from its UI, worker
// and handshake threads; every call is queued to the window's thread in the order it was made,
// so rows, colours and buttons change only on the UI thread. The one exception is the busy state
// asked for on the UI thread itself (stop): it is shown at once, before the ports are closed.
#include "core/BurnView.h"

class CTarvikDebugToolDlg;
class PlantTestHost;

class WindowBurnView : public Corvane::BurnView {
 public:
  // The factory hooks go to plantTest, which is thread-safe and opens its window on the UI thread.
  WindowBurnView(CTarvikDebugToolDlg& window, PlantTestHost& plantTest)
      : m_window(window), m_plantTest(plantTest) {}

  void OnRowsRebuilt(const std::vector<int>& comPorts,
                     const std::vector<Corvane::RowColour>& colours) override;
  void OnRowText(int row, const std::wstring& text) override;
  void OnRowColour(int row, Corvane::RowColour colour) override;
  void OnButtons(const Corvane::ButtonsState& buttons) override;
  void OnPortOpening(int row) override;
  void OnPortFinished(const Corvane::PortOutcome& outcome) override;
  void OnPortStopped(const Corvane::PortOutcome& outcome) override;
  void OnPortOpenFailed(int comNumber, const std::wstring& reason) override;
  void ShowPortMessage(int comNumber, const std::wstring& text) override;
  void OnSlotCycle(const Corvane::SlotCycle& cycle) override;
  void OnBoardRecorded(const Corvane::BoardRecord& record) override;
  void OnRunEnded(bool stopped) override;
  void OnFactoryTestReset() override;
  void OnFactorySlotBurned(int slot, int comNumber) override;
  bool DivertSlotInput(int slot) override;

 private:
  CTarvikDebugToolDlg& m_window;
  PlantTestHost& m_plantTest;
};
