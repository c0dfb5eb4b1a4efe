#pragma once

// Background work of the server: the one scan slot with its runs (full scans
// root by root, light reconciliation, maintenance, face runs), their
// admission and cancellation, the scan roots that requests add and replace,
// the scan status that phones and the companion follow, idle waits that let
// browsing go first, and the Photos import. Private to serve.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/face/engine.h"
#include "internal/httpx/httpx.h"
#include "internal/manifest/manifest.h"
#include "internal/photosystem/photosystem.h"
#include "internal/pipeline/pipeline.h"
#include "internal/state/records.h"

namespace korvalin::state {
class Store;
}

namespace korvalin::serve {

class ServerImpl;
class Deletions;

namespace fixtures {
class ServerPeer;
}

// Run kinds of the scan slot, compared exactly.
inline constexpr std::string_view kRunFull = "full";
inline constexpr std::string_view kRunVerify = "verify";
inline constexpr std::string_view kRunMaintenance = "maintenance";
inline constexpr std::string_view kRunFaces = "faces";

// Root states of a full run's progress list.
inline constexpr std::string_view kRootPending = "pending";
inline constexpr std::string_view kRootRunning = "running";
inline constexpr std::string_view kRootDone = "done";
inline constexpr std::string_view kRootSkipped = "skipped";
inline constexpr std::string_view kRootCancelled = "cancelled";

// One background run. The slot holds it while installed; its task holds it
// until the task ends. Request handlers touch only its signals and skip set.
class ScanRun {
 public:
  ScanRun(std::string kind, bool bypass_idle, std::vector<std::string> only_names);
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  const std::string& Kind() const { return kind_; }
  // Face analysis does not wait for an idle library.
  bool BypassIdle() const { return bypass_idle_; }
  // A full run over all roots or several named ones: a root of it can be
  // cancelled alone.
  bool BatchAll() const { return batch_all_; }

  // The root names the run is limited to, in request order; empty: all.
  // Only the run's task changes them (once, after a promotion).
  std::vector<std::string> only_names;
  // A full run's hold on the data directory's scan lock; released by its
  // task before the run counts as done.
  std::shared_ptr<const pipeline::ScanLock> scan_lock;

  // Closed once to cancel the whole run.
  base::CancelToken Cancelled() const { return cancel_.Token(); }
  // Closed by the run's task once the slot no longer holds the run.
  base::CancelToken Done() const { return done_.Token(); }

  // Cancels the whole run, the root being scanned included.
  void Stop();
  // A batch run drops the root `name` (and aborts the root being scanned,
  // whichever it is); any other run stops as a whole.
  void SkipRoot(const std::string& name);
  bool ShouldSkip(const std::string& name) const;
  void AbortCurrentRoot();
  // A new signal for the next root: closed when that root is aborted or the
  // whole run is stopped.
  base::CancelToken ResetRootCancel();
  // By the run's task, after the slot was cleared.
  void MarkDone() { done_.Cancel(); }

