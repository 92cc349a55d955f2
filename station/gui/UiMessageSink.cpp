/*
 * Turns the process's operator messages into message boxes over the station window. Install hands
 * the library a callback into Show, which translates text and title. Show then either runs a modal
 * box at once, when called on the sink object's own thread, or queues a box that does not block to
 * that thread. A mutex-guarded shutdown flag stops both paths and is checked again when a queued
 * box finally runs, so a box queued before Shutdown still shows nothing. Boxes that do not block
 * are tracked through guarded pointers, so CloseOpenBoxes can close the ones still open.
 */
#include "UiMessageSink.h"

#include <glog/logging.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdio>
#include <utility>

#include "StationLanguage.h"
#include "zemora/code_page.h"

namespace {

// Pairs each library icon with the message box icon that shows it.
struct IconInfo {
  Zemora::MessageIcon icon;
  QMessageBox::Icon boxIcon;
};

constexpr IconInfo kIcons[] = {
    {Zemora::MessageIcon::None, QMessageBox::NoIcon},
    {Zemora::MessageIcon::Information, QMessageBox::Information},
    {Zemora::MessageIcon::Warning, QMessageBox::Warning},
    {Zemora::MessageIcon::Error, QMessageBox::Critical},
};

// A linear search of kIcons; any icon missing from the table shows with no icon.
QMessageBox::Icon BoxIcon(Zemora::MessageIcon icon) {
  for (const auto& entry : kIcons) {
    if (entry.icon == icon) return entry.boxIcon;
  }
  return QMessageBox::NoIcon;
}

// The terminal-only output is one stderr line with the application name, a colon and the UTF-8
// text, and no title or icon.
void PrintMessage(const QString& text) {
  std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
               text.toUtf8().constData());
}

}  // namespace

UiMessageSink::UiMessageSink(QWidget* window, QString defaultTitle)
    : m_window(window), m_defaultTitle(std::move(defaultTitle)) {}

UiMessageSink::~UiMessageSink() {
  // Shutdown comes first, so a box queued by a thread still running shows nothing.
  Shutdown();
  // The process sink is cleared only when Install set it, so a sink that was never installed
  // leaves the process's sink as it was.
  if (m_installed) Zemora::SetStructuredMessageSink(nullptr);
}

void UiMessageSink::Install() {
  // The lambda holds this, which is why the destructor removes it again.
  Zemora::SetStructuredMessageSink(
      [this](const Zemora::Message& text, const Zemora::Message& title, Zemora::MessageIcon icon) {
        Show(text, title, icon);
      });
  m_installed = true;
}

void UiMessageSink::Shutdown() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_shutdown = true;
}

bool UiMessageSink::IsShutDown() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_shutdown;
}

void UiMessageSink::Show(const std::wstring& text, const std::wstring& title,
                         Zemora::MessageIcon icon) {
  Show(Zemora::TextMessage(text), Zemora::TextMessage(title), icon);
}

void UiMessageSink::Show(const Zemora::Message& text, const Zemora::Message& title,
                         Zemora::MessageIcon icon) {
  // Logged before any shutdown check, so messages still reach the log after Shutdown.
  LOG(INFO) << "in function[" << "UiMessageSink::Show" << "], "
            << Zemora::Unicode_to_ANSI(text.text);
  // In the window's language: the messages of the station's libraries are translated here.
  const QString boxText = StationText(text);
  // An empty title falls back to the title given at construction.
  const QString boxTitle = title.empty() ? m_defaultTitle : StationText(title);
  // thread() is the thread this object lives in; a call from there blocks on a modal box, and a
  // call from any other thread only queues one.
  if (QThread::currentThread() == thread()) {
    ShowOnUiThread(boxText, boxTitle, icon);
    return;
  }
  Queue(boxText, boxTitle, icon);
}

void UiMessageSink::Queue(const QString& text, const QString& title, Zemora::MessageIcon icon) {
  // Checked here and again when the queued call runs, so a Shutdown in between drops the box.
  if (IsShutDown()) return;
  QMetaObject::invokeMethod(
      this, [this, text, title, icon] { ShowWithoutBlocking(text, title, icon); },
      Qt::QueuedConnection);
}

void UiMessageSink::ShowOnUiThread(const QString& text, const QString& title,
                                   Zemora::MessageIcon icon) {
  if (IsShutDown()) return;
  if (m_terminalOnly) {
    PrintMessage(text);
    return;
  }
  // Application modal and run with exec, so the caller on the UI thread waits until the operator
  // answers.
  QMessageBox box(BoxIcon(icon), title, text, QMessageBox::Ok, m_window.data());
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void UiMessageSink::ShowWithoutBlocking(const QString& text, const QString& title,
                                        Zemora::MessageIcon icon) {
  if (IsShutDown()) return;
  if (m_terminalOnly) {
    PrintMessage(text);
    return;
  }
  // Not modal: the operator reads it when it suits, the table stays usable meanwhile.
  auto* box = new QMessageBox(BoxIcon(icon), title, text, QMessageBox::Ok, m_window.data());
  // The box deletes itself once closed, and its QPointer in m_openBoxes then turns null.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  // Null entries are boxes already closed and deleted; pruning them keeps the list from growing
  // over a long session.
  m_openBoxes.removeAll(nullptr);
  m_openBoxes.append(box);
  box->show();
}

void UiMessageSink::CloseOpenBoxes() {
  // The walk works on a taken copy, and the member starts empty for the next run's boxes.
  const QList<QPointer<QMessageBox>> boxes = std::exchange(m_openBoxes, {});
  for (const QPointer<QMessageBox>& box : boxes) {
    if (box) box->close();
  }
}
