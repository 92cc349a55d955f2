/*
 * Turns changes in the given folders and files into one delayed signal. Each change restarts a
 * single-shot timer. Only when the timer runs out without a newer change does the watcher re-add
 * any listed file that exists but is no longer watched, and then emit portsMayHaveChanged.
 */
#include "PortWatcher.h"

#include <QFileInfo>

PortWatcher::PortWatcher(QStringList dirs, QStringList files, std::chrono::milliseconds settle,
                         QObject* parent)
    : QObject(parent), m_files(std::move(files)) {
  m_files.removeAll(QString());
  for (const QString& file : m_files) dirs << QFileInfo(file).absolutePath();
  dirs.removeDuplicates();
  for (const QString& dir : dirs) {
    if (QFileInfo(dir).isDir()) m_watcher.addPath(dir);
  }
  WatchFiles();
  m_settle.setSingleShot(true);
  m_settle.setInterval(settle);
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &PortWatcher::OnChange);
  connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &PortWatcher::OnChange);
  connect(&m_settle, &QTimer::timeout, this, [this] {
    WatchFiles();
    emit portsMayHaveChanged();
  });
}

void PortWatcher::WatchFiles() {
  const QStringList watched = m_watcher.files();
  for (const QString& file : m_files) {
    if (!watched.contains(file) && QFileInfo::exists(file)) m_watcher.addPath(file);
  }
}

// Restarting the timer pushes the signal back, so a burst of changes yields a single emission, one
// settle interval after the last change.
void PortWatcher::OnChange() { m_settle.start(); }
