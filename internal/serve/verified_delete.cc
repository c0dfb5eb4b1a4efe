// Verified deletions: single-file assets and whole asset groups that a phone
// names by file id, revision and content digest. A file goes only when all
// three still hold and neither the catalog nor the file changed between the
// check and the move.

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/serve/deletion.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

// Serves two POST endpoints that delete originals the client names together with the revision and
// digest it expects. Each checks its whole request before taking the lock, then handles the
// entries in order: snapshot, reservation, path and scope checks, file facts, content
// verification, second snapshot, comparison, move. A single item must be the one member of its
// asset, while a group must name exactly the members of its asset. Removed ids and their oriented
// digests are gathered across all entries and passed to PruneRemoved once at the end, so a failed
// prune is reported next to deletions that have already happened.
constexpr size_t kBodyLimit = 1 << 20;
// Caps three counts alike: items in a single-file request, groups in a group request, and members
// within one group.
constexpr size_t kMaxEntries = 250;

constexpr std::string_view kCatalogUnavailable = "catalog unavailable";
constexpr std::string_view kReserved = "file reserved by delete job";
constexpr std::string_view kPathUnavailable = "path unavailable";
constexpr std::string_view kOutsideLibrary = "outside library";
constexpr std::string_view kFileUnavailable = "file unavailable";
constexpr std::string_view kVerificationFailed = "verification failed";
constexpr std::string_view kChanged = "file or asset changed";
constexpr std::string_view kScopeChanged = "library scope changed";

// A member between verification and removal.
struct Prepared {
  // Borrowed from the request's item list, which the handler keeps alive until its last entry has
  // been handled.
  const VerifyItem* item = nullptr;
  std::string path;
  std::optional<usertrash::FileIdentity> facts;  // absent for Photos items
};

bool IsPhotosItem(std::string_view path) { return path.starts_with(kPhotosystemPrefix); }

// The facts of a regular file (links followed), or nullopt.
std::optional<usertrash::FileIdentity> RegularFileFacts(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return usertrash::FileIdentity::Of(st, true);
}

bool StillSameFile(const Prepared& prepared) {
  // Photos items carry no facts, so they pass here; for them the callers rely on comparing the
  // membership and path with the second snapshot.
  if (!prepared.facts) return true;
  struct stat st;
  return ::stat(prepared.path.c_str(), &st) == 0 && prepared.facts->Matches(st);
}

// The member ids of the asset holding `file_id`, in catalog order.
std::vector<std::string> AssetMembers(const Catalog& catalog, std::string_view file_id) {
  std::vector<std::string> ids;
  // An unknown id gives an empty list, which DeleteVerifiedItem takes as the sign to reserve the
  // bare id instead.
  if (const SnapshotMember* member = catalog.Member(file_id)) {
    for (const SnapshotMember& m : catalog.MembersOf(member->asset_key))
      ids.emplace_back(m.file_id);
  }
  return ids;
}

// Whether `file_id` is the one member of its asset `asset_key`.
bool SoleMember(const Catalog& catalog, std::string_view file_id, std::string_view asset_key) {
  const SnapshotMember* member = catalog.Member(file_id);
  // The key is compared as well as the count, so a file that a newer snapshot has put under
  // another asset fails even if it is alone there too.
  if (member == nullptr || member->asset_key != asset_key) return false;
  auto members = catalog.MembersOf(asset_key);
  return members.size() == 1 && members[0].file_id == file_id;
}

// The failure text of a removal: a file that changed under the move is
// reported like any other change.
std::string RemovalFailure(const base::Error& error) {
  if (base::Is(error, usertrash::ErrFileChanged)) return std::string(kChanged);
  return error.Message();
}

void WriteFailures(base::JSONWriter& json, const std::vector<DeleteFailure>& failed) {
  json.Key("failed").BeginArray();
  for (const DeleteFailure& failure : failed) {
    json.BeginObject().Field("fileID", failure.file_id).Field("error", failure.error).EndObject();
  }
  json.EndArray();
}

// The request checks shared by both endpoints: POST, a body of at most 1 MiB.
std::optional<std::string> ReadDeleteBody(httpx::ResponseWriter& w, httpx::Request& r) {
  // Whenever this function returns nullopt it has already written the error response, so callers
  // simply return.
  if (r.Method() != "POST") {
    httpx::WriteError(w, "method not allowed", 405);
    return std::nullopt;
  }
  auto body = ReadBodyPrefix(r, kBodyLimit);
  if (!body) {
    httpx::WriteError(w, "invalid body", 400);
    return std::nullopt;
  }
  return std::move(*body);
}

