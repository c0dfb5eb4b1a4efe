// The scan slot: admission of background runs, their tasks, and the two
// endpoints that start and cancel them.

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/verify.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Error;
using base::Result;

// Decides whether a requested run may start, runs it on a thread of its own and lets requests stop
// it. HandleScanTrigger turns a request into a mode and root names, changing the roots table if
// asked, and Admit then starts the run, lets the current one absorb it, replaces that one or
// refuses. Install puts the run into run_ and starts RunScan, which empties the slot at the end
// and may queue a face run. scan_mu_ guards run_ and tasks_; roots_mu_ keeps a full run's table
// steady up to admission and is taken before scan_mu_.
constexpr size_t kScanBodyLimit = size_t{1} << 20;
// An unfinished status counts as abandoned once its last update is more than this old.
constexpr auto kStaleStatus = std::chrono::seconds(120);
constexpr std::string_view kMethodNotAllowed = "方法不允许";
constexpr std::string_view kNoRootsHint =
    "no scan roots configured; POST /v1/scan with roots/path or run korvalind scan --root first";

// {"error": ..., "status": ...}: keys in byte order, as every answer of the
// scan endpoints.
void WriteStatus(httpx::ResponseWriter& w, int code, std::string_view status,
                 std::string_view error) {
  base::JSONWriter json;
  json.BeginObject().Field("error", error).Field("status", status).EndObject();
  WriteJSONStatus(w, code, json);
}

void WriteStatusOnly(httpx::ResponseWriter& w, int code, std::string_view status) {
  base::JSONWriter json;
  json.BeginObject().Field("status", status).EndObject();
  WriteJSONStatus(w, code, json);
}

void RefuseMethod(httpx::ResponseWriter& w) {
  w.Headers().Set("Allow", "POST");
  httpx::WriteError(w, kMethodNotAllowed, 405);
}

// Roots operations' failures: outside the allowed roots 403, a refused name
// or directory 400, anything else 500.
void WriteScanRootsError(httpx::ResponseWriter& w, const Error& err) {
  if (base::Is(err, ErrScanRootsNotAllowed)) {
    WriteStatus(w, 403, "forbidden", err.Message());
  } else if (base::Is(err, ErrScanRootsInvalid)) {
    WriteStatus(w, 400, "bad_request", err.Message());
  } else {
    WriteStatus(w, 500, "error", err.Message());
  }
}

// Admit reports one and the same error for an occupied slot, a scan lock held elsewhere and a
// closing server, so all of them reach the client as this 409.
void WriteBusy(httpx::ResponseWriter& w) {
  WriteStatus(w, 409, "busy", ErrScanAlreadyRunning.Message());
}

}  // namespace

// Returns true when either token is cancelled in time and false on timeout. It does not tell which
// one fired, so a caller that cares must ask the tokens again.
bool WaitAny(const base::CancelToken& a, const base::CancelToken& b,
             std::chrono::nanoseconds timeout) {
  base::CancelSource either(a);
  const uint64_t id = b.OnCancel([&either] { either.Cancel(); });
  const bool woken = either.Token().WaitFor(timeout);
  // The callback refers to a local source, so it has to come off b before this function returns.
  b.RemoveCallback(id);
  return woken;
}

// ---- ScanRun

ScanRun::ScanRun(std::string kind, bool bypass_idle, std::vector<std::string> names)
    : only_names(std::move(names)),
      kind_(std::move(kind)),
      bypass_idle_(bypass_idle),
      batch_all_(kind_ == kRunFull && only_names.size() != 1) {}

// The run's signal goes first, so a task that notices its root was aborted here already finds the
// whole run cancelled and does not go on to the next root.
void ScanRun::Stop() {
  cancel_.Cancel();
  AbortCurrentRoot();
}

