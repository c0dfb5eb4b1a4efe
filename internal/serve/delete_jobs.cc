// Delete jobs: acceptance with its checks and reservations, the queue, the
// replays that execute a job, and the answers phones poll.

#include "internal/serve/delete_jobs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/serve/deletion.h"
#include "internal/serve/duplicates.h"
#include "internal/serve/reservations.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kJobsPath = "/v1/delete-jobs";
constexpr std::string_view kJobsPrefix = "/v1/delete-jobs/";
constexpr std::string_view kCancelSuffix = "/cancel";
// HandleCreate reads up to one byte more than this, so a body of exactly 1048576 bytes passes and
// one byte more is refused.
constexpr size_t kBodyLimit = 1 << 20;
// File ids and pairs count together: 1500 ids with 500 pairs pass, 1500 with 501 make 2001 and are
// refused.
constexpr size_t kMaxTargets = 2000;
// Counts queued and running jobs over all scopes together.
constexpr size_t kMaxUnfinished = 256;
// Finished jobs count here too until they are swept, and so they do for kMaxJobs.
constexpr size_t kMaxPerScope = 1024;
constexpr size_t kMaxJobs = 65536;
constexpr size_t kListLimit = 100;
// Checked only when a job is created; without new jobs, finished ones stay in the table longer
// than this.
constexpr auto kFinishedKept = std::chrono::hours(24);
constexpr auto kProgressInterval = std::chrono::seconds(1);

constexpr std::string_view kQueued = "queued";
constexpr std::string_view kRunning = "running";

// 8-4-4-4-12 lowercase hexadecimal digits.
bool ValidJobID(std::string_view id) {
  // Upper-case digits are refused, so one id has one spelling and cannot become two different keys
  // in the job table.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

struct JobRequest {
  std::string id;
  std::vector<std::string> file_ids;
  std::vector<DuplicatePair> pairs;
};

base::Result<JobRequest> DecodeJobRequest(std::string_view body) {
  base::JSON value = TRY(base::ParseFirstJSON(body));
  JobRequest request;
  // The fields write straight into request, which must therefore outlive the ReadJSONObject call
  // below.
  const base::JSONField fields[] = {
      {"id", &request.id},
      {"fileIDs",
       [&](const base::JSON& list, base::JSONTarget target) {
         return base::ReadJSONList(list, request.file_ids, target,
                                   [](const base::JSON& item, std::string& id, base::JSONTarget t) {
                                     return base::ReadJSON(item, id, t);
                                   });
       },
       "[]string"},
      {"pairs",
       [&](const base::JSON& list, base::JSONTarget) {
         return ReadDuplicatePairs(list, request.pairs);
       },
       "[]serve.duplicateDeleteRequest"},
  };
  TRY(base::ReadJSONObject(value, fields, {"serve.deleteJobRequest"}));
  return request;
}

void WriteFileIDs(base::JSONWriter& json, const std::vector<std::string>& ids) {
  json.Key("fileIDs").BeginArray();
  for (const std::string& id : ids) json.String(id);
  json.EndArray();
}

void WritePairs(base::JSONWriter& json, const std::vector<DuplicatePair>& pairs) {
  json.Key("pairs").BeginArray();
  for (const DuplicatePair& pair : pairs) WriteDuplicatePair(json, pair);
  json.EndArray();
}

// SHA-256 of the request record encoded again: bodies that differ only in
// white space, key order or unknown keys hash alike.
std::string RequestHash(const JobRequest& request) {
  // Lists keep their order, so the same file ids in another order hash differently. An absent list
  // and an empty one both encode as an empty array and hash alike.
  base::JSONWriter json;
  json.BeginObject().Field("id", request.id);
  WriteFileIDs(json, request.file_ids);
  WritePairs(json, request.pairs);
  json.EndObject();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(json.str().data(), json.str().size(), digest, &length, EVP_sha256(), nullptr);
  // The raw 32 digest bytes, not hexadecimal text; they are only compared in memory and do not go
  // into an answer.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool Finished(std::string_view status) {
  return status == kJobCompleted || status == kJobCancelled;
}

// Keeps the order of first appearance. Each call searches the whole list, which stays affordable
// because a job's targets are capped.
void AddUnique(std::vector<std::string>& ids, std::string_view id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
}

}  // namespace

