/*
 * Lets one process per directory hold a lock file and passes a later start's request to that
 * holder over a local socket. Claim tries the lock first: the winner stores the callback and
 * listens, while the loser connects, writes one line and returns false. Both sides build the
 * socket's path from their directory, so they meet only when given the same one. Requests are read
 * from the holder's event loop, so the callback runs only while that loop turns.
 */
#include "KorvalinCompanion/app/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

namespace korvalin::companion::app {
namespace {

constexpr char kLockName[] = "KorvalinCompanion.lock";
constexpr char kSocketName[] = "KorvalinCompanion.socket";
constexpr char kShowRequest[] = "show\n";
constexpr int kAskTimeoutMs = 2000;

}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
}

QString SingleInstance::DefaultDirectory() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()) return runtime;
  const QString own = QDir::tempPath() + QStringLiteral("/korvalin-companion-%1").arg(::geteuid());
  QDir().mkpath(own);
  QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return own;
}

bool SingleInstance::Claim(std::function<void()> on_show_requested) {
  lock_ = std::make_unique<QLockFile>(directory_ + QLatin1Char('/') + QLatin1String(kLockName));
  // A lock whose holder died is taken over; a live holder's never is.
  lock_->setStaleLockTime(0);
  // Waits zero milliseconds, so a held lock is reported at once. The lock has to be won before
  // removeServer below, or a second start would delete the running instance's socket.
  if (!lock_->tryLock(0)) {
    lock_.reset();
    AskRunningInstance();
    return false;
  }
  on_show_requested_ = std::move(on_show_requested);
  const QString socket = directory_ + QLatin1Char('/') + QLatin1String(kSocketName);
  QLocalServer::removeServer(socket);  // a socket left by a holder that died
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (server_->listen(socket)) {
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* client = server_->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
          // The request may arrive in pieces; readyRead fires again with more bytes until a line
          // feed completes the line.
          if (!client->canReadLine()) return;
          const QByteArray line = client->readLine();
          client->disconnectFromServer();
          if (line == kShowRequest && on_show_requested_) on_show_requested_();
        });
      }
    });
  }
  return true;
}

void SingleInstance::AskRunningInstance() const {
  QLocalSocket socket;
  socket.connectToServer(directory_ + QLatin1Char('/') + QLatin1String(kSocketName));
  if (!socket.waitForConnected(kAskTimeoutMs)) return;
  socket.write(kShowRequest);
  socket.flush();
  // Once written the request waits in the socket for the running instance,
  // whether or not this process is still there to see it read.
  socket.waitForBytesWritten(kAskTimeoutMs);
}

}  // namespace korvalin::companion::app
