#pragma once

// The companion's client of its daemon's /v1 status and scan endpoints.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/daemon_status_request.h"
#include "KorvalinCompanion/core/status_records.h"
#include "KorvalinCompanion/model/loopback_session.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

// The body of an HTTP answer, whatever its status. A record of its own: with
// GCC 12, awaiting a Result<QByteArray> through QCoro does not compile (the
// comparison operators of std::expected and QByteArray recurse).
struct AnswerBody {
  QByteArray bytes;
};

// DaemonStatusClient builds the requests of the six status reads, the scan
// trigger and the scan cancel, sends each through `fetch` and decodes the
// answer into its record. A plain value with no state between calls; the
// caller passes the daemon's port and service token on every call. Calls may
// run at once; none is retried, nothing is cached.
//
// Failures: core::ErrStatusInvalidPort (nothing sent), the fetch error
// unchanged (no answer came), core::ErrStatusDecoding naming the path (the
// body is not the record, whatever the HTTP status: a refused token answers
// plain text).
struct DaemonStatusClient {
  // Sends one request and returns the body of any HTTP answer, whatever its
  // status; fails only when no answer arrives. The request must not follow
  // redirects: their bodies are answers too.
  using Fetch = std::function<QCoro::Task<base::Result<AnswerBody>>(
      QNetworkRequest request, QByteArray verb, QByteArray body)>;

  Fetch fetch;
  bool use_tls = true;  // https, else http

  // GET `path` decoded as the record T: DaemonHealth for "/v1/health",
  // ScanStatus, ScanRootsResponse, FaceStatus, StorageStatus and
  // ConnectedClientsResponse for the other five reads.
  template <typename T>
  QCoro::Task<base::Result<T>> Get(std::string path, int64_t port, std::string token) const;

  // POST /v1/scan with the body the request chooses (core::ScanTriggerBody);
  // the daemon's answer, whatever its status.
  QCoro::Task<base::Result<core::ScanTriggerResponse>> PostScan(core::ScanTriggerRequest request,
                                                                int64_t port,
                                                                std::string token) const;

  // POST /v1/scan-cancel, for `path` when it is not blank, else the whole
  // run. Whatever the daemon answers is success; its body is not read.
  QCoro::Task<base::Result<void>> PostScanCancel(std::optional<std::string> path, int64_t port,
                                                 std::string token) const;
};

// The request as Qt sends it: the bearer, a JSON body's Content-Type, no
// redirect followed (the token goes nowhere else).
QNetworkRequest ToNetworkRequest(const core::StatusRequest& request);

// The body of an answer from `session`, its status and headers dropped.
QCoro::Task<base::Result<AnswerBody>> FetchBody(LoopbackSession& session, QNetworkRequest request,
                                                QByteArray verb, QByteArray body);

// The application's client: https, fetching through the shared 2-second
// session. Main thread only, once the application object exists.
DaemonStatusClient MakeDaemonStatusClient();

namespace status_client_internal {
// Sends `request` through `fetch` and returns the body.
QCoro::Task<base::Result<AnswerBody>> Send(DaemonStatusClient::Fetch fetch,
                                           core::StatusRequest request);
}  // namespace status_client_internal

template <typename T>
QCoro::Task<base::Result<T>> DaemonStatusClient::Get(std::string path, int64_t port,
                                                     std::string token) const {
  base::Result<core::StatusRequest> request = core::StatusReadRequest(use_tls, port, path, token);
  if (!request) co_return std::unexpected(request.error());
  // `this` may be gone once the exchange suspends: only locals from here on.
  base::Result<AnswerBody> body = co_await status_client_internal::Send(fetch, *request);
  if (!body) co_return std::unexpected(body.error());
  co_return core::DecodeStatusAnswer<T>(path, body->bytes.toStdString());
}

}  // namespace korvalin::companion::model