// One accepted job. Every mutable field is guarded by the job lock.
struct DeleteJobs::Job {
  // The key in jobs_: scope identity, a colon, then the job id, so two scopes can use the same id
  // without meeting.
  std::string key;
  std::string id;
  // Fixed once the job is in the table. It tells a repeated request, which gets this job as its
  // answer, from another request under the same id.
  std::string hash;
  JobRequest request;  // cleared when the job ends
  std::string status = std::string(kQueued);
  std::vector<std::string> deleted;
  std::vector<DeleteFailure> failed;
  // Written by Control while a replay runs, then replaced by counts taken from the two lists above
  // when the job ends.
  AdminDeleteJobProgress progress;
  std::shared_ptr<JobReservation> reservation;  // dropped when the job ends
  std::chrono::system_clock::time_point created_at;
  std::optional<std::chrono::system_clock::time_point> finished_at;
  // File ids plus pairs as requested, before HandleCreate widens them to whole assets.
  int64_t targets = 0;
  std::string scope_id;
  std::string library_id;
  std::string owner = "phone";
  // Only a wish: HandleCancel sets it, and Execute and the replayed handler look at it when they
  // can still stop.
  bool cancel_requested = false;
  // Set when the cancel really took effect. This flag, not cancel_requested, decides the final
  // status, so a cancel that comes after the last target still ends as completed.
  bool stopped = false;
  // What the job's own requests carry of the accepting request.
  httpx::ContextValues context;
  std::string authorization;
  std::string remote_addr;
  bool tls = false;

  // The caller holds the job lock. The handlers encode into a buffer under it and send after
  // releasing it, so a slow phone does not hold up the worker.
  void WriteResult(base::JSONWriter& json) const {
    json.BeginObject().Field("id", id).Field("status", status).Field("deleted", deleted);
    json.Key("failed").BeginArray();
    for (const DeleteFailure& failure : failed) {
      json.BeginObject().Field("fileID", failure.file_id).Field("error", failure.error).EndObject();
    }
    json.EndArray();
    json.Key("progress")
        .BeginObject()
        .Field("targets", progress.targets)
        .Field("processed", progress.processed)
        .Field("deleted", progress.deleted)
        .Field("failed", progress.failed)
        .EndObject()
        .EndObject();
  }

  // Needs the job lock like WriteResult. A finished_at of 0 means the job has not ended, and
  // HandleList then leaves the field out.
  AdminDeleteJob Summary() const {
    return {.id = id,
            .status = status,
            .owner = owner,
            .library_id = library_id,
            .created_at = base::UnixSeconds(created_at),
            .finished_at = finished_at ? base::UnixSeconds(*finished_at) : 0,
            .targets = targets,
            .deleted = static_cast<int64_t>(deleted.size()),
            .failed = static_cast<int64_t>(failed.size()),
            .progress = progress};
  }
};

// What a replay asks of its job: the cancel flag, and the progress it
// reports pair by pair, flushed into the job at most once a second.
class DeleteJobs::Control : public DeleteJobControl {
 public:
  // The base counts are what an earlier replay of the same job left behind. If the file ids gave 2
  // deleted and 1 failed, the first deleted pair then shows as processed 4, deleted 3, failed 1.
  Control(DeleteJobs& jobs, std::shared_ptr<Job> job, int64_t base_deleted, int64_t base_failed)
      : jobs_(jobs), job_(std::move(job)), base_deleted_(base_deleted), base_failed_(base_failed) {}

