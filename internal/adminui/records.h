#pragma once

// The records of the administrator API's overview and delete-job answers, as
// the page and the companion decode them, and the daemon's facts behind them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace korvalin::adminui {

// A directory with what is known of its writability. JSON: "name" (omitted
// when empty), "path", "writableKnown", "writable".
struct Path {
  std::string name{};
  std::string path{};
  bool writable_known = false;
  bool writable = false;
};

// The console's own view of the scan progress. JSON: "phase", "processed",
// "total", "done", "error" (omitted when empty).
struct ScanStatus {
  std::string phase{};
  int64_t processed = 0;
  int64_t total = 0;
  bool done = false;
  std::string error{};
};

// A phone seen recently. JSON: "name", "platform", "remoteAddr" (both omitted
// when empty), "lastSeenAt" (Unix seconds), "libraryId" (omitted when empty).
struct Client {
  std::string name{};
  std::string platform{};
  std::string remote_addr{};
  int64_t last_seen_at = 0;
  std::string library_id{};
};

// The overview of the daemon. The console fills phone_listen, admin_listen,
// tls and cloud_binding itself; everything else comes from the daemon. JSON
// keys in field order; the texts marked omitted and the two byte counts are
// left out when empty or zero.
struct Overview {
  std::string device_id{};
  std::string version{};
  std::string phone_listen{};
  std::string admin_listen{};
  bool tls = false;
  std::string cloud_binding{};
  std::vector<Path> allowed{};
  std::vector<Path> scan_roots{};
  adminui::ScanStatus scan{};
  bool scan_known = false;
  bool inbox_enabled = false;
  std::string inbox_path{};  // omitted
  std::string inbox_user{};  // omitted
  bool inbox_writable_known = false;
  bool inbox_writable = false;
  bool storage_known = false;
  int64_t free_bytes = 0;   // omitted
  int64_t total_bytes = 0;  // omitted
  int64_t upload_received = 0;
  bool upload_active = false;
  std::vector<Client> clients{};
  bool face_available = false;
  std::string face_model{};  // omitted
  int64_t face_candidates = 0;
  int64_t face_analyzed = 0;
  int64_t face_pending = 0;
  bool face_running = false;
  std::string face_phase{};  // omitted
};

// JSON: "targets", "processed", "deleted", "failed".
struct DeleteJobProgress {
  int64_t targets = 0;
  int64_t processed = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
};

// One queued or finished delete job. JSON: "id", "status", "owner" (omitted
// when empty), "libraryID" (omitted when empty), "createdAt", "finishedAt"
// (omitted when 0), "targets", "deleted", "failed", "progress" (omitted when
// absent).
struct DeleteJob {
  std::string id{};
  std::string status{};
  std::string owner{};
  std::string library_id{};
  int64_t created_at = 0;
  int64_t finished_at = 0;
  int64_t targets = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
  std::optional<DeleteJobProgress> progress{};
};

// One folder of a library. JSON: "name" (omitted when empty), "path".
struct LibraryDir {
  std::string name{};  // optional display name, 1 to 40 code points
  std::string path{};  // absolute and lexically clean
  friend bool operator==(const LibraryDir&, const LibraryDir&) = default;
};

// One library: a named set of folders that one paired phone may see, with
// its phone backup settings and Photos flag. Stored in libraries.json and
// sent by the API; JSON keys "id", "name", "directories" (never null),
// "backupEnabled", "backupInbox", "backupUser", "systemPhotosEnabled",
// "boundAccountId", "boundAccountName" (the last five omitted when empty).
struct LibraryUser {
  std::string id{};  // "lib_" + 16 lower-case hex digits; never changes
  std::string name{};
  std::vector<LibraryDir> directories{};
  bool backup_enabled = false;
  std::string backup_inbox{};
  std::string backup_user{};
  bool system_photos_enabled = false;
  // The phone account bound by pairing; empty while the library is free.
  std::string bound_account_id{};
  std::string bound_account_name{};
  friend bool operator==(const LibraryUser&, const LibraryUser&) = default;
};

// What the daemon knows of one library folder, as the LAN server reports it.
struct DirFact {
  std::string path{};
  bool exists = false;
  std::string reason{};
  bool has_record = false;  // an organise record exists
  int64_t finished_at = 0;  // Unix seconds of that record
  int64_t record_files = 0;
  int64_t known_files = 0;   // catalog files under the folder's scan root; -1 for no root
  std::string live_state{};  // "pending", "running", "skipped", "cancelled" or empty
  int64_t processed = 0;
  int64_t total = 0;
};

// The organise state shown beside a folder. JSON: "path", "state" ("done",
// "running", "interrupted", "unavailable" or "never"), then "finishedAt",
// "timeUnknown", "files", "processed", "total", "reason", each omitted when
// empty, false or zero.
struct DirOrganize {
  std::string path{};
  std::string state{};
  int64_t finished_at = 0;
  bool time_unknown = false;
  int64_t files = 0;
  int64_t processed = 0;
  int64_t total = 0;
  std::string reason{};
  friend bool operator==(const DirOrganize&, const DirOrganize&) = default;
};

// The organise state of a folder from the daemon's facts about it.
DirOrganize DeriveDirOrganize(const DirFact& fact);

// A library as the API sends it and as libraries.json keeps it.
void WriteLibraryUser(base::JSONWriter& json, const LibraryUser& library);
void WriteLibraryDirs(base::JSONWriter& json, std::string_view key,
                      const std::vector<LibraryDir>& dirs);
// One element of the library list: the library's keys and "organize"
// (omitted when empty).
void WriteLibraryListItem(base::JSONWriter& json, const LibraryUser& library,
                          const std::vector<DirOrganize>& organize);

// The answer of GET /admin/api/overview: the overview and, when not empty,
// "bearer" after its keys.
std::string OverviewJSON(const Overview& overview, std::string_view bearer);

// {"jobs":[...]}.
std::string DeleteJobsJSON(const std::vector<DeleteJob>& jobs);

}  // namespace korvalin::adminui
