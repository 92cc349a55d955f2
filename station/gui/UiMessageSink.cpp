#include "UiMessageSink.h"

#include <glog/logging.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

#include "zemora/code_page.h"

namespace {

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

QMessageBox::Icon BoxIcon(Zemora::MessageIcon icon) {
  for (const auto& entry : kIcons) {
    if (entry.icon == icon) return entry.boxIcon;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

UiMessageSink::UiMessageSink(QWidget* window, QString defaultTitle)
    : m_window(window), m_defaultTitle(std::move(defaultTitle)) {}

UiMessageSink::~UiMessageSink() {
  Shutdown();
  if (m_installed) Zemora::SetMessageSink(nullptr);
}

void UiMessageSink::Install() {
  Zemora::SetMessageSink(
      [this](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon) {
        Show(text, title, icon);
      });
  m_installed = true;
}

void UiMessageSink::Shutdown() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_shutdown = true;
  // A waiting worker's box is queued to this thread: run the queue so that it is let go.
  while (m_waiting > 0) {
    lock.unlock();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    lock.lock();
    m_released.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_waiting == 0; });
  }
}

void UiMessageSink::Show(const std::wstring& text, const std::wstring& title,
                         Zemora::MessageIcon icon) {
  LOG(INFO) << "in function[" << "UiMessageSink::Show" << "], " << Zemora::Unicode_to_ANSI(text);
  const QString boxText = QString::fromStdWString(text);
  const QString boxTitle = title.empty() ? m_defaultTitle : QString::fromStdWString(title);
  if (QThread::currentThread() == thread()) {
    ShowOnUiThread(boxText, boxTitle, icon);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_shutdown) return;
    ++m_waiting;
  }
  QMetaObject::invokeMethod(
      this, [this, boxText, boxTitle, icon] { ShowOnUiThread(boxText, boxTitle, icon); },
      Qt::BlockingQueuedConnection);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    --m_waiting;
  }
  m_released.notify_all();
}

void UiMessageSink::ShowOnUiThread(const QString& text, const QString& title,
                                   Zemora::MessageIcon icon) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_shutdown) return;
  }
  QMessageBox box(BoxIcon(icon), title, text, QMessageBox::Ok, m_window.data());
  // The operator answers before anything else of the station goes on.
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}