// Normalises every item; false when one is malformed or repeats a file id.
bool NormalizeDistinct(std::vector<VerifyItem>& items) {
  // The set starts empty on each call, so for groups it enforces distinct ids within one group.
  // The group path depends on this: if A, A, B were accepted for an asset made of A, B, C, the
  // count of three would match although C was not named.
  std::set<std::string> seen;
  for (VerifyItem& item : items) {
    if (!NormalizeVerifyItem(item) || !seen.insert(item.file_id).second) return false;
  }
  return true;
}

}  // namespace

// Nullopt means the JSON has the wrong shape, while an empty list means that no groups were given,
// as with null, an empty object or a null list. The handler answers both with the same 400.
std::optional<std::vector<std::vector<VerifyItem>>> DecodeVerifyGroups(std::string_view body) {
  // Only the first value counts; what follows it is not looked at.
  auto value = base::ParseFirstJSON(body);
  if (!value) return std::nullopt;
  std::vector<std::vector<VerifyItem>> groups;
  if (value->is_null()) return groups;
  if (!value->is_object()) return std::nullopt;
  auto list = value->find("groups");
  if (list == value->end() || list->is_null()) return groups;
  if (!list->is_array()) return std::nullopt;
  for (const base::JSON& group : *list) {
    // The slot is added before the entry is inspected, so a null group, or one without a members
    // key, stays in the list as an empty group. The handler's size check then refuses the request.
    std::vector<VerifyItem>& members = groups.emplace_back();
    if (group.is_null()) continue;
    if (!group.is_object()) return std::nullopt;
    auto found = group.find("members");
    if (found == group.end()) continue;
    std::optional<std::vector<VerifyItem>> items = VerifyItemsFrom(*found);
    if (!items) return std::nullopt;
    members = std::move(*items);
  }
  return groups;
}

// Returns an empty string on success and the failure text otherwise. It makes reservations but
// does not release them; the handler's ReleaseOnExit does that, so they last until the whole
// request is finished.
std::string Deletions::DeleteVerifiedItem(const httpx::Request& r, const VerifyItem& item,
                                          std::map<std::string, std::string>& oriented) {
  auto first = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!first) return std::string(kCatalogUnavailable);
  const Catalog& before = **first;
  std::vector<std::string> reserved = AssetMembers(before, item.file_id);
  // Even an id the catalog does not know is reserved, and this happens before the membership
  // check. A conflicting reservation is therefore reported ahead of a missing asset.
  if (reserved.empty()) reserved.push_back(item.file_id);
  if (!ReserveMutationPair(reservations_, r, server_, before, reserved, {})) {
    return std::string(kReserved);
  }
  const SnapshotMember* member = before.Member(item.file_id);
  if (member == nullptr || !SoleMember(before, item.file_id, member->asset_key)) {
    return "asset is missing or has multiple members";
  }
  // Kept as an owned copy because it is compared with the second snapshot, where the same file
  // must still be under the same key.
  const std::string asset_key(member->asset_key);
  std::optional<std::string> path = server_.ResolveOriginal(item.file_id, before);
  if (!path) return std::string(kPathUnavailable);
  if (!OriginalInLibraryScope(*path, LibraryScopeFrom(r))) return std::string(kOutsideLibrary);
  Prepared prepared{&item, *path, std::nullopt};
  if (!IsPhotosItem(*path)) {
    // Taken before VerifyAsset reads the content. Facts taken afterwards would describe a file
    // replaced during the read, and StillSameFile would then find nothing changed.
    prepared.facts = RegularFileFacts(*path);
    if (!prepared.facts) return std::string(kFileUnavailable);
  }
  auto verified = VerifyAsset(server_, before, item.file_id, item.revision, item.sha256);
  // A read error and a missing or stale result are reported with the same text, so the client
  // cannot tell them apart here.
  if (!verified || verified->status != kVerified) return std::string(kVerificationFailed);

  // A scan may have changed the catalog or the file while the file was read.
  auto second = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!second) return std::string(kCatalogUnavailable);
  const Catalog& after = **second;
  // The path comparison also covers a file that no longer resolves, since an empty optional is
  // unequal to any string.
  if (!SoleMember(after, item.file_id, asset_key) ||
      server_.ResolveOriginal(item.file_id, after) != *path || !StillSameFile(prepared)) {
    return std::string(kChanged);
  }
  if (!server_.LibraryScopeStillCurrent(r)) return std::string(kScopeChanged);
  // The facts go along with the move so that it can refuse a file that changed after the last
  // check; that refusal comes back as ErrFileChanged. Photos items pass a null pointer instead.
  auto removed = RemoveUserPhoto(*path, prepared.facts ? &*prepared.facts : nullptr);
  if (!removed) return RemovalFailure(removed.error());
  // Recorded only after a successful move, from the newer snapshot, and stored as an owned string
  // because PruneRemoved runs after this snapshot has gone out of scope.
  oriented[item.file_id] = std::string(OrientedDigest(after, item.file_id));
  return {};
}