  // Takes the job lock, which is not recursive, so nobody may call this, MarkStopped or Flush
  // while holding it.
  bool CancelRequested() const override {
    std::lock_guard lock(jobs_.mu_);
    return job_->cancel_requested;
  }
  void MarkStopped() override {
    std::lock_guard lock(jobs_.mu_);
    job_->stopped = true;
  }
  // The counters and last_ are touched outside the lock, so calls must come from one thread at a
  // time; polling requests see only what Flush copies into the job.
  void Record(bool deleted) override {
    ++processed_;
    ++(deleted ? deleted_ : failed_);
    Flush(false);
  }
  void Flush(bool force) {
    const auto now = jobs_.clock_.Steady();
    // An unset last_ lets the first record through at once. With records at 0 s, 0.4 s and 1.2 s,
    // the first and third are flushed, and the third carries the second's count.
    if (!force && last_ && now - *last_ < kProgressInterval) return;
    last_ = now;
    std::lock_guard lock(jobs_.mu_);
    job_->progress.processed = base_deleted_ + base_failed_ + processed_;
    job_->progress.deleted = base_deleted_ + deleted_;
    job_->progress.failed = base_failed_ + failed_;
  }

 private:
  DeleteJobs& jobs_;
  std::shared_ptr<Job> job_;
  const int64_t base_deleted_;
  const int64_t base_failed_;
  int64_t processed_ = 0;
  int64_t deleted_ = 0;
  int64_t failed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

DeleteJobs::DeleteJobs(ServerImpl& server, Deletions& deletions, base::Clock& clock)
    : server_(server), deletions_(deletions), clock_(clock) {}

DeleteJobs::~DeleteJobs() { Close(); }

void DeleteJobs::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock that HandleCreate holds while it queues a job and starts the worker.
    // After this block no job can be added and no thread started.
    closing_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, because the worker needs it to finish the remaining jobs. The
  // joinable test covers a server that had no job, and the destructor running after an explicit
  // Close.
  if (worker_.joinable()) worker_.join();
}

std::string DeleteJobs::ScopeIdentity(const httpx::Request& r) const {
  return ScopeIdentityForRequest(r, server_.AllowedRoots());
}

void DeleteJobs::Handle(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string& path = r.Path();
  // The prefix ends in a slash, so the bare collection path does not count as below and falls to
  // the list or create branch.
  const bool below = path.size() > kJobsPrefix.size() - 1 && path.starts_with(kJobsPrefix);
  if (r.Method() == "GET" && path == kJobsPath) {
    HandleList(w, r);
  } else if (r.Method() == "POST" && below && path.ends_with(kCancelSuffix)) {
    HandleCancel(w, r);
  } else if (r.Method() == "GET" && below) {
    HandleRead(w, r);
  } else if (r.Method() == "POST" && path == kJobsPath) {
    HandleCreate(w, r);
  } else {
    // Also the answer for unknown paths that reach this point, not just for wrong methods.
    httpx::WriteError(w, "method not allowed", 405);
  }
}

