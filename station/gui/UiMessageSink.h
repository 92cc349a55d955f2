#pragma once
// The window's message sink: every operator message of the process (burn controller, transfer
// engines, package preparation) becomes a message box on the UI thread. A message of another
// thread (the burn start, a handshake) is queued to the UI thread as a box that does not block
// anything: the reporting thread goes on at once, and the slots' rows keep moving while the box is
// open. On the UI thread the box is shown directly and answered before the call returns. Worker
// threads never touch a widget. A board's own messages do not come here: the window lists them
// beside its rows.
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <mutex>
#include <string>

#include "zemora/sinks.h"

class UiMessageSink : public QObject {
  Q_OBJECT

 public:
  // Boxes are shown over `window`; an empty title becomes `defaultTitle`.
  UiMessageSink(QWidget* window, QString defaultTitle);
  // Removes the sink from the process if it is still installed (after Shutdown).
  ~UiMessageSink() override;

  // Makes this the process's message sink.
  void Install();
  // From now on messages are only logged; boxes still queued are dropped.
  void Shutdown();

  // Nobody watches (a picture is taken): messages go to the terminal instead of boxes.
  void SetTerminalOnly(bool terminalOnly) { m_terminalOnly = terminalOnly; }

  // UI thread: shows the message and returns once it has been answered. Any other thread: queues
  // a box that does not block and returns at once.
  void Show(const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon);
  // The same translated by message id (a message without one shows its text).
  void Show(const Zemora::Message& text, const Zemora::Message& title, Zemora::MessageIcon icon);
  // UI thread: closes the boxes that did not block and are still open (a new run starts: what
  // they said belongs to the last one).
  void CloseOpenBoxes();

 private:
  // Queues a box that does not block.
  void Queue(const QString& text, const QString& title, Zemora::MessageIcon icon);
  void ShowOnUiThread(const QString& text, const QString& title, Zemora::MessageIcon icon);
  void ShowWithoutBlocking(const QString& text, const QString& title, Zemora::MessageIcon icon);
  bool IsShutDown();

  QPointer<QWidget> m_window;
  const QString m_defaultTitle;
  bool m_installed = false;
  bool m_terminalOnly = false;  // UI thread

  // The boxes that did not block, while open (UI thread).
  QList<QPointer<QMessageBox>> m_openBoxes;

  std::mutex m_lock;
  bool m_shutdown = false;
};
