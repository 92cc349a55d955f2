#include "WindowBurnView.h"

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "PlantTestHost.h"
#include "StationWindow.h"
#include "core/StationTexts.h"
#include "zemora/sinks.h"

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

void WindowBurnView::OnRowMessage(int row, const Zemora::Message& message) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, row, message] { window->Model().SetRowMessage(row, message); });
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
    window->Model().SetRowMessage(row, Corvane::StationMessage(Zemora::MessageId::Opening));
  });
}

void WindowBurnView::OnPortFinished(const Corvane::PortOutcome& outcome) {
  // The record is written now, on the slot's thread: a crash a moment later loses nothing.
  m_window.Records().PortFinished(outcome);
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, outcome] {
    window->CountFinishedBoard(outcome);
    window->ShowBoardIdentity(outcome);
    if (!outcome.success) {
      window->ShowPortFailure(outcome.comNumber, outcome.failure, outcome.failureMessage);
    }
  });
}

void WindowBurnView::OnPortStopped(const Corvane::PortOutcome& outcome) {
  m_window.Records().PortStopped(outcome);
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, outcome, comNumber = outcome.comNumber] {
    window->ShowBoardIdentity(outcome);
    PortTableModel& model = window->Model();
    model.SetRowMessage(model.FindRow(comNumber),
                        Corvane::StationMessage(Zemora::MessageId::Stopped));
  });
}

void WindowBurnView::ShowPortMessage(int comNumber, const std::wstring& text) {
  // To the board's row and the message list, not a box: the slot's thread goes on at once.
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, comNumber, message = Zemora::TextMessage(text)] {
    window->AddBoardMessage(comNumber, message);
  });
}

void WindowBurnView::OnPortMessage(int comNumber, const Zemora::Message& message) {
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, comNumber, message] { window->AddBoardMessage(comNumber, message); });
}

void WindowBurnView::OnStationMessage(const Zemora::Message& message) {
  // A box through the window's sink, with the id for its translation.
  Zemora::ShowMessage(message, Corvane::StationMessage(Zemora::MessageId::TitleNotice));
}

void WindowBurnView::OnPortOpenFailed(int comNumber, const std::wstring& reason) {
  // Recorded in the words corvane-burn records it with: the row's.
  m_window.Records().PortOpenFailed(comNumber, Corvane::kTextOpenFailed);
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

void WindowBurnView::OnBoardRecorded(const Corvane::BoardRecord& record) {
  m_window.Records().BoardRecorded(record);
}

void WindowBurnView::OnRunEnded(uint64_t runId, bool stopped) {
  (void)stopped;
  CTarvikDebugToolDlg* window = &m_window;
  Post(m_window, [window, runId] { window->OnRunEnded(runId); });
}

void WindowBurnView::OnFactoryTestReset() { m_plantTest.OnFactoryTestReset(); }

void WindowBurnView::OnFactorySlotBurned(int slot, int comNumber) {
  m_plantTest.OnFactorySlotBurned(slot, comNumber);
}

bool WindowBurnView::DivertSlotInput(int slot) { return m_plantTest.DivertSlotInput(slot); }