void ScanRun::SkipRoot(const std::string& name) {
  // A batch is a full run with no names, meaning all roots, or with two or more. For a full run of
  // one root, and for face, verify and maintenance runs, naming a root stops the run altogether.
  if (!batch_all_) {
    Stop();
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the abort, so that the name is already in the set when the current root ends
    // and the run looks at the next one. The abort hits whatever root is being scanned, even if
    // another was named.
    skip_.insert(name);
  }
  AbortCurrentRoot();
}

bool ScanRun::ShouldSkip(const std::string& name) const {
  std::lock_guard lock(mu_);
  return skip_.contains(name);
}

// Between construction and the first ResetRootCancel there is no root signal, and the call does
// nothing.
void ScanRun::AbortCurrentRoot() {
  std::lock_guard lock(root_mu_);
  if (root_cancel_) root_cancel_->Cancel();
}

// Gives the next root a fresh signal, so an abort meant for the previous root does not carry over.
// A request to skip a root survives the change in skip_, and a stop of the run survives through
// the parent token.
base::CancelToken ScanRun::ResetRootCancel() {
  std::lock_guard lock(root_mu_);
  // A child of the run's own signal: stopping the run aborts the root too,
  // with nothing left running once the run is gone.
  root_cancel_ = std::make_unique<base::CancelSource>(cancel_.Token());
  return root_cancel_->Token();
}

// ---- Rules

state::ScanStatus SettleScanStatus(state::ScanStatus status,
                                   std::chrono::system_clock::time_point now) {
  if (status.done) return status;
  // A status without a phase, or with a final one, is finished even if its done flag was not
  // written.
  if (status.phase.empty() || status.phase == "done" || status.phase == "failed") {
    status.done = true;
  } else if (status.updated_at > 0 &&
             base::UnixSeconds(now) - status.updated_at > kStaleStatus.count()) {
    // With the last update at 1000, the status is still live at 1120 and settled at 1121. A status
    // whose update time is zero or less is not judged by age and stays live.
    status.done = true;
  }
  return status;
}

// Weighs a request against the progress of the run in the slot. With a done and b skipped, asking
// for a gives kAccept, asking for a and b gives kAgain, and any name still pending or running
// gives kBusy. No names at all is kAccept, so callers must deal with a full run over all roots
// beforehand.
Repeat NamedScanRepeat(const state::ScanStatus& status, const state::RootMap& roots,
                       const std::vector<std::string>& names) {
  if (names.empty()) return Repeat::kAccept;
  bool again = false;
  for (const std::string& name : names) {
    auto dir = roots.find(name);
    const std::string clean = dir != roots.end() ? base::CleanPath(dir->second) : "";
    // Stays empty if the status does not list the root. That is not the done state, so such a root
    // counts as one to scan again.
    std::string_view state;
    for (const state::ScanRootProgress& root : status.roots) {
      if (root.name == name || base::CleanPath(root.path) == clean) {
        state = root.state;
        break;
      }
    }
    // Returns at once, so an unfinished root outweighs an earlier name that would need another
    // scan.
    if (state == kRootPending || state == kRootRunning) return Repeat::kBusy;
    if (state != kRootDone) again = true;
  }
  return again ? Repeat::kAgain : Repeat::kAccept;
}

state::ScanStatus InitialFullScanStatus(const ScanRun& run, const state::RootMap& roots,
                                        int64_t now_unix) {
  state::ScanStatus status;
  status.phase = "walking";
  status.started_at = now_unix;
  // Staleness is counted from here until the run writes its first progress.
  status.updated_at = now_unix;
  status.batch = run.BatchAll() ? "all" : "one";
  // Names that were asked for keep the order of the request; just the full table is listed in
  // sorted order.
  std::vector<std::string> order = run.only_names;
  if (order.empty()) {
    for (const auto& [name, dir] : roots) order.push_back(name);  // a map: byte order
  }
  for (const std::string& name : order) {
    auto dir = roots.find(name);
    status.roots.push_back({.name = name,
                            .path = dir != roots.end() ? dir->second : "",
                            .state = std::string(kRootPending)});
  }
  return status;
}

