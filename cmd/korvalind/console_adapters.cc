/*
 * Connects the administrator console to the daemon. Console queries enter through DaemonLibrary,
 * go to the LAN server, and come back as console records copied field by field, so the console
 * holds no server types. Refusals to extend the allowed roots are translated into the console's
 * own errors on the way. The Photos sync runs in the other direction: it calls the injected import
 * and pushes progress, then one closing report, to the console page while writing log lines.
 */
#include "cmd/korvalind/console_adapters.h"

#include "internal/base/log.h"

namespace korvalin::cli {
namespace {

// `writable` is copied even when `writable_known` is false, so a reader must check the latter
// before relying on the former. Order is kept.
std::vector<adminui::Path> ConsolePaths(const std::vector<serve::AdminPath>& paths) {
  std::vector<adminui::Path> out;
  out.reserve(paths.size());
  for (const serve::AdminPath& p : paths) {
    out.push_back({.name = p.name,
                   .path = p.path,
                   .writable_known = p.writable_known,
                   .writable = p.writable});
  }
  return out;
}

}  // namespace

// A pure copy that calls nothing on the server. A new fact reaches the console only once it is
// added here, since fields left out of the initializer simply take their defaults.
adminui::Overview ConsoleOverview(const serve::AdminFacts& facts) {
  adminui::Overview overview{
      .device_id = facts.device_id,
      .version = facts.version,
      .allowed = ConsolePaths(facts.allowed),
      .scan_roots = ConsolePaths(facts.scan_roots),
      .scan = {.phase = facts.scan.phase,
               .processed = facts.scan.processed,
               .total = facts.scan.total,
               .done = facts.scan.done,
               .error = facts.scan.error},
      .scan_known = facts.scan_known,
      .inbox_enabled = facts.inbox_enabled,
      .inbox_path = facts.inbox_path,
      .inbox_user = facts.inbox_user,
      .inbox_writable_known = facts.inbox_writable_known,
      .inbox_writable = facts.inbox_writable,
      .storage_known = facts.storage_known,
      .free_bytes = facts.free_bytes,
      .total_bytes = facts.total_bytes,
      .upload_received = facts.upload_received,
      .upload_active = facts.upload_active,
      .face_available = facts.face_available,
      .face_model = facts.face_model,
      .face_candidates = facts.face_candidates,
      .face_analyzed = facts.face_analyzed,
      .face_pending = facts.face_pending,
      .face_running = facts.face_running,
      .face_phase = facts.face_phase,
  };
  overview.clients.reserve(facts.clients.size());
  for (const serve::AdminClient& c : facts.clients) {
    overview.clients.push_back({.name = c.name,
                                .platform = c.platform,
                                .remote_addr = c.remote_addr,
                                .last_seen_at = c.last_seen_at,
                                .library_id = c.library_id});
  }
  return overview;
}

// The job's totals and its progress counters are separate sets of numbers, and neither is derived
// from the other here.
adminui::DeleteJob ConsoleDeleteJob(const serve::AdminDeleteJob& job) {
  return {.id = job.id,
          .status = job.status,
          .owner = job.owner,
          .library_id = job.library_id,
          .created_at = job.created_at,
          .finished_at = job.finished_at,
          .targets = job.targets,
          .deleted = job.deleted,
          .failed = job.failed,
          .progress = adminui::DeleteJobProgress{.targets = job.progress.targets,
                                                 .processed = job.progress.processed,
                                                 .deleted = job.progress.deleted,
                                                 .failed = job.progress.failed}};
}

// Takes one snapshot and converts it, so the whole overview comes from a single server call.
base::Result<adminui::Overview> DaemonLibrary::Overview() {
  return ConsoleOverview(srv_.AdminSnapshot());
}

std::string DaemonLibrary::Bearer() { return srv_.AccessToken(); }

base::Result<std::vector<adminui::DeleteJob>> DaemonLibrary::DeleteJobs() {
  std::vector<adminui::DeleteJob> jobs;
  for (const serve::AdminDeleteJob& job : srv_.AdminDeleteJobs()) {
    jobs.push_back(ConsoleDeleteJob(job));
  }
  return jobs;
}

base::Result<std::vector<adminui::DirOrganize>> DaemonLibrary::DirectoryStatus(
    const std::vector<std::string>& directories) {
  std::vector<adminui::DirOrganize> out;
  // A failed lookup returns its error at once, without a partial list. Otherwise the server
  // supplies only raw facts, and the console's DeriveDirOrganize turns them into the state shown:
  // an existing directory with no record becomes "never", a missing one "unavailable".
  for (const serve::DirFact& f : TRY(srv_.DirectoryFacts(directories))) {
    out.push_back(adminui::DeriveDirOrganize({.path = f.path,
                                              .exists = f.exists,
                                              .reason = f.reason,
                                              .has_record = f.has_record,
                                              .finished_at = f.finished_at,
                                              .record_files = f.record_files,
                                              .known_files = f.known_files,
                                              .live_state = f.live_state,
                                              .processed = f.processed,
                                              .total = f.total}));
  }
  return out;
}

std::vector<std::string> DaemonLibrary::AllowedRoots() { return srv_.AllowedRoots(); }

base::Result<void> DaemonLibrary::ExtendAllowedRoots(const std::vector<std::string>& paths) {
  auto extended = srv_.ExtendAllowedRoots(paths);
  if (extended) return {};
  // Fixed roots are told apart because no other path could succeed there, whereas the remaining
  // refusals collapse into one error and their detail is dropped.
  if (base::Is(extended.error(), serve::ErrAllowRootsFixed)) {
    return std::unexpected(adminui::ErrAllowFrozen);
  }
  return std::unexpected(adminui::ErrBadAllow);
}

base::Result<void> SystemPhotosSyncer::SyncSystemPhotos(const base::CancelToken& context,
                                                        std::string_view) {
  base::LogLine("system photos: sync start");
  int64_t last_logged = 0;  // of this sync
  // Captures the local log counter by reference, so the import must not call this after it has
  // returned.
  auto progress = [&](int64_t done, int64_t total) {
    page_.ReportSystemPhotosProgress(done, total, {}, "syncing");
    // The console gets every report, but the log only the first, the last and those at least 10
    // items after the last one logged. For 25 items reported one by one that is 0, 10, 20 and 25.
    if (done == 0 || done == total || done - last_logged >= 10) {
      base::Logf("system photos: sync progress {}/{}", done, total);
      last_logged = done;
    }
  };
  photosystem::SyncResult result = import_(context, progress);

  // Formatted only when called, after the import has finished; the failure branch logs the error
  // in place of the counts.
  const auto counts = [&] {
    return fmt::format("listed={} upserted={} thumbOK={} thumbErr={} skipped={}", result.listed,
                       result.upserted, result.thumb_ok, result.thumb_err, result.skipped);
  };
  std::string_view phase;
  if (!result.error) {
    base::Logf("system photos: sync done {}", counts());
    // Cancellation arrives as an error too, so it has to be tested before the general failure
    // branch or it would be shown as "failed".
    phase = "done";
  } else if (base::Is(*result.error, photosystem::ErrCanceled)) {
    base::Logf("system photos: sync cancelled {}", counts());
    phase = "cancelled";
  } else {
    base::Logf("system photos: sync error: {}", *result.error);
    phase = "failed";
  }
  // Sent on all three outcomes and before the error return, so the console leaves the "syncing"
  // phase even when the sync fails. Here the counts come from the result: upserted as done, listed
  // as total.
  page_.ReportSystemPhotosProgress(result.upserted, result.listed, result, phase);
  if (result.error) return std::unexpected(*result.error);
  return {};
}

}  // namespace korvalin::cli
