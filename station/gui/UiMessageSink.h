#pragma once
// The window's message sink: every operator message of the process (burn controller, transfer
// engines, package preparation) becomes a message box on the UI thread. A message of another
// thread (a slot's worker, a handshake, the burn start) is queued to the UI thread as a box that
// does not block anything: the reporting thread goes on at once, and the other slots' rows keep
// moving while the box is open. On the UI thread the box is shown directly and answered before
// the call returns. Worker threads never touch a widget.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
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

  // Nobody watches (a picture is taken): messages go to the terminal instead of boxes; the board
  // message hook still runs.
  void SetTerminalOnly(bool terminalOnly) { m_terminalOnly = terminalOnly; }

  // Called on the UI thread with each message a board's thread reported (before its box shows):
  // the board's COM number and the text.
  void SetBoardMessageHook(std::function<void(int comNumber, const QString& text)> hook);

  // UI thread: shows the message and returns once it has been answered. Any other thread: queues
  // a box that does not block and returns at once.
  void Show(const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon);
  // A message about one board (its COM number): a box that does not block, queued from any
  // thread; the board message hook sees it first.
  void ShowForBoard(int comNumber, const std::wstring& text);

 private:
  // Queues a box that does not block (comNumber 0: no board's).
  void Queue(int comNumber, const QString& text, const QString& title, Zemora::MessageIcon icon);
  void ShowOnUiThread(const QString& text, const QString& title, Zemora::MessageIcon icon);
  void ShowWithoutBlocking(int comNumber, const QString& text, const QString& title,
                           Zemora::MessageIcon icon);
  bool IsShutDown();

  QPointer<QWidget> m_window;
  const QString m_defaultTitle;
  bool m_installed = false;
  bool m_terminalOnly = false;  // UI thread

  std::function<void(int comNumber, const QString& text)> m_boardMessageHook;

  std::mutex m_lock;
  bool m_shutdown = false;
};