// An absent or unknown mode means a full scan. Of the four, faces alone sets bypass_idle, which
// lets it replace a running face, verify or maintenance run instead of being absorbed.
ScanMode ScanModeFromRequest(const httpx::Request& r) {
  const std::string_view mode = r.Query().Get("mode");
  if (mode == kRunFaces) return {kRunFaces, true};
  if (mode == kRunVerify) return {kRunVerify, false};
  if (mode == kRunMaintenance) return {kRunMaintenance, false};
  return {kRunFull, false};
}

Result<ScanTrigger> DecodeScanTriggerBody(httpx::Request& r) {
  ScanTrigger trigger;
  auto body = ReadBodyPrefix(r, kScanBodyLimit);
  if (!body) return std::unexpected(Error::Wrap(body.error(), "read body"));
  // A blank body is a valid request: the empty trigger leads to a run without names, which covers
  // every root.
  if (base::TrimSpace(*body).empty()) return trigger;
  auto parsed = base::ParseJSON(*body);
  if (!parsed) return std::unexpected(Error::Wrap(parsed.error(), "invalid JSON"));
  const base::JSONField fields[] = {
      {"roots", base::JSONField::Reader([&](const base::JSON& v, base::JSONTarget t) {
         return base::ReadJSON(v, trigger.roots, t);
       }),
       "map[string]string"},
      {"path", &trigger.path},
      {"paths", base::JSONField::Reader([&](const base::JSON& v, base::JSONTarget t) {
         return base::ReadJSON(v, trigger.paths, t);
       }),
       "[]string"},
  };
  // A field of the wrong type is reported under the same "invalid JSON" prefix as text that does
  // not parse.
  if (auto read = base::ReadJSONObject(*parsed, fields, {"serve.scanTriggerBody"}); !read) {
    return std::unexpected(Error::Wrap(read.error(), "invalid JSON"));
  }
  return trigger;
}

// Nothing at all means the body was not valid, while an empty path means the request names no root
// and concerns the whole run.
std::optional<std::string> DecodeScanCancelPath(std::string_view body) {
  std::string path;
  if (base::TrimSpace(body).empty()) return path;
  auto parsed = base::ParseJSON(body);
  const base::JSONField fields[] = {{"path", &path}};
  if (!parsed || !base::ReadJSONObject(*parsed, fields, {"serve.scanCancelBody"})) {
    return std::nullopt;
  }
  return std::string(base::TrimSpace(path));
}

Result<std::vector<std::string>> SelectedScanPaths(const ScanTrigger& trigger) {
  const std::string path(base::TrimSpace(trigger.path));
  std::vector<std::string> paths;
  for (const std::string& entry : trigger.paths) {
    std::string trimmed(base::TrimSpace(entry));
    // Duplicates are compared as trimmed text: "/p/a" and "/p/a " become one entry, but "/p/a" and
    // "/p/a/" both stay. The first occurrence keeps its place.
    if (trimmed.empty() || std::find(paths.begin(), paths.end(), trimmed) != paths.end()) continue;
    paths.push_back(std::move(trimmed));
  }
  // Checked after trimming, so a path of blanks or a list of blank entries does not clash with the
  // other field.
  if (!path.empty() && !paths.empty()) return base::Fail("path and paths are mutually exclusive");
  if (!path.empty()) return std::vector<std::string>{path};
  return paths;
}

// ---- Maintenance: the slot

Maintenance::Maintenance(ServerImpl& server, state::Store& store, Deletions& deletions,
                         MaintenanceSettings settings, base::Clock& clock, base::CancelToken closed)
    : server_(server),
      store_(store),
      deletions_(deletions),
      settings_(std::move(settings)),
      clock_(clock),
      closed_(std::move(closed)) {}

// The tasks use this object, and destroying a thread that was not joined would end the process.
Maintenance::~Maintenance() { Close(); }

