#pragma once
// Tells the window when the machine's serial ports may have changed: a device node appeared or
// went away in /dev, or a file that names ports (the ports file, the station's settings) was
// written. Bursts of changes (a hub with twelve adapters) become one notification.
#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <chrono>

class PortWatcher : public QObject {
  Q_OBJECT

 public:
  // dirs are watched for entries coming and going; files for being written or replaced (the
  // folder of each file is watched too, as a file replaced by renaming drops its watch).
  PortWatcher(QStringList dirs, QStringList files, std::chrono::milliseconds settle,
              QObject* parent = nullptr);

 signals:
  void portsMayHaveChanged();

 private:
  void OnChange();
  void WatchFiles();

  QStringList m_files;
  QFileSystemWatcher m_watcher;
  QTimer m_settle;
};
