/*
 * Gathers the server's state for administration into plain structs. AdminSnapshot covers the whole
 * server and fills in what it can: a source that cannot be read leaves its fields unset and the
 * rest still goes out. DirectoryFacts answers for a list of directories and wraps its store reads
 * in TRY, returning a Result instead of a partial answer. Both pass a stored scan status through
 * SettleScanStatus with the current time before using it.
 */
#include "internal/serve/admin_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/clock.h"
#include "internal/base/path.h"
#include "internal/serve/delete_jobs.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/uploads.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Result;

constexpr std::string_view kNotADirectory = "这不是一个目录";

AdminPath WithWritability(std::string name, std::string path) {
  // Must run before the return, which moves `path` away.
  const Writability w = PathWritable(path);
  return {.name = std::move(name),
          .path = std::move(path),
          .writable_known = w.known,
          .writable = w.writable};
}

// The entry of `status` for `dir` while it still says something: pending,
// running or skipped in an unfinished scan, cancelled in any. Only the first
// entry of the directory decides.
const state::ScanRootProgress* LiveRoot(const state::ScanStatus& status, const std::string& dir) {
  // `dir` must already be clean, as just the stored path is cleaned for the comparison. The result
  // points into `status` and is valid no longer than that object.
  for (const state::ScanRootProgress& root : status.roots) {
    if (base::CleanPath(root.path) != dir) continue;
    if (root.state == kRootCancelled) return &root;
    const bool live =
        root.state == kRootPending || root.state == kRootRunning || root.state == kRootSkipped;
    return live && !status.done ? &root : nullptr;
  }
  return nullptr;
}

}  // namespace

// Gives three answers: writable, known not to be writable, and unknown. An empty path or a failed
// stat is unknown, not unwritable.
Writability PathWritable(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  if (::access(path.c_str(), W_OK) == 0) return {.known = true, .writable = true};
  // errno still belongs to the access call above, so no other call may come between. These three
  // codes mean a refusal by permissions or a read-only file system; other errors leave the answer
  // open.
  if (errno == EACCES || errno == EPERM || errno == EROFS) return {.known = true};
  return {};
}

AdminFacts ServerImpl::AdminSnapshot() {
  AdminFacts facts{.device_id = device_id_, .version = version_};

  for (std::string& root : AllowedRoots()) facts.allowed.push_back(WithWritability("", root));
  // Sorted by path, so the list does not depend on the order AllowedRoots gives.
  std::sort(facts.allowed.begin(), facts.allowed.end(),
            [](const AdminPath& a, const AdminPath& b) { return a.path < b.path; });

  // A map: already by name.
  if (auto roots = store_->ReadRoots()) {
    for (const auto& [name, dir] : *roots) facts.scan_roots.push_back(WithWritability(name, dir));
  }

  // Two layers are unwrapped: a failed read leaves the scan fields alone, while a successful read
  // with no stored status reports phase "unknown" and done. scan_known is set just for a real
  // status.
  if (auto stored = store_->ScanStatus()) {
    if (*stored) {
      facts.scan = SettleScanStatus(std::move(**stored), clock_.Now());
      facts.scan_known = true;
    } else {
      facts.scan.phase = "unknown";
      facts.scan.done = true;
    }
  }

  facts.inbox_enabled = !inbox_root_.empty();
  facts.inbox_path = inbox_root_;
  facts.inbox_user = inbox_user_;
  if (facts.inbox_enabled) {
    const Writability w = PathWritable(inbox_root_);
    facts.inbox_writable_known = w.known;
    facts.inbox_writable = w.writable;
  }

  // Measures the disk that takes the uploads, or the thumbnails' disk when there is no inbox.
  if (auto space = DiskSpaceOf(facts.inbox_enabled ? inbox_root_ : thumbnail_dir_)) {
    facts.storage_known = true;
    facts.free_bytes = space->free_bytes;
    facts.total_bytes = space->total_bytes;
  }
  const UploadActivity::Facts uploads = backups_->activity().Snapshot(clock_.Now());
  facts.upload_received = uploads.received;
  // Uploads are not shown as active while the inbox is off, whatever the activity record says.
  facts.upload_active = uploads.active && facts.inbox_enabled;

  for (const ClientPeer& peer : clients_.List(clock_.Steady(), kClientWindow)) {
    facts.clients.push_back({.name = peer.name,
                             .platform = peer.platform,
                             .remote_addr = peer.remote_addr,
                             .last_seen_at = base::UnixSeconds(peer.last_seen.wall),
                             .library_id = peer.library_id});
  }

  // The progress fields keep their zero values when it cannot be read.
  if (auto progress = face_status_->Progress()) {
    facts.face_available = progress->available;
    facts.face_model = progress->model;
    facts.face_candidates = progress->candidates;
    facts.face_analyzed = progress->analyzed;
    facts.face_pending = progress->pending;
  }
  // Outside the block above, so the phase and running flag are filled in even when the progress
  // cannot be read.
  facts.face_phase = std::string(FacePhaseName(face_status_->Stage()));
  facts.face_running = maintenance_->FaceRunActive();
  return facts;
}

Result<std::vector<DirFact>> ServerImpl::DirectoryFacts(const std::vector<std::string>& dirs) {
  // Roots and scan status are read once, so all directories are compared with the same lists.
  const state::RootMap roots = TRY(store_->ReadRoots());
  std::optional<state::ScanStatus> status = TRY(store_->ScanStatus());
  if (status) status = SettleScanStatus(std::move(*status), clock_.Now());

  std::vector<DirFact> facts;
  facts.reserve(dirs.size());
  for (const std::string& asked : dirs) {
    // Added before any check, so the answers match `dirs` one for one, in order, with missing
    // directories included. The path is cleaned because roots and scan entries are compared in
    // clean form.
    DirFact& fact = facts.emplace_back(DirFact{.path = base::CleanPath(asked)});
    struct stat st;
    // A failed stat leaves no reason, unlike a path that turns out to be no directory.
    if (::stat(fact.path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      fact.reason = kNotADirectory;
      continue;
    }
    fact.exists = true;
    if (std::optional<state::OrganizeRecord> record = TRY(store_->OrganizeRecord(fact.path))) {
      fact.has_record = true;
      fact.finished_at = record->at;
      fact.record_files = record->files;
    }
    // Roots are keyed by name, so finding one by directory takes a pass over the values; the name
    // found is what the file count is asked by.
    auto root = std::find_if(roots.begin(), roots.end(), [&](const auto& entry) {
      return base::CleanPath(entry.second) == fact.path;
    });
    if (root != roots.end()) fact.known_files = TRY(store_->CountFilesUnderRoot(root->first));
    if (!status) continue;
    if (const state::ScanRootProgress* live = LiveRoot(*status, fact.path)) {
      fact.live_state = live->state;
      fact.processed = live->processed;
      fact.total = live->total;
    }
  }
  return facts;
}

std::vector<AdminDeleteJob> ServerImpl::AdminDeleteJobs() { return delete_jobs_->AdminList(); }

}  // namespace korvalin::serve
