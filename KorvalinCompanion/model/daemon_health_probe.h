#pragma once

// The companion's one test of whether a daemon is there: anything answering
// HTTP on the daemon's loopback port.

#include <QCoroTask>
#include <QUrl>
#include <functional>
#include <vector>

#include "KorvalinCompanion/model/loopback_session.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

// The URLs a probe tries, in order: "https" then "http" when `tls` is on,
// "http" then "https" otherwise, each "<scheme>://127.0.0.1:<port>/v1/health";
// none for a port outside 1...65535.
std::vector<QUrl> HealthProbeUrls(int port, bool tls);

// DaemonHealthProbe asks each URL of HealthProbeUrls in turn through `fetch`
// and answers true at the first HTTP answer, whatever its status; a refused
// connection, a time-out or a refused certificate moves on to the next. Calls
// may overlap; they share nothing but the session behind `fetch`.
struct DaemonHealthProbe {
  // One GET of the URL: the answer, or why none came.
  using Fetch = std::function<QCoro::Task<base::Result<LoopbackAnswer>>(QUrl)>;
  Fetch fetch;

  // Never fails; false when nothing answered.
  QCoro::Task<bool> IsReachable(int port, bool tls) const;
};

// The application's probe: a GET without credentials through the shared
// 2-second loopback session. Main thread only.
DaemonHealthProbe MakeDaemonHealthProbe();

}  // namespace korvalin::companion::model