void DeleteJobs::HandleCreate(httpx::ResponseWriter& w, httpx::Request& r) {
  auto body = ReadBodyPrefix(r, kBodyLimit + 1);
  if (!body || body->size() > kBodyLimit) {
    httpx::WriteError(w, "invalid body", 400);
    return;
  }
  auto decoded = DecodeJobRequest(*body);
  // A failed decode counts as zero targets; the test below checks decoded first, so it never reads
  // an id from a failed result.
  const size_t target_count = decoded ? decoded->file_ids.size() + decoded->pairs.size() : 0;
  if (!decoded || !ValidJobID(decoded->id) || target_count == 0 || target_count > kMaxTargets) {
    httpx::WriteError(w, "invalid job", 400);
    return;
  }
  JobRequest request = std::move(*decoded);
  const std::string hash = RequestHash(request);
  const std::string scope_id = ScopeIdentity(r);
  const std::string key = scope_id + ":" + request.id;
  // A job id already taken: the same request is answered with its job, any
  // other refused.
  {
    // Looked up before any catalog work, so a phone that repeats its request after the job has run
    // gets the result. The checks further down could refuse it because its files are already gone.
    std::unique_lock lock(mu_);
    if (auto it = jobs_.find(key); it != jobs_.end()) {
      // The shared pointer keeps the job alive after the lock is released, even if a concurrent
      // creation sweeps it from the table.
      std::shared_ptr<Job> job = it->second;
      base::JSONWriter json;
      if (job->hash == hash) job->WriteResult(json);
      lock.unlock();
      if (job->hash != hash) {
        httpx::WriteError(w, "job id reused", 409);
      } else {
        EncodeJSON(w, json);
      }
      return;
    }
  }

  std::vector<std::string> remove;
  std::vector<std::string> keep;
  for (const std::string& id : request.file_ids) {
    // A repeated id refuses the whole job instead of being merged.
    if (!ValidFileID(id) || std::find(remove.begin(), remove.end(), id) != remove.end()) {
      httpx::WriteError(w, "invalid file", 400);
      return;
    }
    remove.push_back(id);
  }
  for (const DuplicatePair& pair : request.pairs) {
    const DuplicateItem& k = pair.keep;
    const DuplicateItem& c = pair.remove;
    auto revision_ok = [](const std::string& rev) {
      return !rev.empty() && rev.size() <= kMaxDuplicateRevision;
    };
    // The copy must not be in remove yet, so no file is deleted twice, neither by two pairs nor by
    // a pair and the file ids. One keeper may serve several pairs. Both sides must state the same
    // digest, the copy may carry no live video, and a keeper's live video must differ from both
    // files of the pair.
    const bool valid = ValidFileID(k.file_id) && ValidFileID(c.file_id) && k.file_id != c.file_id &&
                       std::find(remove.begin(), remove.end(), c.file_id) == remove.end() &&
                       !k.path.empty() && !c.path.empty() && revision_ok(k.revision) &&
                       revision_ok(c.revision) && k.path.size() <= kMaxDuplicatePath &&
                       c.path.size() <= kMaxDuplicatePath && ValidDigest(k.sha256) &&
                       k.sha256 == c.sha256 && c.live_video_file_id.empty() &&
                       ValidDuplicateKeeperStill(pair) &&
                       (k.live_video_file_id.empty() ||
                        (ValidFileID(k.live_video_file_id) && k.live_video_file_id != k.file_id &&
                         k.live_video_file_id != c.file_id));
    if (!valid) {
      httpx::WriteError(w, "invalid pair", 400);
      return;
    }
    // What belongs to the keeper is protected with it: its live video and its additional still are
    // reserved as kept too.
    AddUnique(keep, k.file_id);
    if (!k.live_video_file_id.empty()) AddUnique(keep, k.live_video_file_id);
    if (k.additional_still) AddUnique(keep, k.additional_still->file_id);
    remove.push_back(c.file_id);
  }

  auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    httpx::WriteError(w, "catalog unavailable", 503);
    return;
  }
  const Catalog& snapshot = **catalog;
  // Replaces each id by all members of its asset. If a still and a clip share an asset, naming
  // either one yields both. An id the snapshot does not know stays in the list, so that the check
  // below can refuse it.
  auto expand = [&](std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      AddUnique(out, id);
      if (const SnapshotMember* member = snapshot.Member(id)) {
        for (const SnapshotMember& m : snapshot.MembersOf(member->asset_key)) {
          AddUnique(out, m.file_id);
        }
      }
    }
    ids = std::move(out);
  };
  expand(keep);
  expand(remove);
  for (const std::vector<std::string>* ids : {&keep, &remove}) {
    for (const std::string& id : *ids) {
      // Runs on the expanded lists, so a request is also refused when a sibling it did not name is
      // out of its sight. One such file refuses the whole job.
      if (snapshot.Member(id) == nullptr || !server_.VisibleToRequest(r, snapshot, id)) {
        httpx::WriteError(w, "file unavailable", 422);
        return;
      }
    }
  }
  auto reservation = std::make_shared<JobReservation>();
  // Handles both sides alike: each id must resolve to its original before the side's mutation keys
  // go into the reservation.
  for (auto [ids, keys] : {std::pair{&keep, &reservation->keep}, {&remove, &reservation->remove}}) {
    for (const std::string& id : *ids) {
      if (!server_.ResolveOriginal(id, snapshot)) {
        httpx::WriteError(w, "file unavailable", 422);
        return;
      }
    }
    for (std::string& k : MutationKeys(server_, snapshot, *ids)) keys->insert(std::move(k));
  }
  // Covers the plain file ids only; pairs already bring a path, revision and digest for both of
  // their files.
  reservation->identities = RecordJobIdentities(server_, snapshot, request.file_ids);
  // Compares the finished key sets, since the pair checks do not test a keeper against remove.
  // Pairs that keep A and delete B, then keep B and delete C, pass those checks but want B on both
  // sides.
  for (const std::string& k : reservation->keep) {
    if (reservation->remove.contains(k)) {
      httpx::WriteError(w, "keeper selected for deletion", 409);
      return;
    }
  }

  std::shared_ptr<Job> job;
  {
    // From here to the queue everything happens under one lock hold, so the caps, the reservation
    // and the table entry are decided together.
    std::unique_lock lock(mu_);
    if (closing_) {
      lock.unlock();
      httpx::WriteError(w, "shutting down", 503);
      return;
    }
    // Asked again because the lock was free during the catalog work, when the same request may
    // have been accepted on another thread.
    if (auto it = jobs_.find(key); it != jobs_.end()) {
      std::shared_ptr<Job> existing = it->second;
      base::JSONWriter json;
      if (existing->hash == hash) existing->WriteResult(json);
      lock.unlock();
      if (existing->hash != hash) {
        httpx::WriteError(w, "job id reused", 409);
      } else {
        EncodeJSON(w, json);
      }
      return;
    }
    const auto now = clock_.Now();
    // Swept before counting, so expired jobs do not use up the caps. A job that ended exactly 24
    // hours ago already goes.
    std::erase_if(jobs_, [&](const auto& entry) {
      const Job& j = *entry.second;
      return Finished(j.status) && j.finished_at && now - *j.finished_at >= kFinishedKept;
    });
    size_t unfinished = 0, in_scope = 0;
    for (const auto& [_, j] : jobs_) {
      if (!Finished(j->status)) ++unfinished;
      if (j->scope_id == scope_id) ++in_scope;
    }
    // With 255 unfinished jobs a new one becomes the 256th; with 256 it is refused.
    if (unfinished >= kMaxUnfinished || in_scope >= kMaxPerScope || jobs_.size() >= kMaxJobs) {
      lock.unlock();
      httpx::WriteError(w, "job capacity reached", 429);
      return;
    }
    // The last step that can refuse. Any refusal after a successful Admit would have to call
    // Forget, or the files would stay reserved with no job to release them.
    if (std::optional<std::string_view> refused = deletions_.reservations().Admit(reservation)) {
      lock.unlock();
      httpx::WriteError(w, *refused, 409);
      return;
    }
    job = std::make_shared<Job>();
    job->key = key;
    job->id = request.id;
    job->hash = hash;
    job->targets = static_cast<int64_t>(target_count);
    job->progress.targets = job->targets;
    // Moved only after the id was copied above; request must not be read below this point.
    job->request = std::move(request);
    job->reservation = std::move(reservation);
    job->created_at = now;
    job->scope_id = scope_id;
    if (const LibraryScope* scope = LibraryScopeFrom(r)) job->library_id = scope->library_id;
    // The job outlives this request, so what the replay needs to act as the same caller is copied
    // now.
    job->context = r.Context();
    job->authorization = std::string(r.Headers().Get("Authorization"));
    job->remote_addr = r.RemoteAddr();
    job->tls = r.TLS();
    // Table and queue share the job: the queue's reference goes when the worker takes it, the
    // table's stays for polling until the sweep.
    jobs_[key] = job;
    queue_.push_back(job);
    ++unfinished_;
    // Started under the lock, so two first requests cannot both start a thread. The new thread
    // waits for the lock and then finds the job queued.
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  }
  wake_.notify_all();

  base::JSONWriter json;
  // Built from constants, because the worker may already be changing the job. Only the id is read
  // from it, and that no longer changes. All counts start at zero here; polling shows the real
  // ones.
  json.BeginObject()
      .Field("id", job->id)
      .Field("status", kQueued)
      .Field("deleted", std::vector<std::string>{})
      .Key("failed")
      .BeginArray()
      .EndArray()
      .Key("progress")
      .BeginObject()
      .Field("targets", 0)
      .Field("processed", 0)
      .Field("deleted", 0)
      .Field("failed", 0)
      .EndObject()
      .EndObject();
  WriteJSONStatus(w, 202, json);
}

