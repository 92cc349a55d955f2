#pragma once
// The burn controller's view of the station window. The controller calls it from its UI, worker
// and handshake threads; every call is queued to the window's thread in the order it was made,
// so rows, colours and buttons change only on the UI thread. The one exception is the busy state
// asked for on the UI thread itself: it is shown at once, before the long burn preparation.
#include "core/BurnView.h"

class CTarvikDebugToolDlg;

class WindowBurnView : public Corvane::BurnView {
 public:
  explicit WindowBurnView(CTarvikDebugToolDlg& window) : m_window(window) {}

  void OnRowsRebuilt(const std::vector<int>& comPorts,
                     const std::vector<Corvane::RowColour>& colours) override;
  void OnRowText(int row, const std::wstring& text) override;
  void OnRowColour(int row, Corvane::RowColour colour) override;
  void OnButtons(const Corvane::ButtonsState& buttons) override;

 private:
  CTarvikDebugToolDlg& m_window;
};
