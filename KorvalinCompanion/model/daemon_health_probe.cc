/*
 * Decides whether a daemon is up by sending GETs to its loopback health URLs one at a time, the
 * likelier scheme first, and stopping at the first answer. The factory at the end binds the probe
 * to the shared session, while the probing loop sees only the `fetch` function it was given.
 */
#include "KorvalinCompanion/model/daemon_health_probe.h"

#include <QNetworkRequest>
#include <array>

namespace korvalin::companion::model {
namespace {

QCoro::Task<base::Result<LoopbackAnswer>> FetchThroughTwoSecondSession(QUrl url) {
  // The request temporary lives until the awaited fetch finishes, and `url` is held by value in
  // the coroutine frame.
  co_return co_await TwoSecondSession().fetch(QNetworkRequest(url));
}

}  // namespace

std::vector<QUrl> HealthProbeUrls(int port, bool tls) {
  // With port 0 or 65536 the list is empty, so IsReachable returns false without sending anything.
  if (port < 1 || port > 65535) return {};
  std::vector<QUrl> urls;
  const std::array<const char*, 2> schemes = tls ? std::array<const char*, 2>{"https", "http"}
                                                 : std::array<const char*, 2>{"http", "https"};
  for (const char* scheme : schemes) {
    QUrl url;
    url.setScheme(QString::fromLatin1(scheme));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    url.setPath(QStringLiteral("/v1/health"));
    urls.push_back(url);
  }
  return urls;
}

QCoro::Task<bool> DaemonHealthProbe::IsReachable(int port, bool tls) const {
  // Copied: the caller's probe may go away while a request is in flight.
  const Fetch fetch_copy = fetch;
  for (const QUrl& url : HealthProbeUrls(port, tls)) {
    // Awaiting inside the loop keeps the tries sequential: the second scheme costs a request only
    // when the first gave no answer.
    const base::Result<LoopbackAnswer> answer = co_await fetch_copy(url);
    if (answer.has_value()) co_return true;
  }
  co_return false;
}

DaemonHealthProbe MakeDaemonHealthProbe() {
  return DaemonHealthProbe{FetchThroughTwoSecondSession};
}

}  // namespace korvalin::companion::model
