#pragma once

// The requests the companion sends to its daemon's /v1 status and scan
// endpoints, built without sending anything, and the decoding of their
// answers. The status client sends them; the HTTP status of an answer is
// never looked at: a body that does not decode is the failure.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/status_records.h"
#include "internal/base/error.h"

namespace korvalin::companion::core {

// The port lies outside 1 to 65535, or the parts form no URL. Nothing is sent.
inline const base::Error ErrStatusInvalidPort = base::Error::Fixed("invalid port");
// The answer's body is not JSON of the expected record; the text names the
// path and the decoder's reason.
inline const base::Error ErrStatusDecoding = base::Error::Fixed("answer does not decode");

inline constexpr std::string_view kHealthPath = "/v1/health";
inline constexpr std::string_view kScanStatusPath = "/v1/scan-status";
inline constexpr std::string_view kRootsPath = "/v1/roots";
inline constexpr std::string_view kFaceStatusPath = "/v1/face-status";
inline constexpr std::string_view kStoragePath = "/v1/storage";
inline constexpr std::string_view kClientsPath = "/v1/clients";
inline constexpr std::string_view kScanPath = "/v1/scan";
inline constexpr std::string_view kScanCancelPath = "/v1/scan-cancel";

// One request to the daemon on 127.0.0.1, ready to send.
struct StatusRequest {
  std::string method = {};               // "GET" or "POST"
  std::string url = {};                  // "https://127.0.0.1:8765/v1/health"
  std::string authorization = {};        // "Bearer " and the token exactly as given
  std::optional<std::string> body = {};  // JSON, sent with Content-Type application/json

  bool operator==(const StatusRequest&) const = default;
};

// GET `path` (with its leading "/"), no body.
base::Result<StatusRequest> StatusReadRequest(bool use_tls, int64_t port, std::string_view path,
                                              std::string_view token);

// The body POST /v1/scan carries for what the caller asked: only the
// non-blank `paths`, trimmed, when there are any; else `roots` and `path` as
// given when either says something; else none, and the daemon scans all its
// roots.
std::optional<ScanTriggerRequest> ScanTriggerBody(const ScanTriggerRequest& request);

// POST /v1/scan with ScanTriggerBody of `request`.
base::Result<StatusRequest> ScanTriggerHTTPRequest(bool use_tls, int64_t port,
                                                   const ScanTriggerRequest& request,
                                                   std::string_view token);

// POST /v1/scan-cancel: with the body {"path": path} (untrimmed) when `path`
// is not blank, else without a body, which cancels the whole run.
base::Result<StatusRequest> ScanCancelHTTPRequest(bool use_tls, int64_t port,
                                                  const std::optional<std::string>& path,
                                                  std::string_view token);

// The answer to a request for `path` as the record T; a failure carries
// ErrStatusDecoding and names the path.
template <typename T>
base::Result<T> DecodeStatusAnswer(std::string_view path, std::string_view body) {
  base::Result<T> record = DecodeRecord<T>(body);
  if (!record) {
    return std::unexpected(base::Error::WithCause(
        fmt::format("decoding {}: {}", path, record.error().Message()), ErrStatusDecoding));
  }
  return record;
}

}  // namespace korvalin::companion::core
