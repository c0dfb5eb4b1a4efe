/*
 * Turns each administrator call into one HTTP exchange on loopback. A call makes its JSON body, if
 * it has one, and awaits send, which prepares the request, runs it through the fetch function and
 * turns a refusing status into an error; the call then decodes the body text into a record or
 * drops it. Errors travel outward as the unexpected half of AdminResult, so each step is checked
 * before the next one uses its value. Nothing is remembered between calls: port and token come in
 * with each.
 */
#include "KorvalinCompanion/model/library_admin_client.h"

#include <QUrl>
#include <chrono>

namespace korvalin::companion::model {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The request's own limit; the session's 8 s ends every exchange earlier.
constexpr auto kRequestTimeout = 60s;

// Wraps a decoder's failure in AdminCallError, so a malformed body in a 2xx answer reaches the
// caller by the same route as a transport failure.
template <typename T>
core::AdminResult<T> Decoded(base::Result<T> decoded) {
  if (!decoded) return std::unexpected(core::AdminCallError(decoded.error()));
  return std::move(*decoded);
}

// The bodies are made outside the coroutines: GCC 12 cannot compile a
// braced initializer list inside one.
json Body(std::string_view key, json value) {
  // Starts as an object and is filled by key: Body("id", "lib_1") gives {"id":"lib_1"}, and an
  // empty vector of paths gives {"paths":[]}, not null.
  json body = json::object();
  body[std::string(key)] = std::move(value);
  return body;
}

}  // namespace

AdminFetch SharedAdminFetch() {
  return [](QNetworkRequest request, QByteArray verb, QByteArray body) {
    // The session is looked up when a request is sent, not when the function is made, so building
    // a client does not touch it.
    return EightSecondSession().fetch(std::move(request), std::move(verb), std::move(body));
  };
}

QCoro::Task<core::AdminResult<std::string>> LibraryAdminClient::send(
    std::string method, std::string path, std::optional<json> body, int64_t port,
    std::string shell_token) const {
  // An error here ends the call before the fetch is reached, so nothing is sent.
  auto prepared = core::BuildAdminRequest(use_tls, port, method, path, body, shell_token);
  if (!prepared) co_return std::unexpected(prepared.error());
  // StrictMode makes a malformed URL invalid instead of repairing it, which is what the next check
  // relies on.
  QNetworkRequest request(QUrl(QString::fromStdString(prepared->url), QUrl::StrictMode));
  if (!request.url().isValid()) co_return std::unexpected(core::LibraryAdminError::Unavailable());
  request.setTransferTimeout(static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count()));
  for (const auto& [name, value] : prepared->headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // An absent body and an empty one look the same to the fetch from here on.
  const QByteArray payload =
      prepared->body ? QByteArray::fromStdString(*prepared->body) : QByteArray();
  // Copied before the first suspension: the value this was called on may be
  // gone by the time the answer arrives.
  const AdminFetch fetch_copy = fetch;
  base::Result<LoopbackAnswer> answer =
      co_await fetch_copy(std::move(request), QByteArray::fromStdString(method), payload);
  if (!answer) co_return std::unexpected(core::AdminCallError(answer.error()));
  // The fetch counts any HTTP answer as success, whatever its status, so refusals have to be
  // sought separately.
  if (auto refusal = core::RefusalOf(answer->status, answer->body.toStdString())) {
    co_return std::unexpected(*refusal);
  }
  co_return answer->body.toStdString();
}

QCoro::Task<core::AdminResult<std::vector<core::AdminLibrary>>> LibraryAdminClient::listLibraries(
    int64_t port, std::string shell_token) const {
  auto body = co_await send("GET", "/admin/api/libraries", std::nullopt, port, shell_token);
  if (!body) co_return std::unexpected(body.error());
  auto list = Decoded(core::DecodeLibraryList(*body));
  if (!list) co_return std::unexpected(list.error());
  // Only the libraries are passed on; the rest of the decoded list is dropped.
  co_return std::move(list->users);
}

QCoro::Task<core::AdminResult<core::AdminOverview>> LibraryAdminClient::fetchOverview(
    int64_t port, std::string shell_token) const {
  auto body = co_await send("GET", "/admin/api/overview", std::nullopt, port, shell_token);
  if (!body) co_return std::unexpected(body.error());
  co_return Decoded(core::DecodeAdminOverview(*body));
}

QCoro::Task<core::AdminResult<core::AdminLibrary>> LibraryAdminClient::createLibrary(
    std::string name, int64_t port, std::string shell_token) const {
  auto body = co_await send("POST", "/admin/api/libraries", Body("name", name), port, shell_token);
  if (!body) co_return std::unexpected(body.error());
  co_return Decoded(core::DecodeAdminLibrary(*body));
}

QCoro::Task<core::AdminResult<core::AdminLibrary>> LibraryAdminClient::saveLibrary(
    core::AdminLibrary library, int64_t port, std::string shell_token) const {
  auto body = co_await send("POST", "/admin/api/libraries/save", core::SaveLibraryBody(library),
                            port, shell_token);
  if (!body) co_return std::unexpected(body.error());
  co_return Decoded(core::DecodeAdminLibrary(*body));
}

QCoro::Task<core::AdminResult<void>> LibraryAdminClient::setAllowedRoots(
    std::vector<std::string> paths, int64_t port, std::string shell_token) const {
  auto body =
      co_await send("POST", "/admin/api/allowed-roots", Body("paths", paths), port, shell_token);
  if (!body) co_return std::unexpected(body.error());
  // The body is dropped unread: a 2xx status alone counts as success.
  co_return core::AdminResult<void>{};
}

QCoro::Task<core::AdminResult<void>> LibraryAdminClient::unbindLibrary(
    std::string library_id, int64_t port, std::string shell_token) const {
  auto body = co_await send("POST", "/admin/api/libraries/unbind", Body("id", library_id), port,
                            shell_token);
  if (!body) co_return std::unexpected(body.error());
  co_return core::AdminResult<void>{};
}

QCoro::Task<core::AdminResult<void>> LibraryAdminClient::startSystemPhotosSync(
    std::string library_id, int64_t port, std::string shell_token) const {
  auto body = co_await send("POST", "/admin/api/system-photos/sync", Body("id", library_id), port,
                            shell_token);
  if (!body) co_return std::unexpected(body.error());
  co_return core::AdminResult<void>{};
}

}  // namespace korvalin::companion::model
