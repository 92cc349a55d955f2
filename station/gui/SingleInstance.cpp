/*
 * Keeps one station per machine with an instance lock and a local socket, both in the same folder.
 * Claim takes the lock and listens at SocketPath. A later process whose Claim fails calls
 * AskFirstToRaise, which writes one request line and waits for one answer line. In the first
 * process, OnNewConnection reads that line, emits raiseRequested, answers and hangs up.
 */
#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace {

constexpr char kRaiseRequest[] = "raise\n";
constexpr char kRaiseAnswer[] = "ok\n";

}  // namespace

SingleInstance::SingleInstance(const QString& dir, QObject* parent)
    : QObject(parent),
      m_dir(dir),
      m_lock(QDir(dir).filePath(QString::fromLatin1(kName) + ".lock").toStdString()) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::DefaultDir() {
  const QString dir = qEnvironmentVariable("CORVANE_INSTANCE_DIR");
  return dir.isEmpty() ? QDir::tempPath() : dir;
}

QString SingleInstance::SocketPath() const {
  return QDir(m_dir).filePath(QString::fromLatin1(kName) + ".sock");
}

bool SingleInstance::Claim() {
  if (!m_lock.TryLock()) {
    m_error = QString::fromStdString(m_lock.LastError());
    return false;
  }
  // The lock is ours, so a socket file left behind belongs to a station that crashed.
  QLocalServer::removeServer(SocketPath());
  m_server = std::make_unique<QLocalServer>();
  // Lets processes of any user connect to the socket.
  m_server->setSocketOptions(QLocalServer::WorldAccessOption);
  connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
  if (!m_server->listen(SocketPath())) {
    // The station still runs alone; only a later start cannot raise this window.
    m_error = m_server->errorString();
  }
  return true;
}

void SingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    // Each accepted socket deletes itself after it disconnects, so finished connections do not
    // pile up under the server.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A partial line waits for the next readyRead. Any complete line other than the request gets
      // the connection closed without an answer.
      if (!socket->canReadLine()) return;
      const QByteArray line = socket->readLine();
      if (line == kRaiseRequest) {
        emit raiseRequested();
        socket->write(kRaiseAnswer);
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}

bool SingleInstance::AskFirstToRaise(int timeoutMs) const {
  const QDeadlineTimer deadline(timeoutMs);
  // The first instance may hold the lock a moment before its socket listens.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    // Every wait uses what is left of the one deadline, so the whole exchange stays within
    // timeoutMs. A failed connect is retried after 20 ms until that deadline.
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      QThread::msleep(20);
      continue;
    }
    socket.write(kRaiseRequest);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
    while (!socket.canReadLine()) {
      if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return false;
    }
    // Only the exact answer line counts as confirmation.
    return socket.readLine() == kRaiseAnswer;
  }
  return false;
}
