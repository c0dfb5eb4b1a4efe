#pragma once

// File reservations: how direct deletions and queued delete jobs stay off
// each other's files. A delete job reserves what it will delete and what it
// promises to keep from acceptance to its end; a direct deletion reserves
// what it deletes and keeps while it runs; each side refuses work that
// touches the other's. Files are matched by file id, by resolved path and by
// device and inode, so two catalog entries for one file, or one file reached
// by two paths, still collide.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/httpx/httpx.h"

namespace korvalin::serve {

class ServerImpl;
struct Catalog;

// Reservation keys: a file id, "path:" and a resolved original path, or
// "inode:<device>:<inode>".
using KeySet = std::unordered_set<std::string>;

// What a delete job recorded about one member file when it was accepted.
struct JobFileIdentity {
  std::string path;                  // the resolved original; empty when it did not resolve
  std::string key;                   // its asset's key; empty when the snapshot did not know it
  std::vector<std::string> members;  // that asset's member ids, in catalog order
  std::optional<struct stat> info;   // absent when the file could not be examined
};

// The reservations of one delete job. Filled before the job is published
// and never changed afterwards, so readers need no lock.
struct JobReservation {
  KeySet keep;
  KeySet remove;
  // By member file id, for the jobs that delete by file id.
  std::unordered_map<std::string, JobFileIdentity> identities;
};

// What a replayed request may ask of the job it runs for.
class DeleteJobControl {
 public:
  virtual ~DeleteJobControl() = default;
  // Whether a cancel was asked for while the job was unfinished.
  virtual bool CancelRequested() const = 0;
  // The execution honoured the cancel: the job ends "cancelled".
  virtual void MarkStopped() = 0;
  // Counts one outcome of the replay in the job's progress.
  virtual void Record(bool deleted) = 0;
};

// Put into the context of a request that a delete job replays.
struct DeleteJobContext {
  std::shared_ptr<const JobReservation> job{};
  // The scope identity of the request that the job was accepted from.
  std::string scope_id{};
  std::shared_ptr<DeleteJobControl> control{};  // null outside an execution
};

// The job statuses that reserve nothing any more.
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobCancelled = "cancelled";

// Refusals of a new delete job (409).
inline constexpr std::string_view kFileBeingModified = "file being modified";
inline constexpr std::string_view kKeeperQueued = "keeper already queued for deletion";
inline constexpr std::string_view kFileReserved = "file already reserved";

// "inode:<device>:<inode>" of the file at `path` (links followed), or "" when
// its status cannot be read.
std::string PhysicalFileKey(const std::string& path);
std::string PhysicalFileKeyFromInfo(const struct stat& st);

// The keys of `file_ids`: the ids in their order, then for each id whose
// original resolves in `catalog` its path key and, when there is one, its
// physical key. Reads file status.
std::vector<std::string> MutationKeys(const ServerImpl& server, const Catalog& catalog,
                                      std::span<const std::string> file_ids);

// The identities a delete job records for the files it deletes by id: one
// record per member of each requested id's asset, or an empty record for an
// id the snapshot does not know.
std::unordered_map<std::string, JobFileIdentity> RecordJobIdentities(
    const ServerImpl& server, const Catalog& catalog, std::span<const std::string> file_ids);

// Whether `file_id` is still the file that the request's delete job
// recorded; true for a request that no job replays.
bool JobIdentityMatches(const httpx::Request& r, const ServerImpl& server, const Catalog& catalog,
                        std::string_view file_id);

// The reservation table: the direct deletion's reservations and the delete
// jobs'. Thread-safe; its lock is the job lock, taken after the deletion
// lock and only for table look-ups and updates.
class Reservations {
 public:
  // Reserves `remove` and `keep` (keys) for the direct deletion in progress,
  // unless an unfinished job other than `own` keeps or removes a key of
  // `remove`, or removes a key of `keep`: then false, and nothing changes.
  bool Reserve(std::span<const std::string> remove, std::span<const std::string> keep,
               const JobReservation* own);
  // Ends every reservation of the direct deletion.
  void Release();
  // Whether the direct deletion holds nothing.
  bool Idle() const;

  // Admits a new job to the table unless it conflicts (one of the three
  // refusal texts above, checked in that order).
  std::optional<std::string_view> Admit(std::shared_ptr<const JobReservation> job);
  // Records a job's status; a completed or cancelled job reserves nothing.
  void SetStatus(const JobReservation* job, std::string_view status);
  // Drops a finished job from the table.
  void Forget(const JobReservation* job);

 private:
  struct Entry {
    std::shared_ptr<const JobReservation> job;
    std::string status;
  };
  static bool Unfinished(const Entry& entry);

  mutable std::mutex mu_;
  KeySet mutations_;         // guarded by mu_
  KeySet keeper_mutations_;  // guarded by mu_
  std::vector<Entry> jobs_;  // guarded by mu_; in acceptance order
};

// Ends the direct deletion's reservations when it goes out of scope.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Reservations& reservations) : reservations_(reservations) {}
  ~ReleaseOnExit() { reservations_.Release(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  Reservations& reservations_;
};

// Reserves the members to delete and to keep for the direct deletion behind
// `r` (a replayed request is not held up by its own job). The status look-ups
// happen before the table's lock is taken.
bool ReserveMutationPair(Reservations& reservations, const httpx::Request& r,
                         const ServerImpl& server, const Catalog& catalog,
                         std::span<const std::string> remove, std::span<const std::string> keep);

}  // namespace korvalin::serve