void Deletions::HandleVerifiedDeleteAssets(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<std::string> body = ReadDeleteBody(w, r);
  if (!body) return;
  std::optional<std::vector<VerifyItem>> items = DecodeVerifyItems(*body, "items");
  if (!items || items->empty() || items->size() > kMaxEntries) {
    httpx::WriteError(w, "invalid items", 400);
    return;
  }
  // One malformed or repeated item refuses the whole request, and as this precedes the loop,
  // nothing has been deleted by then.
  if (!NormalizeDistinct(*items)) {
    httpx::WriteError(w, "invalid item", 400);
    return;
  }
  std::unique_lock lock = LockFor(r);
  if (!lock) return;
  // Declared after the lock, so it is destroyed first and the reservations are released while the
  // lock is still held.
  ReleaseOnExit release(reservations_);

  std::vector<std::string> deleted;
  std::vector<DeleteFailure> failed;
  std::map<std::string, std::string> oriented;
  for (const VerifyItem& item : *items) {
    std::string failure = DeleteVerifiedItem(r, item, oriented);
    // Items stand alone: a failure is recorded and the loop goes on, so one response can list both
    // deleted and failed ids.
    if (failure.empty()) {
      deleted.push_back(item.file_id);
    } else {
      failed.push_back({item.file_id, std::move(failure)});
    }
  }

  base::JSONWriter json;
  json.BeginObject().Field("deleted", deleted);
  // Runs once for the whole request. The moves are not undone if it fails, so the 500 response
  // still lists the deleted ids and the individual failures.
  if (auto pruned = PruneRemoved(deleted, oriented); !pruned) {
    base::Logf("serve: verified-del prune failed deleted={}: {}", deleted.size(),
               pruned.error().Message());
    json.Field("error", "files deleted but catalog update failed: " + pruned.error().Message());
    WriteFailures(json, failed);
    json.EndObject();
    WriteJSONStatus(w, 500, json);
    return;
  }
  WriteFailures(json, failed);
  json.EndObject();
  EncodeJSON(w, json);
}

