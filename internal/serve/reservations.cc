// File reservations and the identities that delete jobs record.

#include "internal/serve/reservations.h"

#include <algorithm>

#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"

namespace korvalin::serve {
namespace {

// File ids are expanded into comparable keys, and overlaps between the key sets of direct
// deletions and delete jobs are refused under one mutex. Reserve and Admit are the two halves: a
// direct deletion is tested against unfinished jobs, and a new job against the direct deletion and
// then the other jobs. Separately, RecordJobIdentities captures the state of a job's files, and
// JobIdentityMatches compares it with the present state when the job's request is replayed.
constexpr std::string_view kPathKeyPrefix = "path:";

// A template because callers pass both spans of keys and whole key sets; an empty list overlaps
// with nothing.
template <typename Keys>
bool AnyIn(const Keys& keys, const KeySet& set) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return set.contains(key); });
}

std::optional<struct stat> StatOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Device and inode alone would not do: a file can be rewritten in place, and an inode number can
// be reused after a delete. Size and nanosecond modification time help to tell such cases apart.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Keeps catalog order, which matters because JobIdentityMatches compares the lists element by
// element.
std::vector<std::string> MemberIDs(const Catalog& catalog, std::string_view asset_key) {
  std::vector<std::string> ids;
  for (const SnapshotMember& member : catalog.MembersOf(asset_key)) {
    ids.emplace_back(member.file_id);
  }
  return ids;
}

}  // namespace

std::string PhysicalFileKey(const std::string& path) {
  std::optional<struct stat> st = StatOf(path);
  return st ? PhysicalFileKeyFromInfo(*st) : std::string();
}

std::string PhysicalFileKeyFromInfo(const struct stat& st) {
  return fmt::format("inode:{}:{}", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino));
}

std::vector<std::string> MutationKeys(const ServerImpl& server, const Catalog& catalog,
                                      std::span<const std::string> file_ids) {
  // The ids go in first and stay even when a file does not resolve, so a clash by id is still
  // found. An id resolving to /p/a.jpg on device 5, inode 77 yields the id, "path:/p/a.jpg" and
  // "inode:5:77".
  std::vector<std::string> keys(file_ids.begin(), file_ids.end());
  for (const std::string& id : file_ids) {
    std::optional<std::string> path = server.ResolveOriginal(id, catalog);
    if (!path) continue;
    keys.push_back(std::string(kPathKeyPrefix) + *path);
    if (std::string physical = PhysicalFileKey(*path); !physical.empty()) {
      keys.push_back(std::move(physical));
    }
  }
  return keys;
}

std::unordered_map<std::string, JobFileIdentity> RecordJobIdentities(
    const ServerImpl& server, const Catalog& catalog, std::span<const std::string> file_ids) {
  std::unordered_map<std::string, JobFileIdentity> identities;
  for (const std::string& id : file_ids) {
    const SnapshotMember* requested = catalog.Member(id);
    if (requested == nullptr) {
      // The empty record has no `info`, so JobIdentityMatches will refuse this id.
      identities.try_emplace(id);
      continue;
    }
    const std::vector<std::string> members = MemberIDs(catalog, requested->asset_key);
    // Covers the asset's other members as well as the requested id, each with the same key and
    // member list.
    for (const std::string& member : members) {
      JobFileIdentity record;
      record.path = server.ResolveOriginal(member, catalog).value_or("");
      record.info = StatOf(record.path);
      record.key = std::string(requested->asset_key);
      record.members = members;
      identities[member] = std::move(record);
    }
  }
  return identities;
}