 private:
  const std::string kind_;
  const bool bypass_idle_;
  const bool batch_all_;
  base::CancelSource cancel_;
  base::CancelSource done_;
  mutable std::mutex mu_;
  std::set<std::string> skip_;  // guarded by mu_
  std::mutex root_mu_;
  std::unique_ptr<base::CancelSource> root_cancel_;  // guarded by root_mu_; child of cancel_
};

// The face part of "faces" and "maintenance" runs, built apart from the
// slot. Without one the server does no face work: no face run is queued,
// a "faces" run ends at once and a "maintenance" run only reconciles.
class FaceRuns {
 public:
  virtual ~FaceRuns() = default;
  // Whether a face run would find work: an available engine and assets
  // waiting for analysis.
  virtual base::Result<bool> Pending() = 0;
  // The face analysis of `run` over `roots`. Unless the run bypasses it,
  // each batch first waits for idleness through the slot's WaitForIdle, so a
  // cancelled run ends at its next batch.
  virtual void Run(const ScanRun& run, const state::RootMap& roots) = 0;
};

// How long phones must leave the content alone before background work goes
// on, how long a reconciliation waits for that at most, and how often a wait
// looks again.
struct IdleSettings {
  std::chrono::nanoseconds quiet_window;
  std::chrono::nanoseconds max_wait;
  std::chrono::nanoseconds poll_interval;
};

// What the background work needs of its server, fixed at start.
struct MaintenanceSettings {
  std::string store_path;  // absolute state.db
  std::string thumbnail_dir;
  std::string device_id;
  int scan_workers = 0;
  std::shared_ptr<const face::Engine> face;
  IdleSettings idle;
};

// Sleeps up to `timeout`; true as soon as `a` or `b` is cancelled.
bool WaitAny(const base::CancelToken& a, const base::CancelToken& b,
             std::chrono::nanoseconds timeout);

// ---- Rules of the slot, free of its state.

// A stored status that counts as finished: phase empty, "done" or
// "failed", or not updated for more than 120 s.
state::ScanStatus SettleScanStatus(state::ScanStatus status,
                                   std::chrono::system_clock::time_point now);

// What a full scan of the named roots `names` meets while a full run goes
// on, by the stored progress of that run.
enum class Repeat { kBusy, kAgain, kAccept };
Repeat NamedScanRepeat(const state::ScanStatus& status, const state::RootMap& roots,
                       const std::vector<std::string>& names);

// The status a full run shows from its admission on.
state::ScanStatus InitialFullScanStatus(const ScanRun& run, const state::RootMap& roots,
                                        int64_t now_unix);

// The run kind a POST /v1/scan asks for, and whether faces skip the idle
// wait.
struct ScanMode {
  std::string_view kind;
  bool bypass_idle = false;
};
ScanMode ScanModeFromRequest(const httpx::Request& r);

// The optional body of POST /v1/scan.
struct ScanTrigger {
  std::map<std::string, std::string> roots;
  std::string path;
  std::vector<std::string> paths;
};
// Reads at most 1 MiB; a blank body is an empty trigger.
base::Result<ScanTrigger> DecodeScanTriggerBody(httpx::Request& r);
// The trimmed `path` of a scan cancellation body (blank: empty); nullopt when
// the body is not a JSON object with at most a text `path`.
std::optional<std::string> DecodeScanCancelPath(std::string_view body);
// The paths a trigger names: `path` alone, or `paths` trimmed without blank
// and repeated entries.
base::Result<std::vector<std::string>> SelectedScanPaths(const ScanTrigger& trigger);

// Pipeline failures of one root that skip it rather than end the run.
bool IsSkippableRootScanError(const base::Error& err);

// The root name a directory gets: its last element, "root" when that says
// nothing.
std::string RootNameForDirectory(std::string_view dir);

// `names` after the anonymous root (directory `anonymous_dir`) was given a
// name in `roots`: that name in its place, names gone from `roots` dropped,
// repeats dropped.
std::vector<std::string> RemapOnlyNamesAfterPromote(const std::vector<std::string>& names,
                                                    const state::RootMap& roots,
                                                    std::string_view anonymous_dir);

// The time left until `deadline` in whole seconds, or the text for none.
std::string WaitBudgetText(std::optional<std::chrono::steady_clock::time_point> deadline,
                           std::chrono::steady_clock::time_point now);

// The root a catalog path lies under: its first segment when that names a
// root, else the anonymous root.
struct FoundRoot {
  std::string name;
  std::string dir;
};
std::optional<FoundRoot> RootFor(const state::RootMap& roots, std::string_view catalog_path);

// `a` then `b`, the first record of each file id kept, sorted by path.
std::vector<state::MissingRecord> MergeMissing(std::vector<state::MissingRecord> a,
                                               const std::vector<state::MissingRecord>& b);

// The background work of one server. Thread-safe; Close before destroying.
class Maintenance {
 public:
  // `closed` is the server's signal that it is closing.
  Maintenance(ServerImpl& server, state::Store& store, Deletions& deletions,
              MaintenanceSettings settings, base::Clock& clock, base::CancelToken closed);
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // ---- The slot.
  // Admits a run of `kind` over `names` (empty: all roots). Nothing when a
  // run was started or the running one absorbed the request; else
  // ErrScanAlreadyRunning, ErrNoScanRoots, an unknown root
  // (ErrScanRootsInvalid) or a store failure.
  base::Result<void> StartScanAsyncNames(std::string_view kind, bool bypass_idle,
                                         std::vector<std::string> names);
  // Installs the face part of "faces" and "maintenance" runs; before
  // serving and before StartMaintenance.
  void SetFaceRuns(std::unique_ptr<FaceRuns> face_runs) { face_runs_ = std::move(face_runs); }
  // Asks for a face run in the background (once, after the server is made).
  void StartMaintenance();
  // Whether a run is installed.
  bool ScanActive() const;
  // Whether the installed run analyses faces: a "faces" or "maintenance" run.
  bool FaceRunActive() const;
  // After the server's closed signal: stops the run and waits until every
  // run's task has ended.
  void Close();