bool Maintenance::ScanActive() const {
  std::lock_guard lock(scan_mu_);
  return run_ != nullptr;
}

// A maintenance run counts from its start, even while it is still reconciling, because its face
// work follows in the same run.
bool Maintenance::FaceRunActive() const {
  std::lock_guard lock(scan_mu_);
  return run_ != nullptr && (run_->Kind() == kRunFaces || run_->Kind() == kRunMaintenance);
}

// Stops the run in the slot and waits for every task. It cannot cancel closed_ itself: the owner
// has to do so beforehand, or a run admitted after the stop would be waited for until its natural
// end. A second call finds no tasks and returns.
void Maintenance::Close() {
  {
    std::lock_guard lock(scan_mu_);
    if (run_) run_->Stop();
  }
  // A task on its way out may admit a follow-up run before it sees the
  // server closing; its task joins the list and is waited for as well.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(scan_mu_);
      // Taken out of the list so that the joins happen without scan_mu_. An ending task needs that
      // mutex to empty the slot, and joining under it would deadlock.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& task : tasks) task.thread.join();
  }
}

Result<void> Maintenance::StartScanAsyncNames(std::string_view kind, bool bypass_idle,
                                              std::vector<std::string> names) {
  // Full runs alone need the table held still. HandleScanTrigger already holds roots_mu_ and
  // therefore calls Admit directly; going through here would lock it twice.
  std::unique_lock roots_lock(roots_mu_, std::defer_lock);
  if (kind == kRunFull) roots_lock.lock();
  return Admit(kind, bypass_idle, std::move(names));
}

// Reads whether the saved status shows a scan still going on, with an abandoned one settled first
// so that it cannot block new runs for good. No status at all is not busy.
Result<bool> Maintenance::ScanBusyFromStore() {
  std::optional<state::ScanStatus> status = TRY(store_.ScanStatus());
  if (!status) return false;
  return !SettleScanStatus(std::move(*status), clock_.Now()).done;
}

