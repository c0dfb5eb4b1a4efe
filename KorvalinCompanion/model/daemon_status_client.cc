/*
 * Carries core's status and scan requests to the daemon over Qt and brings the answers back. A
 * call first has core build the request, which is where a bad port stops it, then passes through
 * Send and the client's replaceable fetch, and ends in core's decoder. An error at any of these
 * steps ends the call unchanged. FetchBody drops the HTTP status, so later steps see only bytes.
 */
#include "KorvalinCompanion/model/daemon_status_client.h"

#include <QUrl>
#include <utility>

namespace korvalin::companion::model {

QNetworkRequest ToNetworkRequest(const core::StatusRequest& request) {
  // Strict parsing makes a malformed URL invalid instead of letting Qt repair it into a different
  // one.
  QNetworkRequest out(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
  // The session's own time-out ends every exchange long before this one.
  out.setTransferTimeout(60000);
  // An answer that sends the request on elsewhere is decoded as it stands:
  // following it would carry the service token to another address.
  out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  out.setRawHeader("Authorization", QByteArray::fromStdString(request.authorization));
  // The body's presence decides, not its length: a body that is present but empty still gets the
  // type.
  if (request.body) out.setRawHeader("Content-Type", "application/json");
  return out;
}

QCoro::Task<base::Result<AnswerBody>> FetchBody(LoopbackSession& session, QNetworkRequest request,
                                                QByteArray verb, QByteArray body) {
  base::Result<LoopbackAnswer> answer =
      co_await session.fetch(std::move(request), std::move(verb), std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return AnswerBody{std::move(answer->body)};
}

DaemonStatusClient MakeDaemonStatusClient() {
  return DaemonStatusClient{
      .fetch =
          [](QNetworkRequest request, QByteArray verb, QByteArray body) {
            // FetchBody keeps a reference to this session while suspended, so the session has to
            // outlive every exchange.
            return FetchBody(TwoSecondSession(), std::move(request), std::move(verb),
                             std::move(body));
          },
      .use_tls = true,
  };
}

namespace status_client_internal {

QCoro::Task<base::Result<AnswerBody>> Send(DaemonStatusClient::Fetch fetch,
                                           core::StatusRequest request) {
  QByteArray body;
  // No body becomes an empty byte array; the missing Content-Type is what still marks it as
  // absent.
  if (request.body) body = QByteArray::fromStdString(*request.body);
  co_return co_await fetch(ToNetworkRequest(request), QByteArray::fromStdString(request.method),
                           std::move(body));
}

}  // namespace status_client_internal

QCoro::Task<base::Result<core::ScanTriggerResponse>> DaemonStatusClient::PostScan(
    core::ScanTriggerRequest request, int64_t port, std::string token) const {
  base::Result<core::StatusRequest> http =
      core::ScanTriggerHTTPRequest(use_tls, port, request, token);
  if (!http) co_return std::unexpected(http.error());
  // `fetch` is copied into Send's frame, and nothing after this await touches a member, so the
  // client may be gone by then.
  base::Result<AnswerBody> body = co_await status_client_internal::Send(fetch, *http);
  if (!body) co_return std::unexpected(body.error());
  co_return core::DecodeStatusAnswer<core::ScanTriggerResponse>(core::kScanPath,
                                                                body->bytes.toStdString());
}

QCoro::Task<base::Result<void>> DaemonStatusClient::PostScanCancel(std::optional<std::string> path,
                                                                   int64_t port,
                                                                   std::string token) const {
  base::Result<core::StatusRequest> http = core::ScanCancelHTTPRequest(use_tls, port, path, token);
  if (!http) co_return std::unexpected(http.error());
  base::Result<AnswerBody> body = co_await status_client_internal::Send(fetch, *http);
  if (!body) co_return std::unexpected(body.error());
  co_return base::Result<void>{};
}

}  // namespace korvalin::companion::model
