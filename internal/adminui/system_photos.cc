// The admin-started import of the system Photos library: one sync at a time
// in a task of its own, cancelled on request, its progress kept in memory
// for the status route.

#include "internal/adminui/adminui_internal.h"
#include "internal/adminui/body.h"
#include "internal/adminui/handler.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace korvalin::adminui {

using internal::WriteCode;
using internal::WriteObject;

// The task uses this object, and destroying a joinable std::thread ends the program, so the sync
// is cancelled and joined before any member goes.
Handler::~Handler() { StopSystemPhotosSync(); }

// Takes no lock, and the task reads the pointer without one, so it must be set before requests are
// served.
void Handler::SetSystemPhotosSyncer(std::shared_ptr<SystemPhotosSyncer> syncer) {
  photos_syncer_ = std::move(syncer);
}

// The counts are running totals that replace the earlier ones, not increments. An empty `phase`
// keeps the current one.
void Handler::ReportSystemPhotosProgress(int64_t processed, int64_t total,
                                         const photosystem::SyncResult& result,
                                         std::string_view phase) {
  std::lock_guard lock(photos_.mu);
  photos_.processed = processed;
  photos_.total = total;
  photos_.result.listed = result.listed;
  photos_.result.upserted = result.upserted;
  photos_.result.thumb_ok = result.thumb_ok;
  photos_.result.thumb_err = result.thumb_err;
  photos_.result.skipped = result.skipped;
  if (!phase.empty()) photos_.phase = phase;
}

// Cancels, then waits for the task. `photos_.mu` is released before the join because the ending
// task needs it to record its phase; holding it here would deadlock.
void Handler::StopSystemPhotosSync() {
  std::shared_ptr<base::CancelSource> cancel;
  {
    std::lock_guard lock(photos_.mu);
    cancel = photos_.cancel;
  }
  if (cancel) cancel->Cancel();
  std::lock_guard lock(photos_task_mu_);
  if (photos_task_.joinable()) photos_task_.join();
}

void Handler::ServeSyncSystemPhotos(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  if (!photos_syncer_) return WriteCode(w, kSyncUnavailable);
  std::optional<LibraryIDBody> body = internal::ReadBody(w, r, DecodeLibraryID);
  if (!body) return;
  // Read afresh: the flag may have changed since the page loaded.
  std::optional<LibraryUser> library = catalog_.LibraryByID(body->id);
  if (!library) return WriteCode(w, kNotFound);
  if (!library->system_photos_enabled) return WriteCode(w, kSystemPhotosOff);
  bool idle = false;
  // Claims the single slot in one atomic step, so of two simultaneous requests one gets kBusy.
  // From here on only the task gives the slot back.
  if (!photos_.running.compare_exchange_strong(idle, true)) return WriteCode(w, kBusy);

  // Its own context: the sync outlives the request that started it.
  auto cancel = std::make_shared<base::CancelSource>();
  {
    // Reset before the task starts, so the status route does not mix the new run with the counts
    // or error of the last one.
    std::lock_guard lock(photos_.mu);
    photos_.cancel = cancel;
    photos_.library_id = body->id;
    photos_.phase = "starting";
    photos_.processed = 0;
    photos_.total = 0;
    photos_.error.clear();
    photos_.result = {};
  }
  {
    std::lock_guard lock(photos_task_mu_);
    // The previous task has cleared `running`, its last step: it is ending.
    if (photos_task_.joinable()) photos_task_.join();
    // The token and the id are copied into the closure, because `body` dies with the request; the
    // references taken by RunSystemPhotosSync point at those copies.
    photos_task_ = std::thread(
        [this, token = cancel->Token(), id = body->id] { RunSystemPhotosSync(token, id); });
  }
  base::JSONWriter json;
  json.BeginObject().Field("id", body->id).Field("status", "started").EndObject();
  WriteObject(w, 202, json.str());
}

void Handler::RunSystemPhotosSync(const base::CancelToken& context, const std::string& library_id) {
  ReportSystemPhotosProgress(0, 0, {}, "syncing");
  // Runs with no lock held, so progress reports and status requests can take `photos_.mu` during a
  // long import.
  base::Result<void> synced = photos_syncer_->SyncSystemPhotos(context, library_id);
  std::string failure;
  {
    std::lock_guard lock(photos_.mu);
    if (synced) {
      photos_.phase = "done";
    } else if (base::Is(synced.error(), photosystem::ErrCanceled)) {
      photos_.phase = "cancelled";
      photos_.error.clear();
    } else {
      failure = synced.error().Message();
      photos_.phase = "failed";
      photos_.error = failure;
    }
    // From here a cancel request finds no source and answers "idle", even while `running` is still
    // true.
    photos_.cancel.reset();
  }
  if (!failure.empty()) base::Logf("adminui: system photos sync failed: {}", failure);
  // Last: only now may another sync start.
  photos_.running = false;
}

// Having nothing to cancel is a normal answer with status 200, not an error. The source is shared,
// so it stays alive here even if the task resets its own pointer meanwhile.
void Handler::ServeCancelSystemPhotos(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  std::shared_ptr<base::CancelSource> cancel;
  {
    std::lock_guard lock(photos_.mu);
    if (photos_.running && photos_.cancel) {
      photos_.phase = "cancelling";
      cancel = photos_.cancel;
    }
  }
  if (!cancel) return WriteObject(w, 200, R"({"status":"idle"})");
  // Only asks: the task ends the sync's phase once the import has returned.
  cancel->Cancel();
  WriteObject(w, 200, R"({"status":"cancelling"})");
}

// Only reads, so a login suffices and AllowChange is not asked. The JSON is built under the lock
// for one consistent picture and sent after its release, so a slow client cannot hold up the sync.
void Handler::ServeSystemPhotosStatus(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!RequireAuth(w, r)) return;
  base::JSONWriter json;
  {
    std::lock_guard lock(photos_.mu);
    json.BeginObject()
        .Field("error", photos_.error)
        .Field("libraryId", photos_.library_id)
        .Field("phase", photos_.phase)
        .Field("processed", photos_.processed)
        .Field("running", photos_.running.load())
        .Field("thumbErr", photos_.result.thumb_err)
        .Field("thumbOk", photos_.result.thumb_ok)
        .Field("total", photos_.total)
        .Field("upserted", photos_.result.upserted)
        .EndObject();
  }
  WriteObject(w, 200, json.str());
}

}  // namespace korvalin::adminui
