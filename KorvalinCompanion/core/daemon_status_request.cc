/*
 * Builds the companion's requests to the daemon as plain values, without sending anything. The
 * three public builders go through one helper, which checks port and path before it forms the
 * address and the bearer header. A read request ends there. The two scan builders then add a JSON
 * body only when the caller's input says something; otherwise the body stays unset, which is how
 * the daemon is asked for its default scope.
 */
#include "KorvalinCompanion/core/daemon_status_request.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

// The daemon's own address: the companion never names it otherwise.
constexpr std::string_view kHost = "127.0.0.1";

base::Result<StatusRequest> Request(std::string_view method, bool use_tls, int64_t port,
                                    std::string_view path, std::string_view token) {
  // A path that is no absolute path with nothing but path characters in it
  // forms no URL of the daemon's, as a port outside the range does not.
  const bool path_ok =
      path.starts_with('/') && path.find_first_of("?#\\ \t\r\n") == std::string_view::npos;
  // Both refusals carry the same error and name the port, so "v1/health" on port 8765 reads
  // "invalid port 8765". The port is 64 bits wide, so 65536 or -8765 arrives here unwrapped and is
  // refused.
  if (port < 1 || port > 65535 || !path_ok) {
    return std::unexpected(
        base::Error::WithCause(fmt::format("invalid port {}", port), ErrStatusInvalidPort));
  }
  return StatusRequest{
      .method = std::string(method),
      .url = fmt::format("{}://{}:{}{}", use_tls ? "https" : "http", kHost, port, path),
      .authorization = fmt::format("Bearer {}", token),
  };
}

}  // namespace

base::Result<StatusRequest> StatusReadRequest(bool use_tls, int64_t port, std::string_view path,
                                              std::string_view token) {
  return Request("GET", use_tls, port, path, token);
}

std::optional<ScanTriggerRequest> ScanTriggerBody(const ScanTriggerRequest& request) {
  // Order and duplicates are kept: " ", " /p/b\n" and "/p/b" become two entries "/p/b".
  std::vector<std::string> paths;
  for (const std::string& entry : request.paths.value_or(std::vector<std::string>{})) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (!trimmed.empty()) paths.emplace_back(trimmed);
  }
  if (!paths.empty()) return ScanTriggerRequest{.paths = std::move(paths)};
  const bool has_roots = request.roots && !request.roots->empty();
  // Trimming only decides whether the path counts; the path itself goes out with its blanks.
  const bool has_path = request.path && !base::TrimSpace(*request.path).empty();
  if (has_roots || has_path)
    return ScanTriggerRequest{.roots = request.roots, .path = request.path};
  return std::nullopt;
}

base::Result<StatusRequest> ScanTriggerHTTPRequest(bool use_tls, int64_t port,
                                                   const ScanTriggerRequest& request,
                                                   std::string_view token) {
  // A bad port returns from here, before any body is encoded.
  StatusRequest out = TRY(Request("POST", use_tls, port, kScanPath, token));
  if (auto body = ScanTriggerBody(request)) out.body = EncodeRecord(*body);
  return out;
}

base::Result<StatusRequest> ScanCancelHTTPRequest(bool use_tls, int64_t port,
                                                  const std::optional<std::string>& path,
                                                  std::string_view token) {
  StatusRequest out = TRY(Request("POST", use_tls, port, kScanCancelPath, token));
  if (path && !base::TrimSpace(*path).empty()) out.body = EncodeRecord(ScanCancelRequest{path});
  return out;
}

}  // namespace korvalin::companion::core