// Success means that the request is taken care of, either by a new run or by the one already in
// the slot. For a full run the caller must hold roots_mu_.
Result<void> Maintenance::Admit(std::string_view kind, bool bypass_idle,
                                std::vector<std::string> names) {
  state::RootMap roots = TRY_WRAP(store_.ReadRoots(), "read roots");
  if (roots.empty()) return std::unexpected(ErrNoScanRoots);
  // Names are checked before the slot is touched, so a request with an unknown root cannot stop a
  // running scan.
  for (const std::string& name : names) {
    if (!roots.contains(name)) {
      return std::unexpected(Error::WithCause(
          fmt::format("{}: root {} not in library", ErrScanRootsInvalid, base::Quote(name)),
          ErrScanRootsInvalid));
    }
  }

  std::unique_lock lock(scan_mu_);
  if (closed_.IsCancelled()) return std::unexpected(ErrScanAlreadyRunning);
  if (run_) {
    const std::string& running = run_->Kind();
    bool preempt = false;
    // Two face runs are left to the branches below: there bypass_idle decides whether the new one
    // replaces the old or is absorbed.
    if (kind == running && kind != kRunFaces) {
      // A full run over all roots is never absorbed: the running one may
      // cover only some of them.
      if (kind == kRunFull && names.empty()) return std::unexpected(ErrScanAlreadyRunning);
      // Without a saved status the empty one is used, which lists no roots, so named roots count
      // as needing a scan. A verify or maintenance request without names is simply accepted as
      // covered.
      std::optional<state::ScanStatus> status = TRY(store_.ScanStatus());
      switch (NamedScanRepeat(status.value_or(state::ScanStatus{}), roots, names)) {
        case Repeat::kBusy:
          return std::unexpected(ErrScanAlreadyRunning);
        case Repeat::kAccept:
          return {};
        case Repeat::kAgain:
          preempt = true;
          break;
      }
    } else if (running == kRunFull) {
      return std::unexpected(ErrScanAlreadyRunning);
    } else if (kind == kRunFull || (kind == kRunFaces && bypass_idle)) {
      // A full run displaces anything that is not a full run, and a face run asked for through the
      // endpoint does the same. The face runs queued by the server itself do not set bypass_idle
      // and are absorbed instead.
      preempt = true;
    } else if (kind == kRunVerify || kind == kRunMaintenance || kind == kRunFaces) {
      return {};  // the running reconciliation or face run absorbs it
    } else {
      return std::unexpected(ErrScanAlreadyRunning);
    }
    if (preempt) {
      // Returns with the mutex released whether it succeeds or not, so the success path has to
      // lock again.
      if (!StopInstalledRun(lock)) return std::unexpected(ErrScanAlreadyRunning);
      lock.lock();
      // While the mutex was free, another caller may have taken the slot or the server may have
      // begun to close.
      if (closed_.IsCancelled() || run_) return std::unexpected(ErrScanAlreadyRunning);
    }
  }

  // The slot is empty by now, so an unfinished status in the store comes from a scan outside it or
  // from a run that did not record its end.
  if (TRY(ScanBusyFromStore())) return std::unexpected(ErrScanAlreadyRunning);
  auto run = std::make_shared<ScanRun>(std::string(kind), bypass_idle, std::move(names));
  if (kind == kRunFull) {
    // Held from here to the run's end, across every root, so that a scan of
    // the command line cannot slip in between two of them.
    auto held = pipeline::ScanLock::Acquire(settings_.store_path);
    // A lock held by another scan is an ordinary busy answer; any other failure to take it is
    // passed on as an error.
    if (!held) {
      if (base::Is(held.error(), pipeline::ErrScanRunning)) {
        return std::unexpected(ErrScanAlreadyRunning);
      }
      return std::unexpected(held.error());
    }
    run->scan_lock = std::make_shared<const pipeline::ScanLock>(std::move(*held));
    // Shown at once, before the task runs; a failed write shows later.
    (void)store_.SetScanStatus(InitialFullScanStatus(*run, roots, base::UnixSeconds(clock_.Now())));
  }
  // scan_mu_ has been held since the last look at run_, so two requests cannot both find the slot
  // empty.
  Install(std::move(run), std::move(roots));
  return {};
}

// Expects the mutex locked and a run in the slot, and returns with the mutex released. False means
// that the server is closing or the old run did not end within preempt_wait_; the old run has been
// told to stop in either case.
bool Maintenance::StopInstalledRun(std::unique_lock<std::mutex>& lock) {
  // This copy keeps the run alive once the mutex is released and its task clears run_.
  std::shared_ptr<ScanRun> old = run_;
  old->Stop();
  const base::CancelToken done = old->Done();
  // The old task needs scan_mu_ before it can mark itself done, so waiting with the mutex held
  // would always run into the timeout.
  lock.unlock();
  WaitAny(done, closed_, preempt_wait_);
  // The tokens are asked directly because the wait also ends when the server closes.
  return !closed_.IsCancelled() && done.IsCancelled();
}

// Runs under scan_mu_, held by Admit, which guards both the slot and the task list.
void Maintenance::Install(std::shared_ptr<ScanRun> run, state::RootMap roots) {
  // Tasks that have ended are joined here, so the list stays short.
  std::erase_if(tasks_, [](Task& task) {
    // The flag is set as the task's last step, so the join below returns almost at once. Joining a
    // task that is still working would block here while it waits for scan_mu_.
    if (!task.ended->load()) return false;
    task.thread.join();
    return true;
  });
  run_ = run;
  // Shared between the thread and the list entry, so either may outlive the other.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, run = std::move(run), roots = std::move(roots), ended] {
    RunScan(run, roots);
    ended->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(ended)});
}

