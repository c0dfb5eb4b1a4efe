#pragma once

// What the administrator console shows of the server: one record of facts
// for its overview, what is known of each library folder, and the delete
// jobs. The console copies these into records of its own; the server never
// learns of the console.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/state/records.h"

namespace korvalin::serve {

// A directory with what is known of its writability; `name` is a scan
// root's name and empty for an allowed root.
struct AdminPath {
  std::string name{};
  std::string path{};
  bool writable_known = false;
  bool writable = false;
};

// A phone seen recently, from the client registry.
struct AdminClient {
  std::string name{};
  std::string platform{};
  std::string remote_addr{};
  int64_t last_seen_at = 0;  // Unix seconds
  std::string library_id{};
};

// The facts of the administrator overview. A fact that cannot be read keeps
// its zero value, and its flag (scan_known, inbox_writable_known,
// storage_known) stays false.
struct AdminFacts {
  std::string device_id{};
  std::string version{};
  std::vector<AdminPath> allowed{};     // by path
  std::vector<AdminPath> scan_roots{};  // by name; empty when the roots cannot be read
  // The stored status, settled; phase "unknown" and done when none is stored.
  state::ScanStatus scan{};
  bool scan_known = false;  // a stored status was read
  bool inbox_enabled = false;
  std::string inbox_path{};
  std::string inbox_user{};
  bool inbox_writable_known = false;
  bool inbox_writable = false;
  bool storage_known = false;
  int64_t free_bytes = 0;  // of the inbox's file system, else the thumbnails'
  int64_t total_bytes = 0;
  int64_t upload_received = 0;
  bool upload_active = false;
  std::vector<AdminClient> clients{};  // seen in the last 600 s, newest first
  bool face_available = false;
  std::string face_model{};
  int64_t face_candidates = 0;
  int64_t face_analyzed = 0;
  int64_t face_pending = 0;
  bool face_running = false;  // the run in progress is of kind "faces" or "maintenance"
  std::string face_phase{};   // "waiting", "analyzing", "clustering" or "idle"
};

// What the server knows of one directory a library names.
struct DirFact {
  std::string path{};  // as asked, cleaned
  bool exists = false;
  std::string reason{};  // "这不是一个目录" when the path exists but is no directory
  bool has_record = false;
  int64_t finished_at = 0;  // Unix seconds of the organise record
  int64_t record_files = 0;
  // Catalog files under the scan root whose directory this is; -1 for none.
  int64_t known_files = -1;
  // The directory's root in the current or last scan: "pending", "running"
  // or "skipped" while the scan is unfinished, "cancelled" also after it.
  std::string live_state{};
  int64_t processed = 0;
  int64_t total = 0;
};

struct AdminDeleteJobProgress {
  int64_t targets = 0;
  int64_t processed = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
};

// One delete job as the console lists it.
struct AdminDeleteJob {
  std::string id{};
  std::string status{};
  std::string owner{};
  std::string library_id{};
  int64_t created_at = 0;   // Unix seconds
  int64_t finished_at = 0;  // Unix seconds; 0 while unfinished
  int64_t targets = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
  AdminDeleteJobProgress progress{};
};

// Whether the process may write to `path`, by an access check that creates
// nothing: known and writable; known and not writable (permissions or a
// read-only file system); or unknown (an empty path, or one that cannot be
// examined).
struct Writability {
  bool known = false;
  bool writable = false;
};
Writability PathWritable(const std::string& path);

}  // namespace korvalin::serve
