#pragma once

// The companion's client of the daemon's administrator API: every call goes
// to 127.0.0.1 on the configured port, authorised by the shell token alone.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/core/admin_request.h"
#include "KorvalinCompanion/model/loopback_session.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

// Sends one prepared request (with its method and body) and gives the whole
// answer, whatever its status, or the transport's own failure.
using AdminFetch = std::function<QCoro::Task<base::Result<LoopbackAnswer>>(
    QNetworkRequest request, QByteArray verb, QByteArray body)>;

// The fetch of the application: the shared 8-second administrator session.
AdminFetch SharedAdminFetch();

// LibraryAdminClient is a plain value: the scheme choice and the fetch. Its
// calls may run at once in any number; none is retried. Each fails with a
// core::LibraryAdminError, or with the transport's, the encoder's or the
// decoder's error unchanged.
struct LibraryAdminClient {
  bool use_tls = true;
  AdminFetch fetch = SharedAdminFetch();

  // The general call: the body of an answer within 200...299. (A std::string
  // rather than QByteArray: a task of an expected QByteArray does not compile
  // with GCC 12.)
  QCoro::Task<core::AdminResult<std::string>> send(std::string method, std::string path,
                                                   std::optional<nlohmann::json> body, int64_t port,
                                                   std::string shell_token) const;

  QCoro::Task<core::AdminResult<std::vector<core::AdminLibrary>>> listLibraries(
      int64_t port, std::string shell_token) const;
  QCoro::Task<core::AdminResult<core::AdminOverview>> fetchOverview(int64_t port,
                                                                    std::string shell_token) const;
  // Sends `name` exactly as given; the caller trims it and sends no blank one.
  QCoro::Task<core::AdminResult<core::AdminLibrary>> createLibrary(std::string name, int64_t port,
                                                                   std::string shell_token) const;
  // The library as the daemon stored it.
  QCoro::Task<core::AdminResult<core::AdminLibrary>> saveLibrary(core::AdminLibrary library,
                                                                 int64_t port,
                                                                 std::string shell_token) const;
  QCoro::Task<core::AdminResult<void>> setAllowedRoots(std::vector<std::string> paths, int64_t port,
                                                       std::string shell_token) const;
  QCoro::Task<core::AdminResult<void>> unbindLibrary(std::string library_id, int64_t port,
                                                     std::string shell_token) const;
  QCoro::Task<core::AdminResult<void>> startSystemPhotosSync(std::string library_id, int64_t port,
                                                             std::string shell_token) const;
};

}  // namespace korvalin::companion::model
