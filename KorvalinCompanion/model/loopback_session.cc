#include "KorvalinCompanion/model/loopback_session.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>
#include <QVariant>

namespace korvalin::companion::model {
namespace {

using namespace std::chrono_literals;

// Set on a reply that the session's deadline aborted.
constexpr const char* kTimedOutProperty = "korvalinTimedOut";

// "GET https://127.0.0.1:8765/v1/health", the start of every failure's text.
std::string Describe(const QByteArray& verb, const QUrl& url) {
  return fmt::format("{} {}", verb.toStdString(), url.toDisplayString().toStdString());
}

QPointer<LoopbackSession>& TwoSecondSlot() {
  static QPointer<LoopbackSession> session;
  return session;
}

QPointer<LoopbackSession>& EightSecondSlot() {
  static QPointer<LoopbackSession> session;
  return session;
}

// Runs first in the application object's destructor. A session's network
// thread may still be closing an abandoned TLS connection; deleted later, as
// a child of the application, it would wait for that thread while Qt's TLS
// backend is already going away.
void DeleteSharedSessions() {
  delete TwoSecondSlot().data();
  delete EightSecondSlot().data();
}

// A session owned by the application object, made again if that is replaced.
LoopbackSession& SharedSession(QPointer<LoopbackSession>& session,
                               std::chrono::milliseconds timeout) {
  Q_ASSERT(QCoreApplication::instance() != nullptr);
  if (session.isNull()) {
    session = new LoopbackSession(timeout, QCoreApplication::instance());
    // Post routines run once per application object, so each new session
    // registers again; a second call finds nothing left to delete.
    qAddPostRoutine(DeleteSharedSessions);
  }
  return *session;
}

}  // namespace

LoopbackSession::LoopbackSession(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), timeout_(timeout) {
  // Loopback traffic never leaves the machine, so no proxy may see it.
  manager_.setProxy(QNetworkProxy::NoProxy);
  connect(&manager_, &QNetworkAccessManager::sslErrors, &trust_,
          &LocalhostTrustDelegate::handleSslErrors);
}

QCoro::Task<base::Result<LoopbackAnswer>> LoopbackSession::fetch(QNetworkRequest request,
                                                                 QByteArray verb, QByteArray body) {
  QNetworkReply* reply = manager_.sendCustomRequest(request, verb, body);
  // The timer belongs to the reply, which is deleted only later, because the
  // abort below may resume this coroutine while the timer is still firing.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, reply, [reply] {
    reply->setProperty(kTimedOutProperty, true);
    reply->abort();
  });
  deadline->start(timeout_);
  ++in_flight_;
  co_await reply;
  --in_flight_;
  deadline->stop();
  reply->deleteLater();

  const std::string what = Describe(verb, request.url());
  if (reply->property(kTimedOutProperty).toBool()) {
    co_return std::unexpected(base::Error::Wrap(ErrTimedOut, what));
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    co_return base::Failf("{}: {}", what, reply->errorString().toStdString());
  }
  co_return LoopbackAnswer{
      .status = status.toInt(), .headers = reply->rawHeaderPairs(), .body = reply->readAll()};
}

std::unique_ptr<LoopbackSession> MakeLoopbackSession(std::chrono::milliseconds timeout) {
  return std::make_unique<LoopbackSession>(timeout);
}

LoopbackSession& TwoSecondSession() { return SharedSession(TwoSecondSlot(), 2s); }

LoopbackSession& EightSecondSession() { return SharedSession(EightSecondSlot(), 8s); }

void EndSharedSessions() { DeleteSharedSessions(); }

bool SharedSessionsIdle() {
  for (const QPointer<LoopbackSession>* slot : {&TwoSecondSlot(), &EightSecondSlot()}) {
    if (!slot->isNull() && (*slot)->inFlight() > 0) return false;
  }
  return true;
}

}  // namespace korvalin::companion::model
