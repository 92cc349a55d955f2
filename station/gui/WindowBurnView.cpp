#include "WindowBurnView.h"

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "PlantTestHost.h"
#include "StationWindow.h"
#include "core/StationTexts.h"

namespace {

// Runs `call` on the window's thread after everything queued before it; dropped when the window
// is gone by then.
template <typename Call>
void Post(CTarvikDebugToolDlg& window, Call call) {
  QMetaObject::invokeMethod(&window, std::move(call), Qt::QueuedConnection);
}

}  // namespace

void WindowBurnView::OnRowsRebuilt(const std::vector<int>& comPorts,
                                   const std::vector<Corvane::RowColour>& colours) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, comPorts, colours] { window->Model().Rebuild(comPorts, colours); });
}

void WindowBurnView::OnRowText(int row, const std::wstring& text) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, row, text = QString::fromStdWString(text)] {
    window->Model().SetRowText(row, text);
  });
}

void WindowBurnView::OnRowColour(int row, Corvane::RowColour colour) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, row, colour] { window->Model().SetRowColour(row, colour); });
}

void WindowBurnView::OnButtons(const Corvane::ButtonsState& buttons) {
  CTarvikDebugToolDlg* window = &m_window;
  if (buttons.state == Corvane::UI_BUSY && QThread::currentThread() == m_window.thread()) {
    // The preparation that follows blocks the UI thread: disable and repaint now. Any state
    // queued earlier is overtaken by the burning or idle state the same button press queues.
    window->SetBurnUiState(buttons);
    window->repaint();
    return;
  }
  Post(m_window, [window, buttons] { window->SetBurnUiState(buttons); });
}

void WindowBurnView::OnPortOpening(int row) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, row] {
    window->Model().SetRowText(row, QString::fromWCharArray(Corvane::kTextOpening));
  });
}

void WindowBurnView::OnPortFinished(const Corvane::PortOutcome& outcome) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, outcome] {
    window->CountFinishedBoard(outcome);
    window->ShowBoardIdentity(outcome);
    if (!outcome.success) {
      window->ShowPortFailure(outcome.comNumber, outcome.failure,
                              QString::fromStdWString(outcome.failureText));
    }
  });
}

void WindowBurnView::OnPortStopped(const Corvane::PortOutcome& outcome) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, outcome, comNumber = outcome.comNumber] {
    window->ShowBoardIdentity(outcome);
    PortTableModel& model = window->Model();
    model.SetRowText(model.FindRow(comNumber), QString::fromWCharArray(Corvane::kTextStopped));
  });
}

void WindowBurnView::ShowPortMessage(int comNumber, const std::wstring& text) {
  // To the board's row and the message list, not a box: the slot's thread goes on at once.
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, comNumber, text = QString::fromStdWString(text)] {
    window->AddBoardMessage(comNumber, text);
  });
}

void WindowBurnView::OnPortOpenFailed(int comNumber, const std::wstring& reason) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, comNumber, reason = QString::fromStdWString(reason)] {
    window->ShowPortOpenFailure(comNumber, reason);
  });
}

void WindowBurnView::OnSlotCycle(const Corvane::SlotCycle& cycle) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, cycle] {
    PortTableModel& model = window->Model();
    model.SetRowCycle(model.FindRow(cycle.comNumber), cycle);
  });
}

void WindowBurnView::OnRunEnded(bool stopped) {
  (void)stopped;
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window] { window->OnRunEnded(); });
}

void WindowBurnView::OnFactoryTestReset() { m_plantTest.OnFactoryTestReset(); }

void WindowBurnView::OnFactorySlotBurned(int slot, int comNumber) {
  m_plantTest.OnFactorySlotBurned(slot, comNumber);
}

bool WindowBurnView::DivertSlotInput(int slot) { return m_plantTest.DivertSlotInput(slot); }
