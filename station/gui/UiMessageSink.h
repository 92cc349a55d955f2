#pragma once
// The window's message sink: every operator message of the process (burn controller, transfer
// engines, package preparation) becomes a message box on the UI thread. A worker thread that
// reports a message waits until the operator has answered it; on the UI thread the box is shown
// directly. Worker threads never touch a widget.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <condition_variable>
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
  // From now on messages are only logged, and every worker still waiting for a box is let go.
  // UI thread; the window calls it before it ends the threads that might still report.
  void Shutdown();

  // Any thread: shows the message and returns once it has been answered.
  void Show(const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon);

 private:
  void ShowOnUiThread(const QString& text, const QString& title, Zemora::MessageIcon icon);

  QPointer<QWidget> m_window;
  const QString m_defaultTitle;
  bool m_installed = false;

  std::mutex m_lock;
  std::condition_variable m_released;
  int m_waiting = 0;  // workers inside Show
  bool m_shutdown = false;
};
