#pragma once

// The sessions on which every request of the companion to its daemon
// travels: loopback only, short time-outs, the daemon's certificate pinned.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <chrono>
#include <memory>

#include "KorvalinCompanion/model/localhost_trust_delegate.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

// The session's time-out passed before an answer was complete.
inline const base::Error ErrTimedOut = base::Error::Fixed("request timed out");

// An HTTP answer, whatever its status code.
struct LoopbackAnswer {
  int status = 0;
  QList<QNetworkReply::RawHeaderPair> headers;
  QByteArray body;
};

// LoopbackSession sends requests with nothing kept between runs of the
// application (no disk cache, cookies and credentials in memory only), never
// through a proxy, with LocalhostTrustDelegate deciding certificates, and
// ends every exchange, connection and TLS handshake included, once the
// session's time-out has passed, whatever the request's own time-out says.
// Lives on the main thread; many requests may be in flight at once.
class LoopbackSession : public QObject {
  Q_OBJECT

 public:
  explicit LoopbackSession(std::chrono::milliseconds timeout, QObject* parent = nullptr);

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Requests sent whose answer or failure has not come back yet.
  int inFlight() const { return in_flight_; }

  // Sends `request` with the method `verb` and `body`. The answer as soon as
  // it is complete, or why none came: a refused connection, a refused
  // certificate, or ErrTimedOut.
  QCoro::Task<base::Result<LoopbackAnswer>> fetch(QNetworkRequest request, QByteArray verb = "GET",
                                                  QByteArray body = {});

 private:
  std::chrono::milliseconds timeout_;
  int in_flight_ = 0;
  QNetworkAccessManager manager_;
  LocalhostTrustDelegate trust_;
};

// A session of its own with `timeout`; the application uses only the two
// shared ones below.
std::unique_ptr<LoopbackSession> MakeLoopbackSession(std::chrono::milliseconds timeout);

// The shared 2-second session (health probe, status calls) and 8-second
// session (administrator API), made on first use and owned by the
// application object. Main thread only, once the application object exists.
LoopbackSession& TwoSecondSession();
LoopbackSession& EightSecondSession();

// True when neither shared session has a request in flight (or exists).
// Leaving the application object while one has leaves its TLS connection
// half-closed in the network thread, never freed.
bool SharedSessionsIdle();

// Deletes the shared sessions now, closing their connections while the
// event loop can still run; the next use makes them again.
void EndSharedSessions();

}  // namespace korvalin::companion::model
