/*
 * Compares the SHA-256 of the server's certificate with the stored fingerprint and lets the
 * request go on only if the trust decision accepts it.
 */
#include "KorvalinCompanion/model/localhost_trust_delegate.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "KorvalinCompanion/core/loopback_trust.h"

namespace korvalin::companion::model {

void LocalhostTrustDelegate::handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
  const QSslCertificate leaf = reply->sslConfiguration().peerCertificate();
  // Without a certificate there is nothing to hash, so the errors stand.
  if (leaf.isNull()) return;
  const QByteArray leaf_sha256 =
      QCryptographicHash::hash(leaf.toDer(), QCryptographicHash::Sha256).toHex();
  const core::ServerTrustDisposition disposition = core::LoopbackServerTrust(
      reply->url().host().toStdString(), leaf_sha256.toStdString(),
      [] { return core::StoredLoopbackFingerprint(core::UserDefaults::Standard()); });
  // Qt honours this only while `sslErrors` is being handled, so the decision must be made
  // synchronously.
  if (disposition == core::ServerTrustDisposition::kUseCredential) reply->ignoreSslErrors(errors);
}

}  // namespace korvalin::companion::model
