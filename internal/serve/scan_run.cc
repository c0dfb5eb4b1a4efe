// Full scan runs, root by root with a per-root progress list in the stored
// scan status, and the Photos import.

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "internal/access/access.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/server_internal.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Error;
using base::Result;

// The run's error when not one root could be completed.
constexpr std::string_view kNoUsableRoot = "没有可用的扫描根";
constexpr std::string_view kCancelled = "cancelled";
constexpr int kPhotosExportEdge = 1024;
constexpr int kPhotosThumbEdge = 384;

// The per-root progress of one full run and the status writes it makes.
class RunProgress {
 public:
  // Keeps references to the store and the clock, which must outlive this object.
  RunProgress(state::Store& store, base::Clock& clock, std::string batch,
              std::vector<state::ScanRootProgress> roots)
      : store_(store), clock_(clock), batch_(std::move(batch)), roots_(std::move(roots)) {}

  // Call before the first Write; until then the status would carry a start time of 0.
  void Start() { started_at_ = base::UnixSeconds(clock_.Now()); }
  // Handed out for changes in place. The run holds references to single entries, so the list must
  // not grow or shrink.
  std::vector<state::ScanRootProgress>& roots() { return roots_; }
  const std::string& batch() const { return batch_; }

  // Stores the status; a failed write shows at the next one.
  void Write(bool done, std::string_view phase, std::string_view error,
             std::string_view current_root) {
    // The record is built afresh from the list on each write, so a changed entry shows up with the
    // next Write and needs no other step.
    state::ScanStatus status;
    status.phase = std::string(phase);
    for (const state::ScanRootProgress& root : roots_) {
      status.total += root.total;
      status.processed += root.processed;
    }
    // With no totals known yet, the sum of the processed files would mix roots for nothing, so the
    // current root's own numbers are shown. If two roots have processed 3 and 2 files with totals
    // of 0, the status says 3 of 0 while the first is current, and 0 of 0 when none is named. The
    // anonymous root has an empty name and therefore also gives 0 of 0.
    if (status.total < 1) {
      status.processed = 0;
      status.total = 0;
      for (const state::ScanRootProgress& root : roots_) {
        if (!current_root.empty() && root.name == current_root) {
          status.processed = root.processed;
          status.total = root.total;
          break;
        }
      }
    }
    status.started_at = started_at_;
    status.updated_at = base::UnixSeconds(clock_.Now());
    status.done = done;
    status.error = std::string(error);
    status.current_root = std::string(current_root);
    status.batch = batch_;
    status.roots = roots_;
    // A progress record that fails to save is replaced by the next one; the
    // run's outcome is reported on its own.
    (void)store_.SetScanStatus(status);
  }

  // The stopped run's remaining roots from `from` on: those not handled yet
  // become cancelled, or all of them with `all`.
  void CancelFrom(size_t from, bool all) {
    // Entries before the starting index keep their result. Without the flag, so do later ones that
    // are already done or skipped.
    for (size_t i = from; i < roots_.size(); ++i) {
      std::string& state = roots_[i].state;
      if (all || state == kRootPending || state == kRootRunning) state = kRootCancelled;
    }
  }

 private:
  state::Store& store_;
  base::Clock& clock_;
  const std::string batch_;
  std::vector<state::ScanRootProgress> roots_;
  int64_t started_at_ = 0;
};

}  // namespace

// Decides whether a failed root is passed over or ends the whole run.
bool IsSkippableRootScanError(const Error& err) {
  if (base::Is(err, access::ErrRootMissing) || base::Is(err, access::ErrAllowedRootMissing) ||
      base::Is(err, access::ErrNotDirectory)) {
    return true;
  }
  // These two cases are recognised by their message alone. Rewording the messages where they are
  // raised would turn a skipped root into a failed run.
  const std::string& text = err.Message();
  return text.find("全部扫描根都不可用") != std::string::npos ||
         text.find("OnlyRoots 与可用根无交集") != std::string::npos;
}