void DeleteJobs::HandleCancel(httpx::ResponseWriter& w, httpx::Request& r) {
  std::string_view id = r.Path();
  id.remove_prefix(kJobsPrefix.size());
  id.remove_suffix(kCancelSuffix.size());
  if (!ValidJobID(id)) {
    httpx::NotFound(w, r);
    return;
  }
  const std::string key = ScopeIdentity(r) + ":" + std::string(id);
  base::JSONWriter json;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
      // Marks a missing job. WriteResult writes an object, so the text null cannot stand for a job
      // that exists.
      json.Null();
    } else {
      // Only raises the flag, so the answer still shows the present status. A finished job is left
      // as it is and answered with its result.
      if (!Finished(it->second->status)) it->second->cancel_requested = true;
      it->second->WriteResult(json);
    }
  }
  if (json.str() == "null") {
    httpx::NotFound(w, r);
    return;
  }
  EncodeJSON(w, json);
}

void DeleteJobs::HandleRead(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string key = ScopeIdentity(r) + ":" + r.Path().substr(kJobsPrefix.size());
  base::JSONWriter json;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(key); it != jobs_.end()) {
      it->second->WriteResult(json);
      found = true;
    }
  }
  if (!found) {
    httpx::NotFound(w, r);
    return;
  }
  EncodeJSON(w, json);
}

