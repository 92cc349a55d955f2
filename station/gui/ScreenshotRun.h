#pragma once
// The window as people see it during a burn, saved to a picture: presses the burn button, waits
// until some boards have finished (green or red) while others still show their progress, saves
// the window, stops the burn and closes the window. With "连续烧录" ticked it waits instead until the
// slots have counted a board each on average while one still burns.
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

#include "PortTableModel.h"

class CTarvikDebugToolDlg;

class ScreenshotRun : public QObject {
  Q_OBJECT

 public:
  // stopFirst: mid-burn, press Stop and take the picture once the rows show the stop.
  ScreenshotRun(CTarvikDebugToolDlg& window, QString path, std::chrono::milliseconds limit,
                bool stopFirst = false);

  // Presses the burn button once the event loop runs.
  void Start();
  // 0 once the picture was saved mid-burn or at the end of the burn; 1 otherwise.
  int ExitCode() const { return m_exitCode; }

  // A finished row (green or red) beside a row still burning with its percentage shown, and no
  // board still waiting for its first answer.
  static bool MidBurn(const std::vector<PortRow>& rows);
  // Continuous mode: as many boards counted as there are rows (one a slot on average), and a
  // slot burning with its percentage shown.
  static bool MidCycle(const std::vector<PortRow>& rows);

 private:
  void Poll();
  void Take(const QString& note, bool good);

  CTarvikDebugToolDlg& m_window;
  const QString m_path;
  const std::chrono::milliseconds m_limit;
  const bool m_stopFirst;
  QTimer m_poll;
  std::chrono::steady_clock::time_point m_started;
  bool m_sawBurning = false;
  bool m_taken = false;
  int m_exitCode = 1;
};