// Fills in what is the same for each root; the run then adds the single root, its cancel token and
// the progress list.
pipeline::Config Maintenance::PipelineConfig(const state::RootMap& roots) const {
  pipeline::Config config;
  config.roots = roots;
  config.allowed_roots = server_.AllowedRoots();
  config.out_dir = base::PathDir(settings_.store_path);
  config.state_path = settings_.store_path;
  config.device_id = settings_.device_id;
  config.workers = settings_.scan_workers;
  config.face = settings_.face;
  return config;
}

// Scans the chosen roots one after another and records an outcome for each. The table is taken by
// value because a promotion may replace it. A root that is unavailable or cancelled by itself lets
// the run go on, while another failure or a cancelled run ends it at once.
void Maintenance::RunFullScan(ScanRun& run, state::RootMap roots) {
  // A table that holds the anonymous root beside named ones (left by the
  // command line) names it first, so every root's paths have a prefix.
  auto anonymous = roots.find("");
  // Copied now, because replacing the table below invalidates the iterator, and the old directory
  // is needed to find the root's new name.
  const std::string anonymous_dir = anonymous != roots.end() ? anonymous->second : "";
  // A failed promotion is logged and the run goes on with the table it was given.
  auto promoted = PromoteAnonymousRootIfMixed(roots);
  if (!promoted) {
    base::Logf("serve: 晋升空名根失败: {}", promoted.error());
  } else if (*promoted) {
    auto reread = store_.ReadRoots();
    if (!reread) {
      base::Logf("serve: 重读根表失败: {}", reread.error());
    } else {
      if (!run.only_names.empty()) {
        run.only_names = RemapOnlyNamesAfterPromote(run.only_names, *reread, anonymous_dir);
      }
      roots = std::move(*reread);
    }
  }

  // Chosen names are scanned in the order they were asked for. No names means the whole table, in
  // name order.
  std::vector<std::string> order = run.only_names;
  if (order.empty()) {
    for (const auto& [name, dir] : roots) order.push_back(name);
  }
  std::vector<state::ScanRootProgress> list;
  for (const std::string& name : order) {
    // A name that the table lacks gets an empty path, which stat refuses below, so it ends as
    // skipped.
    auto dir = roots.find(name);
    list.push_back({.name = name,
                    .path = dir != roots.end() ? dir->second : "",
                    .state = std::string(kRootPending)});
  }
  RunProgress progress(store_, clock_, run.BatchAll() ? "all" : "one", std::move(list));
  progress.Start();
  progress.Write(false, "walking", "", "");

  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& name = order[i];
    // Refers into the progress list, so setting the state here is enough for the next Write to
    // store it.
    state::ScanRootProgress& entry = progress.roots()[i];
    if (run.Cancelled().IsCancelled()) {
      progress.CancelFrom(i, /*all=*/false);
      progress.Write(true, "done", kCancelled, "");
      return;
    }
    if (run.ShouldSkip(name)) {
      entry.state = kRootCancelled;
      progress.Write(false, "walking", "", name);
      continue;
    }
    struct stat st;
    // Asks just whether the path exists. One that is not a directory gets past this and is caught
    // by its error from the pipeline.
    if (::stat(entry.path.c_str(), &st) != 0) {
      base::Logf("serve: 扫描根 {} 不可用，已跳过: {}", base::Quote(name),
                 Error::Os("stat", entry.path, errno));
      entry.state = kRootSkipped;
      progress.Write(false, "walking", "", name);
      continue;
    }
    entry.state = kRootRunning;
    const base::CancelToken root_cancel = run.ResetRootCancel();
    progress.Write(false, "walking", "", name);

    pipeline::Config config = PipelineConfig(roots);
    config.skip_faces = true;
    config.only_roots = {name};
    config.cancel = root_cancel;
    // One finished root is not the end of the run: the done status is written here after the last
    // one.
    config.suppress_done = true;
    config.status_batch = progress.batch();
    config.status_current_root = name;
    // A copy of the list, taken after this root was set to running, so that the pipeline is given
    // the right state.
    config.status_roots = progress.roots();
    config.scan_lock = run.scan_lock;
    config.return_assets = false;  // only whether it succeeded is used
    auto scanned = run_pipeline_(std::move(config));

    // A cancellation is an error too, but is handled apart further down. For other errors the root
    // counts as skipped, and the roots after a failure that ends the run stay pending.
    if (!scanned && !base::Is(scanned.error(), pipeline::ErrScanCancelled)) {
      entry.state = kRootSkipped;
      if (IsSkippableRootScanError(scanned.error())) {
        base::Logf("serve: 扫描根 {} 不可用，已跳过: {}", base::Quote(name), scanned.error());
        progress.Write(false, "walking", "", name);
        continue;
      }
      base::Logf("serve: 扫描根 {} 失败: {}", base::Quote(name), scanned.error());
      progress.Write(true, "failed", scanned.error().Message(), name);
      return;
    }
    if (!scanned) {
      // The pipeline's error does not tell what was cancelled, so the run's own token does: if it
      // is set the whole run ends, otherwise just this root was stopped and the next one follows.
      if (run.Cancelled().IsCancelled()) {
        progress.CancelFrom(i, /*all=*/true);
        progress.Write(true, "done", kCancelled, name);
        return;
      }
      entry.state = kRootCancelled;
      progress.Write(false, "walking", "", name);
      continue;
    }
    entry.state = kRootDone;
    // Takes the counts from the status in the store, which must happen before the next Write
    // replaces it. If the read fails, the entry keeps the counts it had.
    if (auto stored = store_.ScanStatus(); stored && *stored) {
      entry.processed = (*stored)->processed;
      entry.total = (*stored)->total;
    }
    // The larger count is used, so a root with 7 files processed and a total of 0 is recorded with
    // 7. A failure here is logged and the root stays done.
    if (auto marked = store_.MarkOrganized(entry.path, std::max(entry.total, entry.processed),
                                           base::UnixSeconds(clock_.Now()));
        !marked) {
      base::Logf("serve: 记录目录整理完成失败: {}", marked.error());
    }
  }

  // One completed root makes the run a success, even if others were skipped. An empty list has
  // none and fails.
  const bool any_done =
      std::any_of(progress.roots().begin(), progress.roots().end(),
                  [](const state::ScanRootProgress& root) { return root.state == kRootDone; });
  if (any_done) {
    progress.Write(true, "done", "", "");
  } else {
    progress.Write(true, "failed", kNoUsableRoot, "");
  }
}

