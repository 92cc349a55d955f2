#pragma once
// One station per machine: the first start holds the instance lock and listens on a local socket;
// a second start finds the lock taken and asks the first, through that socket, to bring its
// window to the front.
#include <QObject>
#include <QString>
#include <memory>

#include "InstanceLock.h"

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The lock file and the socket live in `dir`.
  explicit SingleInstance(const QString& dir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // $CORVANE_INSTANCE_DIR when set, else the system's temporary folder: one place per machine.
  static QString DefaultDir();
  static constexpr const char* kName = "TarvikDebugTool_Mulit_EXE";

  // True for the first instance: the lock is taken and the socket listens. False when another
  // instance holds the lock (or the lock file cannot be used; ErrorText says why).
  bool Claim();
  // Second instance: asks the first to raise its window; true once it confirmed within timeoutMs.
  bool AskFirstToRaise(int timeoutMs = 3000) const;
  QString ErrorText() const { return m_error; }
  QString SocketPath() const;

 signals:
  // A later start asked for the window (UI thread).
  void raiseRequested();

 private:
  void OnNewConnection();

  QString m_dir;
  InstanceLock m_lock;
  std::unique_ptr<QLocalServer> m_server;
  QString m_error;
};
