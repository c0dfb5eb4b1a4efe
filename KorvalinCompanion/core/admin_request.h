#pragma once

// The Qt-free half of the companion's administrator API client: the shell
// token it authorises with, the requests it sends to the daemon on loopback
// and how it reads a refusal. The sending itself is the model's.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/core/application_support.h"
#include "internal/base/error.h"

namespace korvalin::companion::core {

// A refused or unusable administrator call. Equal when the cases are equal
// and, for kRejected, the codes are.
struct LibraryAdminError {
  enum class Case {
    kRejected,     // the daemon refused; `code` is its error code, or "unavailable"
    kUnavailable,  // no request could be built, or an answer lacked a required part
    kNoLan,        // the daemon has no usable LAN address for a pairing code
  };
  Case kind = Case::kUnavailable;
  std::string code = {};

  static LibraryAdminError Rejected(std::string code) { return {Case::kRejected, std::move(code)}; }
  static LibraryAdminError Unavailable() { return {Case::kUnavailable}; }
  static LibraryAdminError NoLan() { return {Case::kNoLan}; }

  // The Chinese text the owner sees.
  std::string Description() const;

  bool operator==(const LibraryAdminError&) const = default;
};

// Why an administrator call failed: the client's own error, or the error of
// the transport, the body's encoding or the answer's decoding, unchanged.
using AdminCallError = std::variant<LibraryAdminError, base::Error>;

// A derived class rather than an alias, like base::Result: a coroutine task
// of a plain std::expected trips over expected's own comparison operators.
template <typename T>
class [[nodiscard]] AdminResult : public std::expected<T, AdminCallError> {
 public:
  using std::expected<T, AdminCallError>::expected;
  AdminResult(const std::expected<T, AdminCallError>& other)
      : std::expected<T, AdminCallError>(other) {}
  AdminResult(std::expected<T, AdminCallError>&& other)
      : std::expected<T, AdminCallError>(std::move(other)) {}
};

// The failure's text: a LibraryAdminError's description or the error's message.
std::string Describe(const AdminCallError& error);

// The LibraryAdminError inside `error`, or null for any other failure.
inline const LibraryAdminError* AsLibraryAdminError(const AdminCallError& error) {
  return std::get_if<LibraryAdminError>(&error);
}

// The header that carries the shell token, and the one every call carries.
inline constexpr std::string_view kShellHeader = "X-Korvalin-Shell";
inline constexpr std::string_view kAdminHeader = "X-Korvalin-Admin";

// The daemon's shell token: the trimmed content of "admin-shell" in its data
// directory (resolved with the configured override). nullopt when the file
// is missing, unreadable, not UTF-8 or blank. Read afresh on every call.
std::optional<std::string> ReadAdminShellSecret(std::string_view data_dir_override,
                                                const Getenv& getenv = ProcessGetenv);

// One prepared request.
struct AdminRequest {
  std::string method{};
  std::string url{};  // "https://127.0.0.1:<port><path>" (or "http")
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // JSON, with "Content-Type" among the headers
};

// The request for `method` and `path` on the daemon at 127.0.0.1:`port`,
// never "localhost". kUnavailable for a port outside 1...65535 or a path
// that makes no URL; the encoder's error for a body it cannot write (text
// that is not UTF-8). Nothing is sent in either case.
AdminResult<AdminRequest> BuildAdminRequest(bool use_tls, int64_t port, std::string_view method,
                                            std::string_view path,
                                            const std::optional<nlohmann::json>& body,
                                            std::string_view shell_token);

// How an answer with `status` and `body` ends a call: nullopt within
// 200...299 (whatever the body), else the refusal its body names: kNoLan for
// "no_lan", kRejected with the code, or with "unavailable" when the body is
// no JSON object with a non-empty string "error".
std::optional<LibraryAdminError> RefusalOf(int status, std::string_view body);

// The body of POST /admin/api/libraries/save for `library`: "id", "name",
// "directories" (only each folder's "path"; [] when absent),
// "backupEnabled", "systemPhotosEnabled", and "backupInbox" and "backupUser"
// only when present. The bound account and the organise state are never sent.
nlohmann::json SaveLibraryBody(const AdminLibrary& library);

}  // namespace korvalin::companion::core