void Maintenance::RunScan(const std::shared_ptr<ScanRun>& run, const state::RootMap& roots) {
  const std::string& kind = run->Kind();
  if (kind == kRunVerify) {
    if (auto verified = VerifyMissing(*run); !verified) {
      base::Logf("serve: 轻量对账失败: {}", verified.error());
    }
  } else if (kind == kRunMaintenance) {
    // A failed reconciliation is logged and the face work goes ahead all the same.
    if (auto verified = VerifyMissing(*run); !verified) {
      base::Logf("serve: 维护对账失败: {}", verified.error());
    }
    RunFaces(*run, roots);
  } else if (kind == kRunFaces) {
    RunFaces(*run, roots);
  } else {
    RunFullScan(*run, roots);
  }

  // A run that pre-empts this one takes the scan lock as soon as it sees
  // this run done.
  run->scan_lock.reset();
  {
    std::lock_guard lock(scan_mu_);
    if (run_ == run) run_.reset();
  }
  // Marked done after the slot is emptied: a request waiting in StopInstalledRun then finds run_
  // null when it looks again. The other way round it could see the old run still there and answer
  // busy.
  run->MarkDone();
  // A cancelled run starts no follow-up, which would compete with the run that replaced it or
  // delay closing. The follow-up is admitted from this thread, before the task counts as ended.
  if (!run->Cancelled().IsCancelled()) QueueFacesIfPending(kind);
}

void Maintenance::RunFaces(const ScanRun& run, const state::RootMap& roots) {
  // Without face work configured, a face run ends at once and a maintenance run is just its
  // reconciliation.
  if (face_runs_) face_runs_->Run(run, roots);
}

void Maintenance::QueueFacesIfPending(std::string_view kind) {
  // Runs that have just done face work queue no more of it, or work that stays pending would start
  // one run after another without end.
  if (kind == kRunFaces || kind == kRunMaintenance || !face_runs_) return;
  auto pending = face_runs_->Pending();
  if (!pending) {
    base::Logf("serve: 读取人脸进度失败: {}", pending.error());
    return;
  }
  if (!*pending) return;
  auto started = StartScanAsyncNames(kRunFaces, false, {});
  // Losing the slot to another run is expected here and not worth a log line.
  if (!started && !base::Is(started.error(), ErrScanAlreadyRunning)) {
    base::Logf("serve: 人脸维护未排队: {}", started.error());
  }
}

void Maintenance::StartMaintenance() {
  // Maintenance at start is a face run; without face work there is none.
  if (!face_runs_) return;
  auto started = StartScanAsyncNames(kRunFaces, false, {});
  // A library without roots has nothing to maintain, so that refusal at start is passed over
  // quietly as well.
  if (!started && !base::Is(started.error(), ErrScanAlreadyRunning) &&
      !base::Is(started.error(), ErrNoScanRoots)) {
    base::Logf("serve: 启动维护未排队: {}", started.error());
  }
}

// ---- Endpoints