template <typename Keep>
std::vector<AdminDeleteJob> DeleteJobs::SummariesLocked(Keep&& keep) const {
  std::vector<AdminDeleteJob> out;
  for (const auto& [_, job] : jobs_) {
    if (keep(*job)) out.push_back(job->Summary());
  }
  // Times are whole seconds, so jobs accepted within one second fall back to the larger id first.
  // Jobs of different scopes may tie on all three, and their order is then open.
  std::sort(out.begin(), out.end(), [](const AdminDeleteJob& a, const AdminDeleteJob& b) {
    const bool a_open = !Finished(a.status), b_open = !Finished(b.status);
    if (a_open != b_open) return a_open;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  return out;
}

void DeleteJobs::HandleList(httpx::ResponseWriter& w, httpx::Request& r) {
  // Any other value of state, or none, lists finished jobs as well.
  const bool active = r.Query().Get("state") == "active";
  const std::string scope_id = ScopeIdentity(r);
  std::vector<AdminDeleteJob> summaries;
  {
    std::lock_guard lock(mu_);
    summaries = SummariesLocked([&](const Job& job) {
      return job.scope_id == scope_id && (!active || !Finished(job.status));
    });
  }
  // Cut after sorting, so the oldest finished jobs drop out first. AdminList has no such cut.
  if (summaries.size() > kListLimit) summaries.resize(kListLimit);
  base::JSONWriter json;
  json.BeginObject().Key("jobs").BeginArray();
  for (const AdminDeleteJob& s : summaries) {
    json.BeginObject().Field("id", s.id).Field("status", s.status).Field("createdAt", s.created_at);
    if (s.finished_at != 0) json.Field("finishedAt", s.finished_at);
    json.Field("targets", s.targets)
        .Field("deleted", s.deleted)
        .Field("failed", s.failed)
        .Key("progress")
        .BeginObject()
        .Field("targets", s.progress.targets)
        .Field("processed", s.progress.processed)
        .Field("deleted", s.progress.deleted)
        .Field("failed", s.progress.failed)
        .EndObject();
    if (!s.owner.empty()) json.Field("owner", s.owner);
    if (!s.library_id.empty()) json.Field("libraryID", s.library_id);
    json.EndObject();
  }
  json.EndArray().EndObject();
  EncodeJSON(w, json);
}

std::vector<AdminDeleteJob> DeleteJobs::AdminList() {
  std::lock_guard lock(mu_);
  return SummariesLocked([](const Job&) { return true; });
}

void DeleteJobs::Work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
      // Tested on the queue, not on closing_: a closing table still hands out its remaining jobs,
      // and the thread ends only when none is left.
      if (queue_.empty()) return;  // closing, and every accepted job has run
      job = std::move(queue_.front());
      queue_.pop_front();
      // Changed in the same lock hold as the removal from the queue, so a poll does not see a job
      // that is taken but still called queued.
      job->status = std::string(kRunning);
    }
    // Runs without the job lock, which Execute, Replay and Control each take for themselves;
    // holding it here would deadlock and block polling for the whole job.
    Execute(job);
    std::shared_ptr<JobReservation> reservation;
    {
      std::lock_guard lock(mu_);
      // The job may stay in the table for a day, but its target lists are not needed any more.
      job->request = {};
      // Moved into a local, which keeps the reservation alive until Forget has been given its
      // address after the lock is released.
      reservation = std::move(job->reservation);
      job->status = std::string(job->stopped ? kJobCancelled : kJobCompleted);
      // Counts the result lists afresh, since they can hold failures that were not reported
      // through Control, such as targets missing from the handler's answer.
      job->progress = {.targets = job->targets,
                       .processed = static_cast<int64_t>(job->deleted.size() + job->failed.size()),
                       .deleted = static_cast<int64_t>(job->deleted.size()),
                       .failed = static_cast<int64_t>(job->failed.size())};
      job->finished_at = clock_.Now();
      --unfinished_;
    }
    deletions_.reservations().Forget(reservation.get());
  }
}

