/*
 * Drives the main window to a picture taken mid-burn. Start presses the burn button from the event
 * loop and starts a 50 ms poll. Poll reads the window's state and rows on each tick and decides
 * when to take the picture. Take saves the window's grab, prints the outcome, stops the burn and
 * closes the window, which ends the event loop. m_taken keeps Take from running twice, and
 * m_exitCode holds the result that RunStation returns.
 */
#include "ScreenshotRun.h"

#include <QCheckBox>
#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <cstdio>

#include "StationWindow.h"

namespace {

// The row shows an item's progress, alone or after a later attempt's number.
bool ShowsProgress(const Zemora::Message& message) {
  // The recursion finds a progress message nested inside an attempt message, at any depth.
  if (message.id == Zemora::MessageId::Progress) return true;
  return std::any_of(message.nested.begin(), message.nested.end(), ShowsProgress);
}

}  // namespace

ScreenshotRun::ScreenshotRun(CTarvikDebugToolDlg& window, QString path,
                             std::chrono::milliseconds limit, bool stopFirst)
    : m_window(window), m_path(std::move(path)), m_limit(limit), m_stopFirst(stopFirst) {
  m_poll.setInterval(50);
  connect(&m_poll, &QTimer::timeout, this, &ScreenshotRun::Poll);
}

void ScreenshotRun::Start() {
  // The zero delay defers the press until the event loop runs. The time limit is counted from the
  // press, not from construction.
  QTimer::singleShot(0, this, [this] {
    m_started = std::chrono::steady_clock::now();
    m_window.OnBnClickedButtonBurn();
    m_poll.start();
  });
}

// Example: rows green, yellow with progress, and yellow with no text yet give false, because of
// the last row. Rows green and yellow with progress give true.
bool ScreenshotRun::MidBurn(const std::vector<PortRow>& rows) {
  bool finished = false;
  bool inProgress = false;
  for (const PortRow& row : rows) {
    if (row.colour == Corvane::RowColour::Green || row.colour == Corvane::RowColour::Red) {
      finished = true;
    } else if (row.colour == Corvane::RowColour::Yellow) {
      // A board still waiting for its first answer says nothing yet: wait for its verdict.
      if (row.stateText.isEmpty()) return false;
      inProgress = inProgress || ShowsProgress(row.stateMessage);
    }
  }
  return finished && inProgress;
}

bool ScreenshotRun::MidCycle(const std::vector<PortRow>& rows) {
  size_t counted = 0;
  bool inProgress = false;
  for (const PortRow& row : rows) {
    if (!row.cycle) continue;
    // Example: three rows with burned+failed of 2, 0 and 1 count 3, which is at least 3 rows. The
    // result is true if some row is in Burning with its progress shown.
    counted += static_cast<size_t>(row.cycle->burned + row.cycle->failed);
    inProgress = inProgress || (row.cycle->phase == Corvane::CyclePhase::Burning &&
                                ShowsProgress(row.stateMessage));
  }
  return counted >= rows.size() && inProgress;
}

void ScreenshotRun::Poll() {
  // Once Take has run, or while waiting out the pause after a stop, ticks do nothing.
  if (m_taken) return;
  const bool burning = m_window.UiState() == Corvane::UI_BURNING;
  m_sawBurning = m_sawBurning || burning;
  const bool continuous = m_window.ContinuousBox()->isChecked();
  const auto& rows = m_window.Model().Rows();
  // A picture of a stop shows a burned and a failed board beside those it cut short.
  const auto shows = [&rows](Corvane::RowColour colour) {
    return std::any_of(rows.begin(), rows.end(),
                       [colour](const PortRow& row) { return row.colour == colour; });
  };
  const bool worthStopping = continuous || (shows(Corvane::RowColour::Green) &&
                                            shows(Corvane::RowColour::Red));
  // Without stopFirst the picture is taken as soon as the moment is right. With stopFirst in
  // single mode, the moment must also show both a green row and a red row.
  if (burning && (continuous ? MidCycle(rows) : MidBurn(rows)) &&
      (!m_stopFirst || worthStopping)) {
    if (m_stopFirst) {
      // The rows cut short say so once the stop's posts have reached the table.
      m_taken = true;
      m_poll.stop();
      m_window.StopBurnAndWait();
      // The 300 ms pause lets the rows show the stop before the grab. m_taken is cleared only so
      // that Take can set it again.
      QTimer::singleShot(300, this, [this] {
        m_taken = false;
        Take(QString(), true);
      });
      return;
    }
    Take(QString(), true);
  } else if (m_sawBurning && m_window.UiState() == Corvane::UI_IDLE) {
    Take(QStringLiteral("the burn ended before a picture mid-burn could be taken"), true);
  } else if (!m_sawBurning && !m_window.BurnActive()) {
    // The start runs on its own thread: it has ended without burning.
    Take(QStringLiteral("the burn did not start"), false);
  } else if (std::chrono::steady_clock::now() - m_started > m_limit) {
    Take(QStringLiteral("time limit reached"), true);
  }
}

void ScreenshotRun::Take(const QString& note, bool good) {
  m_taken = true;
  m_poll.stop();
  const QImage image = m_window.grab().toImage();
  const bool saved = image.save(m_path, "PNG");
  if (!note.isEmpty()) std::fprintf(stderr, "CorvaneBurnTool: %s\n", qPrintable(note));
  if (!saved) {
    std::fprintf(stderr, "CorvaneBurnTool: cannot write %s\n", qPrintable(m_path));
  } else {
    std::printf("%s\n", qPrintable(m_path));
    std::fflush(stdout);
  }
  // Exit 0 needs both a written file and good set. Only the "did not start" path passes good as
  // false.
  m_exitCode = saved && good ? 0 : 1;
  m_window.StopBurnAndWait();
  m_window.close();
}
