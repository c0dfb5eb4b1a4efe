#pragma once

// The companion's records of the daemon's /v1 status answers and of the two
// scan requests it sends. Each is a plain value, compared field by field,
// whose JSON keys are named in the field comments.
//
// Decoding is strict and has no defaults: a required key that is absent or
// null fails the whole record; an optional one that is absent or null reads
// as absent; a value of another JSON type fails, for optional fields too (an
// integer only from an integer token: 1.0, 1e3 and "1" fail); one bad entry
// of a list fails the whole answer; keys the record does not name are
// ignored. Encoding leaves absent fields out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// GET /v1/health.
struct DaemonHealth {
  std::string device_id = {};  // deviceID
  std::string version = {};    // version
  std::string status = {};     // status: the daemon sends "ok"

  bool operator==(const DaemonHealth&) const = default;
};

// One entry of a scan status's per-root progress. The daemon leaves zero
// counts out.
struct ScanRootProgress {
  std::string name = {};                  // name
  std::string path = {};                  // path
  std::string state = {};                 // state
  std::optional<int64_t> processed = {};  // processed
  std::optional<int64_t> total = {};      // total

  // "name|path".
  std::string Identity() const;
  bool operator==(const ScanRootProgress&) const = default;
};

// GET /v1/scan-status. A daemon with no stored status sends phase "unknown",
// zero counts and done true.
struct ScanStatus {
  std::string phase = {};                                   // phase
  int64_t processed = 0;                                    // processed
  int64_t total = 0;                                        // total
  bool done = false;                                        // done
  std::optional<std::string> error = {};                    // error
  std::optional<std::string> current_root = {};             // currentRoot
  std::optional<std::string> batch = {};                    // batch
  std::optional<std::vector<ScanRootProgress>> roots = {};  // roots

  bool operator==(const ScanStatus&) const = default;
};

// One named scan root of the daemon.
struct ScanRootItem {
  std::string name = {};  // name
  std::string path = {};  // path

  // "name|path".
  std::string Identity() const;
  bool operator==(const ScanRootItem&) const = default;
};

// GET /v1/roots. The daemon sends `count` to every caller without a library
// scope, as the companion is.
struct ScanRootsResponse {
  std::vector<ScanRootItem> roots = {};  // roots
  int64_t count = 0;                     // count

  bool operator==(const ScanRootsResponse&) const = default;
};

// GET /v1/face-status.
struct FaceStatus {
  bool available = false;                 // available
  int64_t candidates = 0;                 // candidates
  int64_t analyzed = 0;                   // analyzed
  int64_t pending = 0;                    // pending
  bool running = false;                   // running
  std::optional<std::string> phase = {};  // phase

  bool operator==(const FaceStatus&) const = default;
};

// GET /v1/storage. The upload fields after `upload_active` come only once an
// upload has been recorded.
struct StorageStatus {
  int64_t free_bytes = 0;                            // freeBytes
  int64_t total_bytes = 0;                           // totalBytes
  bool upload_enabled = false;                       // uploadEnabled
  std::optional<int64_t> upload_received = {};       // uploadReceived
  std::optional<bool> upload_active = {};            // uploadActive
  std::optional<std::string> upload_last_path = {};  // uploadLastPath
  std::optional<int64_t> upload_last_bytes = {};     // uploadLastBytes
  std::optional<std::string> upload_last_at = {};    // uploadLastAt: RFC 3339, kept as text

  bool operator==(const StorageStatus&) const = default;
};

// A phone the daemon has seen recently.
struct ConnectedClient {
  std::string id = {};                       // id
  std::string name = {};                     // name
  std::optional<std::string> platform = {};  // platform
  std::string remote_addr = {};              // remoteAddr
  int64_t last_seen_at = 0;                  // lastSeenAt: Unix seconds

  // The id.
  const std::string& Identity() const { return id; }
  bool operator==(const ConnectedClient&) const = default;
};

// GET /v1/clients.
struct ConnectedClientsResponse {
  std::vector<ConnectedClient> clients = {};  // clients: required, never null

  bool operator==(const ConnectedClientsResponse&) const = default;
};

// The body of POST /v1/scan. Which fields are sent is the status client's
// choice.
struct ScanTriggerRequest {
  std::optional<std::map<std::string, std::string>> roots = {};  // roots: name -> directory
  std::optional<std::string> path = {};                          // path
  std::optional<std::vector<std::string>> paths = {};            // paths

  bool operator==(const ScanTriggerRequest&) const = default;
};

// The answer of POST /v1/scan, whatever its HTTP status: "started", "busy",
// "no_roots", "bad_request", "forbidden" or "error" (all but the first with
// an error text).
struct ScanTriggerResponse {
  std::string status = {};                // status
  std::optional<std::string> error = {};  // error

  bool operator==(const ScanTriggerResponse&) const = default;
};

// The body of POST /v1/scan-cancel; sent only with a path.
struct ScanCancelRequest {
  std::optional<std::string> path = {};  // path

  bool operator==(const ScanCancelRequest&) const = default;
};

// Decodes one JSON text (nothing may follow the value) into the record T,
// one of those above. The error says which key failed and why.
template <typename T>
base::Result<T> DecodeRecord(std::string_view json);

template <>
base::Result<DaemonHealth> DecodeRecord<DaemonHealth>(std::string_view json);
template <>
base::Result<ScanRootProgress> DecodeRecord<ScanRootProgress>(std::string_view json);
template <>
base::Result<ScanStatus> DecodeRecord<ScanStatus>(std::string_view json);
template <>
base::Result<ScanRootItem> DecodeRecord<ScanRootItem>(std::string_view json);
template <>
base::Result<ScanRootsResponse> DecodeRecord<ScanRootsResponse>(std::string_view json);
template <>
base::Result<FaceStatus> DecodeRecord<FaceStatus>(std::string_view json);
template <>
base::Result<StorageStatus> DecodeRecord<StorageStatus>(std::string_view json);
template <>
base::Result<ConnectedClient> DecodeRecord<ConnectedClient>(std::string_view json);
template <>
base::Result<ConnectedClientsResponse> DecodeRecord<ConnectedClientsResponse>(
    std::string_view json);
template <>
base::Result<ScanTriggerRequest> DecodeRecord<ScanTriggerRequest>(std::string_view json);
template <>
base::Result<ScanTriggerResponse> DecodeRecord<ScanTriggerResponse>(std::string_view json);
template <>
base::Result<ScanCancelRequest> DecodeRecord<ScanCancelRequest>(std::string_view json);

// Compact JSON of a record, absent fields left out.
std::string EncodeRecord(const DaemonHealth& record);
std::string EncodeRecord(const ScanRootProgress& record);
std::string EncodeRecord(const ScanStatus& record);
std::string EncodeRecord(const ScanRootItem& record);
std::string EncodeRecord(const ScanRootsResponse& record);
std::string EncodeRecord(const FaceStatus& record);
std::string EncodeRecord(const StorageStatus& record);
std::string EncodeRecord(const ConnectedClient& record);
std::string EncodeRecord(const ConnectedClientsResponse& record);
std::string EncodeRecord(const ScanTriggerRequest& record);
std::string EncodeRecord(const ScanTriggerResponse& record);
std::string EncodeRecord(const ScanCancelRequest& record);

}  // namespace korvalin::companion::core