// Runs the Photos import in the calling thread while a second thread enforces the time limit.
photosystem::SyncResult Maintenance::RunSystemPhotosSync(
    const base::CancelToken& context, std::function<void(int64_t done, int64_t total)> progress) {
  const std::string tool = photosystem::FindHelper("");
  if (tool.empty()) {
    return {.error = Error::New("korvalind-photoskit not found (bundle next to korvalind or set "
                                "KORVALIN_PHOTOSKIT_HELPER)")};
  }
  // Built on the caller's token, so the import watches a single token for both the caller's
  // cancellation and the limit.
  base::CancelSource limited(context);
  // Set by the limit's thread. It changes the error of an import that failed; one that still
  // succeeded keeps its result.
  std::atomic<bool> expired = false;
  std::thread limit([&] {
    if (!limited.Token().WaitFor(photos_sync_limit_)) {
      expired = true;
      limited.Cancel();
    }
  });
  photosystem::SyncResult result =
      photosystem::Sync(limited.Token(), {.store = &store_,
                                          .helper = {.bin = tool},
                                          .thumb_dir = settings_.thumbnail_dir,
                                          .export_max_edge = kPhotosExportEdge,
                                          .thumb_max_edge = kPhotosThumbEdge,
                                          .progress = std::move(progress),
                                          .stills_only = true});
  limited.Cancel();  // ends the limit's wait
  // The thread uses local variables by reference, so it must end before they do, and before
  // expired is read. Without the cancel above, this join could wait for the rest of the limit.
  limit.join();
  // What the limit ended fails as the limit, not as a cancellation.
  if (expired && result.error) result.error = ErrPhotosSyncDeadline;
  return result;
}

}  // namespace korvalin::serve