void DeleteJobs::Execute(const std::shared_ptr<Job>& job) {
  // The request is only read here, and written only when the job ends.
  const JobRequest& request = job->request;
  if (!request.file_ids.empty()) {
    {
      std::lock_guard lock(mu_);
      // A cancel that came while the job waited stops it before the bulk deletion begins. A job of
      // pairs alone skips this block; its cancel reaches the handler through Control.
      if (job->cancel_requested) {
        job->stopped = true;
        for (const std::string& id : request.file_ids) job->failed.push_back({id, "cancelled"});
        return;
      }
    }
    base::JSONWriter body;
    body.BeginObject();
    WriteFileIDs(body, request.file_ids);
    body.EndObject();
    Replay(job, "/v1/delete-assets", body.str(), request.file_ids,
           &Deletions::HandleBulkDeleteAssets);
  }
  if (!request.pairs.empty()) {
    base::JSONWriter body;
    body.BeginObject();
    WritePairs(body, request.pairs);
    body.EndObject();
    // Only the copies are targets. Keepers get no outcome of their own, so Replay must not expect
    // one.
    std::vector<std::string> copies;
    for (const DuplicatePair& pair : request.pairs) copies.push_back(pair.remove.file_id);
    Replay(job, "/v1/delete-duplicate-copies", body.str(), copies,
           &Deletions::HandleDuplicateDeleteBatch);
  }
}

