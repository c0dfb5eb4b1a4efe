#pragma once

// The trust decision for the daemon's self-signed certificate on every
// loopback request of the companion.

#include <QList>
#include <QObject>
#include <QSslError>

class QNetworkReply;

namespace korvalin::companion::model {

// LocalhostTrustDelegate decides the certificates of one network access
// manager: a loopback server's certificate is accepted exactly when the
// SHA-256 of its DER equals the fingerprint the daemon wrote into the data
// directory of the configuration stored at that moment; every other
// certificate is left to the system's evaluation. Holds no state: the
// configuration and the fingerprint file are read afresh at each decision.
// Lives on the thread of its manager.
class LocalhostTrustDelegate : public QObject {
  Q_OBJECT

 public:
  explicit LocalhostTrustDelegate(QObject* parent = nullptr) : QObject(parent) {}

  // Connected to QNetworkAccessManager::sslErrors: ignores `errors` for a
  // pinned loopback certificate; otherwise they stand and the request fails.
  void handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
};

}  // namespace korvalin::companion::model