void Maintenance::HandleScanTrigger(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "POST") {
    RefuseMethod(w);
    return;
  }
  const ScanMode mode = ScanModeFromRequest(r);
  auto trigger = DecodeScanTriggerBody(r);
  if (!trigger) {
    WriteStatus(w, 400, "bad_request", trigger.error().Message());
    return;
  }
  auto paths = SelectedScanPaths(*trigger);
  if (!paths) {
    WriteStatus(w, 400, "bad_request", paths.error().Message());
    return;
  }
  // The other modes work on the roots as they are, so a body that names roots is refused and not
  // ignored.
  if ((!trigger->roots.empty() || !paths->empty()) && mode.kind != kRunFull) {
    WriteStatus(w, 400, "bad_request", "roots/path body only allowed for full scan");
    return;
  }
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    // A request limited to a library may not send a roots map at all, even for directories inside
    // it, and each of its paths must lie within the library's resolved roots.
    const bool outside = !trigger->roots.empty() ||
                         std::any_of(paths->begin(), paths->end(), [&](const std::string& path) {
                           return !WithinDirectories(path, scope->resolved_roots);
                         });
    if (outside) {
      WriteScanRootsError(w, ErrScanRootsNotAllowed);
      return;
    }
  }

  // From the first change of the roots table to the admission, no other
  // change and no other full run comes in between.
  std::unique_lock roots_lock(roots_mu_, std::defer_lock);
  // The other modes leave the table alone and need not wait for a change in progress.
  if (mode.kind == kRunFull) roots_lock.lock();
  auto refuse = [&w](const Error& err) {
    if (base::Is(err, ErrScanAlreadyRunning)) {
      WriteBusy(w);
    } else {
      WriteScanRootsError(w, err);
    }
  };
  if (!trigger->roots.empty()) {
    if (auto applied = ApplyScanRoots(trigger->roots); !applied) {
      refuse(applied.error());
      return;
    }
  }
  std::vector<std::string> names;
  for (const std::string& path : *paths) {
    auto name = EnsureRootForPath(path);
    if (!name) {
      refuse(name.error());
      return;
    }
    // names stays in step with paths, index by index, which the second lookup below depends on.
    names.push_back(std::move(*name));
  }
  // A later path may have named the unnamed root an earlier one returned:
  // every path is looked up again in the table as it now stands.
  if (std::find(names.begin(), names.end(), "") != names.end() && names.size() > 1) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto name = RootNameForPath((*paths)[i]);
      if (!name) {
        refuse(name.error());
        return;
      }
      names[i] = std::move(*name);
    }
  }

  auto started = Admit(mode.kind, mode.bypass_idle, std::move(names));
  // The 202 also covers a request that the running scan absorbed, so it does not prove that a new
  // run began.
  if (started) {
    WriteStatusOnly(w, 202, "started");
  } else if (base::Is(started.error(), ErrScanAlreadyRunning)) {
    WriteBusy(w);
  } else if (base::Is(started.error(), ErrNoScanRoots)) {
    WriteStatus(w, 400, "no_roots", kNoRootsHint);
  } else {
    WriteStatus(w, 500, "error", started.error().Message());
  }
}

void Maintenance::HandleScanCancel(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "POST") {
    RefuseMethod(w);
    return;
  }
  auto body = ReadBodyPrefix(r, kScanBodyLimit);
  if (!body) {
    WriteStatus(w, 400, "bad_request", body.error().Message());
    return;
  }
  std::optional<std::string> cancel_path = DecodeScanCancelPath(*body);
  if (!cancel_path) {
    WriteStatus(w, 400, "bad_request", "invalid JSON");
    return;
  }
  const std::string path = std::move(*cancel_path);
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    // An empty path would stop the whole run, other libraries' roots included, so a request
    // limited to a library must name a directory.
    if (path.empty() || !WithinDirectories(path, scope->resolved_roots)) {
      WriteStatus(w, 403, "forbidden", "scan cancel outside library");
      return;
    }
  }

  std::shared_ptr<ScanRun> run;
  {
    std::lock_guard lock(scan_mu_);
    // The copy keeps the run valid after the mutex is released. If it ends in the meantime, the
    // signals sent below have no further effect.
    run = run_;
  }
  // Comes before the path lookup, so with no run going even a path that is no root is answered
  // with idle.
  if (!run) {
    WriteStatusOnly(w, 200, "idle");
    return;
  }
  if (!path.empty()) {
    auto name = RootNameForPath(path);
    if (!name) {
      WriteStatus(w, 400, "bad_request", name.error().Message());
      return;
    }
    // For a run that is not a batch this stops everything, but the answer is the same
    // "cancelling_root".
    run->SkipRoot(*name);
    base::JSONWriter json;
    json.BeginObject().Field("root", *name).Field("status", "cancelling_root").EndObject();
    WriteJSONStatus(w, 200, json);
    return;
  }
  // Sends the signal without waiting for the task, so the run may still hold the slot when the
  // client reads the answer.
  run->Stop();
  WriteStatusOnly(w, 200, "cancelling");
}

}  // namespace korvalin::serve