bool JobIdentityMatches(const httpx::Request& r, const ServerImpl& server, const Catalog& catalog,
                        std::string_view file_id) {
  const DeleteJobContext* context = r.Context().Get<DeleteJobContext>();
  if (context == nullptr || !context->job) return true;
  auto recorded = context->job->identities.find(std::string(file_id));
  // A file that was not recorded, or could not be examined then, cannot be confirmed now, so it
  // does not match.
  if (recorded == context->job->identities.end() || !recorded->second.info) return false;
  const JobFileIdentity& identity = recorded->second;
  const SnapshotMember* member = catalog.Member(file_id);
  // A changed member list is a mismatch even if this file is untouched: [a, b] recorded and [a, b,
  // c] now gives false.
  if (member == nullptr || member->asset_key != identity.key ||
      MemberIDs(catalog, identity.key) != identity.members) {
    return false;
  }
  std::optional<std::string> path = server.ResolveOriginal(file_id, catalog);
  if (!path || *path != identity.path) return false;
  std::optional<struct stat> now = StatOf(*path);
  return now && SameFile(*now, *identity.info);
}

// A newly admitted job has an empty status and so counts as unfinished, as does any status other
// than these two.
bool Reservations::Unfinished(const Entry& entry) {
  return entry.status != kJobCompleted && entry.status != kJobCancelled;
}

bool Reservations::Reserve(std::span<const std::string> remove, std::span<const std::string> keep,
                           const JobReservation* own) {
  std::lock_guard lock(mu_);
  for (const Entry& entry : jobs_) {
    // A null `own` skips no job, since table entries hold real reservations.
    if (entry.job.get() == own || !Unfinished(entry)) continue;
    // Keep against keep is not tested: two sides may both promise to keep one file. All jobs are
    // checked before the inserts below, so a refusal leaves the sets untouched.
    if (AnyIn(remove, entry.job->keep) || AnyIn(remove, entry.job->remove) ||
        AnyIn(keep, entry.job->remove)) {
      return false;
    }
  }
  mutations_.insert(remove.begin(), remove.end());
  keeper_mutations_.insert(keep.begin(), keep.end());
  return true;
}

void Reservations::Release() {
  std::lock_guard lock(mu_);
  // Clears the sets whole, not by caller, so two direct deletions must not hold reservations at
  // the same time.
  mutations_.clear();
  keeper_mutations_.clear();
}

bool Reservations::Idle() const {
  std::lock_guard lock(mu_);
  return mutations_.empty() && keeper_mutations_.empty();
}

std::optional<std::string_view> Reservations::Admit(std::shared_ptr<const JobReservation> job) {
  // Held from the first check through the insertion, so two conflicting jobs cannot both pass.
  std::lock_guard lock(mu_);
  if (AnyIn(job->keep, mutations_) || AnyIn(job->remove, mutations_) ||
      AnyIn(job->remove, keeper_mutations_)) {
    return kFileBeingModified;
  }
  for (const Entry& entry : jobs_) {
    if (!Unfinished(entry)) continue;
    // Tested first within each job, so when both conflicts exist with that job the keeper text is
    // returned.
    if (AnyIn(job->keep, entry.job->remove)) return kKeeperQueued;
    if (AnyIn(job->remove, entry.job->keep) || AnyIn(job->remove, entry.job->remove)) {
      return kFileReserved;
    }
  }
  jobs_.push_back({std::move(job), ""});
  return std::nullopt;
}

void Reservations::SetStatus(const JobReservation* job, std::string_view status) {
  std::lock_guard lock(mu_);
  for (Entry& entry : jobs_) {
    // Matched by pointer; a job no longer in the table changes nothing.
    if (entry.job.get() == job) entry.status = std::string(status);
  }
}

void Reservations::Forget(const JobReservation* job) {
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&](const Entry& entry) { return entry.job.get() == job; });
}

bool ReserveMutationPair(Reservations& reservations, const httpx::Request& r,
                         const ServerImpl& server, const Catalog& catalog,
                         std::span<const std::string> remove, std::span<const std::string> keep) {
  const std::vector<std::string> remove_keys = MutationKeys(server, catalog, remove);
  const std::vector<std::string> keep_keys = MutationKeys(server, catalog, keep);
  const DeleteJobContext* context = r.Context().Get<DeleteJobContext>();
  // Without a job context this stays null, and each unfinished job can then block the deletion.
  const JobReservation* own = context != nullptr ? context->job.get() : nullptr;
  return reservations.Reserve(remove_keys, keep_keys, own);
}

}  // namespace korvalin::serve