// Checks every member before moving the first, so a failed check leaves the whole group in place.
// Members must not be empty, since the first one picks the asset; the handler ensures this.
Deletions::GroupOutcome Deletions::DeleteVerifiedAssetGroup(
    const httpx::Request& r, std::span<const VerifyItem> members,
    std::map<std::string, std::string>& oriented) {
  GroupOutcome outcome;
  // Used only before the first move, so it can blame every member with the same reason. If one
  // path of three cannot be resolved, all three ids are listed as failed and none as deleted.
  auto reject = [&](std::string_view reason) {
    outcome.status = "rejected";
    for (const VerifyItem& member : members) {
      outcome.failed.push_back({member.file_id, std::string(reason)});
    }
    return outcome;
  };
  auto first = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!first) return reject(kCatalogUnavailable);
  const Catalog& before = **first;
  const SnapshotMember* lead = before.Member(members.front().file_id);
  if (lead == nullptr) return reject("member set mismatch");
  const std::string asset_key(lead->asset_key);
  const size_t asset_size = before.MembersOf(asset_key).size();
  auto in_asset = [&](const Catalog& catalog, const VerifyItem& member) {
    const SnapshotMember* found = catalog.Member(member.file_id);
    return found != nullptr && found->asset_key == asset_key;
  };
  // Equal counts, distinct ids and membership of each id together prove that the request names the
  // entire asset. Naming two files of a three-file asset fails on the count.
  if (asset_size != members.size() ||
      !std::all_of(members.begin(), members.end(),
                   [&](const VerifyItem& member) { return in_asset(before, member); })) {
    return reject("member set mismatch");
  }
  std::vector<std::string> ids;
  for (const VerifyItem& member : members) ids.push_back(member.file_id);
  // This group's reservations end with the group.
  ReleaseOnExit release(reservations_);
  // The release guard already exists at this point, so it covers every return from here on,
  // including a refused reservation.
  if (!ReserveMutationPair(reservations_, r, server_, before, ids, {})) return reject(kReserved);

  const LibraryScope* scope = LibraryScopeFrom(r);
  std::vector<Prepared> prepared;
  for (const VerifyItem& member : members) {
    std::optional<std::string> path = server_.ResolveOriginal(member.file_id, before);
    if (!path) return reject(kPathUnavailable);
    if (!OriginalInLibraryScope(*path, scope)) return reject(kOutsideLibrary);
    Prepared entry{&member, *path, std::nullopt};
    if (!IsPhotosItem(*path)) {
      // Recorded before the content is read, so a change during verification of this or a later
      // member shows up in the comparison below.
      entry.facts = RegularFileFacts(*path);
      if (!entry.facts) return reject(kFileUnavailable);
    }
    auto verified = VerifyAsset(server_, before, member.file_id, member.revision, member.sha256);
    if (!verified || verified->status != kVerified) return reject(kVerificationFailed);
    prepared.push_back(std::move(entry));
  }

  auto second = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!second) return reject(kCatalogUnavailable);
  const Catalog& after = **second;
  // The size is compared again because a file newly added to the asset would pass the per-member
  // checks below, and the group would then be deleted only in part.
  if (!in_asset(after, members.front()) || after.MembersOf(asset_key).size() != members.size()) {
    return reject(kChanged);
  }
  for (const Prepared& entry : prepared) {
    if (!in_asset(after, *entry.item) ||
        server_.ResolveOriginal(entry.item->file_id, after) != entry.path ||
        !StillSameFile(entry)) {
      return reject(kChanged);
    }
  }
  if (!server_.LibraryScopeStillCurrent(r)) return reject(kScopeChanged);

  for (const Prepared& entry : prepared) {
    auto removed = RemoveUserPhoto(entry.path, entry.facts ? &*entry.facts : nullptr);
    // From here on a failure cannot reject the group, because earlier members may already have
    // been moved. The loop carries on and the status shows the mix.
    if (!removed) {
      outcome.failed.push_back({entry.item->file_id, RemovalFailure(removed.error())});
      continue;
    }
    outcome.deleted.push_back(entry.item->file_id);
    oriented[entry.item->file_id] = std::string(OrientedDigest(after, entry.item->file_id));
  }
  // With three members, no failures give complete, one or two give partial, and three give
  // rejected, the same status as a group refused before any move.
  outcome.status = outcome.failed.empty()    ? "complete"
                   : outcome.deleted.empty() ? "rejected"
                                             : "partial";
  return outcome;
}

void Deletions::HandleVerifiedDeleteAssetGroups(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<std::string> body = ReadDeleteBody(w, r);
  if (!body) return;
  auto groups = DecodeVerifyGroups(*body);
  if (!groups || groups->empty() || groups->size() > kMaxEntries) {
    httpx::WriteError(w, "invalid groups", 400);
    return;
  }
  // All groups are checked for size, then all for content, before the lock is taken, so one bad
  // group refuses the request before any group is touched.
  for (const std::vector<VerifyItem>& group : *groups) {
    if (group.empty() || group.size() > kMaxEntries) {
      httpx::WriteError(w, "invalid members", 400);
      return;
    }
  }
  for (std::vector<VerifyItem>& group : *groups) {
    if (!NormalizeDistinct(group)) {
      httpx::WriteError(w, "invalid member", 400);
      return;
    }
  }
  std::unique_lock lock = LockFor(r);
  if (!lock) return;

  std::vector<GroupOutcome> outcomes;
  std::vector<std::string> removed;
  std::map<std::string, std::string> oriented;
  for (const std::vector<VerifyItem>& group : *groups) {
    // Each call releases its own reservations on return, while the lock stays held across all
    // groups. The reference is used only within this iteration, since the next emplace_back may
    // move the elements.
    GroupOutcome& outcome = outcomes.emplace_back(DeleteVerifiedAssetGroup(r, group, oriented));
    removed.insert(removed.end(), outcome.deleted.begin(), outcome.deleted.end());
  }

  base::JSONWriter json;
  json.BeginObject();
  // Removals from all groups are pruned together, including those from partial groups. On failure
  // the error field is added and the status becomes 500, but the outcome of each group is still
  // written.
  auto pruned = PruneRemoved(removed, oriented);
  if (!pruned) {
    base::Logf("serve: verified-del-group prune failed deleted={}: {}", removed.size(),
               pruned.error().Message());
    json.Field("error", "files deleted but catalog update failed: " + pruned.error().Message());
  }
  json.Key("groups").BeginArray();
  for (const GroupOutcome& outcome : outcomes) {
    json.BeginObject().Field("status", outcome.status).Field("deleted", outcome.deleted);
    WriteFailures(json, outcome.failed);
    json.EndObject();
  }
  json.EndArray().EndObject();
  if (!pruned) {
    WriteJSONStatus(w, 500, json);
    return;
  }
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