  // ---- Endpoints.
  void HandleScanTrigger(httpx::ResponseWriter& w, httpx::Request& r);  // POST /v1/scan
  void HandleScanCancel(httpx::ResponseWriter& w, httpx::Request& r);   // POST /v1/scan-cancel
  void HandleScanRoots(httpx::ResponseWriter& w, httpx::Request& r);    // GET /v1/roots
  void HandleScanStatus(httpx::ResponseWriter& w, httpx::Request& r);   // GET /v1/scan-status

  // Imports the system Photos library into the catalog, at most 2 hours.
  photosystem::SyncResult RunSystemPhotosSync(
      const base::CancelToken& context, std::function<void(int64_t done, int64_t total)> progress);

  // ---- Idle work.
  // Waits until no content request came for the quiet window (true), or
  // until the run is cancelled, the server closes or `deadline` passes
  // (false).
  bool WaitForIdle(const ScanRun& run,
                   std::optional<std::chrono::steady_clock::time_point> deadline);
  // The light reconciliation: every catalog file looked up on disk, the
  // vanished ones pruned and listed as missing.
  base::Result<void> VerifyMissing(const ScanRun& run);

  // The pipeline configuration of every server run over `roots`.
  pipeline::Config PipelineConfig(const state::RootMap& roots) const;

 private:
  friend class fixtures::ServerPeer;
  using PipelineRunner = std::function<base::Result<manifest::Manifest>(pipeline::Config)>;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // Admission with roots_mu_ already held for a full run.
  base::Result<void> Admit(std::string_view kind, bool bypass_idle, std::vector<std::string> names);
  base::Result<bool> ScanBusyFromStore();
  // Stops the installed run and waits, with `lock` on scan_mu_ released,
  // until its task has left the slot: false when the server closes first or
  // the run does not end within the pre-emption wait.
  bool StopInstalledRun(std::unique_lock<std::mutex>& lock);
  // Under scan_mu_: installs `run` and starts its task.
  void Install(std::shared_ptr<ScanRun> run, state::RootMap roots);
  void RunScan(const std::shared_ptr<ScanRun>& run, const state::RootMap& roots);
  void QueueFacesIfPending(std::string_view kind);
  void RunFaces(const ScanRun& run, const state::RootMap& roots);
  void RunFullScan(ScanRun& run, state::RootMap roots);

  // ---- Roots, each with roots_mu_ held.
  // Stops an installed full run before the roots table changes under it;
  // ErrScanAlreadyRunning when it does not end in time, or when the stored
  // status shows a scan of another process.
  base::Result<void> PreemptFullRun();
  base::Result<void> ApplyScanRoots(const std::map<std::string, std::string>& roots);
  base::Result<std::string> EnsureRootForPath(std::string_view path);
  base::Result<void> PromoteAnonymousRoot(const std::string& dir);
  base::Result<bool> PromoteAnonymousRootIfMixed(const state::RootMap& roots);
  base::Result<std::string> RootNameForPath(std::string_view path);

  ServerImpl& server_;
  state::Store& store_;
  Deletions& deletions_;
  const MaintenanceSettings settings_;
  base::Clock& clock_;
  const base::CancelToken closed_;

  // Request-side changes of the roots table, and admissions of full runs,
  // one at a time: a table never changes while a full run is installed.
  // Taken before scan_mu_.
  std::mutex roots_mu_;
  mutable std::mutex scan_mu_;
  std::shared_ptr<ScanRun> run_;  // guarded by scan_mu_; the installed run
  std::list<Task> tasks_;         // guarded by scan_mu_; run tasks not yet joined

  std::unique_ptr<FaceRuns> face_runs_;  // set before serving; null: no face work
  PipelineRunner run_pipeline_ = pipeline::Run;
  std::chrono::nanoseconds preempt_wait_ = std::chrono::seconds(5);
  std::chrono::nanoseconds photos_sync_limit_ = std::chrono::hours(2);
};

}  // namespace korvalin::serve
