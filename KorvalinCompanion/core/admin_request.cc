/*
 * Turns an administrator call into a ready request and a failed answer into an error, with no
 * network traffic of its own. ReadAdminShellSecret yields a token that fits BuildAdminRequest,
 * SaveLibraryBody yields a body for it, and RefusalOf judges the status and text that come back.
 * The functions share no state, so results pass between them only through the caller. Failures
 * travel as LibraryAdminError or base::Error, and Describe turns either into text.
 */
#include "KorvalinCompanion/core/admin_request.h"

#include <fmt/format.h>

#include "KorvalinCompanion/core/data_directory.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

using nlohmann::json;

constexpr int64_t kMaxPort = 65535;
constexpr std::string_view kNoLanText = "这台电脑没有可用的局域网地址";

}  // namespace

std::string LibraryAdminError::Description() const {
  switch (kind) {
    case Case::kRejected:
      return AdminErrorMessage(code);
    case Case::kUnavailable:
      return AdminErrorMessage("unavailable");
    case Case::kNoLan:
      return std::string(kNoLanText);
  }
  // Reached only when kind holds a value outside the enumerators.
  return AdminErrorMessage("unavailable");
}

std::string Describe(const AdminCallError& error) {
  if (const auto* admin = AsLibraryAdminError(error)) return admin->Description();
  return std::get<base::Error>(error).Message();
}

std::optional<std::string> ReadAdminShellSecret(std::string_view data_dir_override,
                                                const Getenv& getenv) {
  const std::string dir = ResolveDataDirectory(data_dir_override, getenv);
  auto text = base::ReadFile(base::PathJoin(dir, "admin-shell"));
  if (!text || !base::ValidUtf8(*text)) return std::nullopt;
  const std::string_view token = base::TrimSpace(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

AdminResult<AdminRequest> BuildAdminRequest(bool use_tls, int64_t port, std::string_view method,
                                            std::string_view path, const std::optional<json>& body,
                                            std::string_view shell_token) {
  if (port < 1 || port > kMaxPort) return std::unexpected(LibraryAdminError::Unavailable());
  // With a host, a URL's path is empty or starts with "/"; nothing else
  // (blanks, "?", "#") may stand in it unescaped.
  if (!path.empty() && !path.starts_with('/')) {
    return std::unexpected(LibraryAdminError::Unavailable());
  }
  // Bytes are compared unsigned, so DEL and the bytes of non-ASCII text fall under the 0x7f test.
  // Such characters must arrive percent-encoded: "/a%20b" passes, "/a b" does not.
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#') {
      return std::unexpected(LibraryAdminError::Unavailable());
    }
  }
  AdminRequest request;
  request.method = std::string(method);
  request.url = fmt::format("{}://127.0.0.1:{}{}", use_tls ? "https" : "http", port, path);
  request.headers = {{std::string(kAdminHeader), "1"},
                     {std::string(kShellHeader), std::string(shell_token)}};
  if (body) {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an error value,
    // so callers see no exception.
    try {
      request.body = body->dump();
    } catch (const json::exception& e) {
      return std::unexpected(base::Error::New(fmt::format("encode request body: {}", e.what())));
    }
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return request;
}

std::optional<LibraryAdminError> RefusalOf(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string code;
  if (const base::Result<base::JSON> value = base::ParseJSON(body)) {
    const base::JSONField fields[] = {{"error", &code}};
    // A refusal whose body is no object, or whose code is no string, names
    // no code.
    if (!base::ReadJSONObject(*value, fields, {"refusal"})) code.clear();
  }
  if (code == "no_lan") return LibraryAdminError::NoLan();
  // Text that is no JSON, a non-string code and an empty code all meet here: 400 with {"error":7}
  // gives Rejected("unavailable").
  if (code.empty()) return LibraryAdminError::Rejected("unavailable");
  return LibraryAdminError::Rejected(std::move(code));
}

json SaveLibraryBody(const AdminLibrary& library) {
  // Starts as an explicit array because a default json value is null, and an absent list must
  // still be sent as [].
  json directories = json::array();
  if (library.directories) {
    for (const AdminLibraryDir& dir : *library.directories) {
      directories.push_back({{"path", dir.path}});
    }
  }
  json body = {{"id", library.id},
               {"name", library.name},
               {"directories", std::move(directories)},
               {"backupEnabled", library.backup_enabled},
               {"systemPhotosEnabled", library.system_photos_enabled}};
  // Presence decides, not content: an empty string that is set is still sent as "".
  if (library.backup_inbox) body["backupInbox"] = *library.backup_inbox;
  if (library.backup_user) body["backupUser"] = *library.backup_user;
  return body;
}

}  // namespace korvalin::companion::core