void DeleteJobs::Replay(const std::shared_ptr<Job>& job, std::string_view path, std::string body,
                        const std::vector<std::string>& targets,
                        void (Deletions::*handler)(httpx::ResponseWriter&, httpx::Request&)) {
  // Zero for the first replay of a job; the second continues from the outcomes of the first.
  int64_t base_deleted = 0, base_failed = 0;
  {
    std::lock_guard lock(mu_);
    base_deleted = static_cast<int64_t>(job->deleted.size());
    base_failed = static_cast<int64_t>(job->failed.size());
  }
  auto control = std::make_shared<Control>(*this, job, base_deleted, base_failed);
  httpx::Request replay = httpx::Request::Make("POST", path, std::move(body));
  // Assigned before the job context is set, because this assignment replaces the whole context and
  // would drop it.
  replay.Context() = job->context;
  replay.Context().Set(DeleteJobContext{job->reservation, job->scope_id, control});
  if (!job->authorization.empty()) replay.Headers().Set("Authorization", job->authorization);
  replay.SetRemoteAddr(job->remote_addr);
  replay.SetTLS(job->tls);

  // The job runs only on the authority it was accepted with.
  if (!server_.LibraryScopeStillCurrent(replay)) {
    // The handler is not called at all; every target of this replay fails with the reason, and the
    // files stay.
    std::lock_guard lock(mu_);
    for (const std::string& id : targets) job->failed.push_back({id, "authorization changed"});
    return;
  }
  const httpx::RecordedResponse answer = httpx::Record(
      [&](httpx::ResponseWriter& w, httpx::Request& r) { (deletions_.*handler)(w, r); }, replay);
  // Reports from the last second may still be held back by the interval, so they are pushed out
  // now.
  control->Flush(true);

  std::vector<std::string> deleted;
  std::vector<DeleteFailure> failed;
  // The status code is not looked at. An error answer in plain text leaves both lists empty, and
  // every target is then marked as failed below.
  if (auto value = base::ParseFirstJSON(answer.body); value && value->is_object()) {
    // Whatever does not decode counts as empty.
    if (auto list = value->find("deleted"); list != value->end()) {
      // Decoded into a separate list, so one that breaks off halfway leaves nothing in deleted.
      std::vector<std::string> ids;
      if (base::ReadJSONList(*list, ids, {"[]string"},
                             [](const base::JSON& item, std::string& id, base::JSONTarget t) {
                               return base::ReadJSON(item, id, t);
                             })) {
        deleted = std::move(ids);
      }
    }
    if (auto list = value->find("failed"); list != value->end()) {
      std::vector<DeleteFailure> entries;
      if (base::ReadJSONList(
              *list, entries, {"[]serve.bulkDeleteFailure"},
              [](const base::JSON& item, DeleteFailure& f, base::JSONTarget t) {
                const base::JSONField fields[] = {{"fileID", &f.file_id}, {"error", &f.error}};
                return base::ReadJSONObject(item, fields, t);
              })) {
        failed = std::move(entries);
      }
    }
  }
  // Gives every target an outcome. With targets A, B and C, A deleted and B failed in the answer,
  // C is added as request failed.
  std::set<std::string> answered(deleted.begin(), deleted.end());
  for (const DeleteFailure& f : failed) answered.insert(f.file_id);
  for (const std::string& id : targets) {
    if (!answered.contains(id)) failed.push_back({id, "request failed"});
  }
  std::lock_guard lock(mu_);
  // Appended, because a job with both file ids and pairs comes through here twice.
  job->deleted.insert(job->deleted.end(), deleted.begin(), deleted.end());
  job->failed.insert(job->failed.end(), failed.begin(), failed.end());
}

}  // namespace korvalin::serve
