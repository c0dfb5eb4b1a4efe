// Duplicate-copy deletion: a copy goes to the Trash only after both it and
// its keeper were verified against the catalog and the disk, twice, and the
// keeper (with its live video or paired still) is certain to stay.

#include "internal/serve/duplicates.h"

#include <sys/stat.h>

#include <set>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/serve/delete_jobs.h"
#include "internal/serve/deletion.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

// Caps a request body at 1048576 bytes. The single-pair handler reads a prefix of at most this
// size, while the batch handler asks for one byte more so that it can tell a body that is too long
// from one that just fits.
constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kMaxPairs = 2000;
constexpr std::string_view kVerificationFailed = "duplicate verification failed";

bool SizeWithin(std::string_view text, size_t max) { return !text.empty() && text.size() <= max; }

// Expects an item that NormalizeItem has already trimmed. An empty revision or path fails just as
// an overlong one does, because SizeWithin rejects empty text.
bool ValidItem(const DuplicateItem& item) {
  return ValidFileID(item.file_id) && SizeWithin(item.revision, kMaxDuplicateRevision) &&
         SizeWithin(item.path, kMaxDuplicatePath) && ValidDigest(item.sha256);
}

// Leaves the file id and path as sent, since StructureHolds compares both with the catalog
// character by character.
void NormalizeItem(DuplicateItem& item) {
  item.revision = std::string(base::TrimSpace(item.revision));
  item.sha256 = base::AsciiLower(base::TrimSpace(item.sha256));
}

base::Result<void> ReadKeeperStill(const base::JSON& value, DuplicateKeeperStill& still,
                                   base::JSONTarget target) {
  const base::JSONField fields[] = {{"fileId", &still.file_id},
                                    {"revision", &still.revision},
                                    {"sha256", &still.sha256},
                                    {"path", &still.path}};
  return base::ReadJSONObject(value, fields, target);
}

base::Result<void> ReadItem(const base::JSON& value, DuplicateItem& item, base::JSONTarget target) {
  const base::JSONField fields[] = {
      {"fileId", &item.file_id},
      {"revision", &item.revision},
      {"sha256", &item.sha256},
      {"path", &item.path},
      {"liveVideoFileId", &item.live_video_file_id},
      {"additionalStill",
       [&item](const base::JSON& v, base::JSONTarget t) {
         // The still is created before its fields are read, so an `additionalStill` object with no
         // path counts as present and is then rejected by ValidDuplicateKeeperStill instead of
         // being taken for a keeper without a second still.
         return ReadKeeperStill(v, item.additional_still.emplace(), t);
       },
       "serve.duplicateKeeperStill"},
  };
  return base::ReadJSONObject(value, fields, target);
}

void WriteItem(base::JSONWriter& json, const DuplicateItem& item) {
  json.BeginObject()
      .Field("fileId", item.file_id)
      .Field("revision", item.revision)
      .Field("sha256", item.sha256)
      .Field("path", item.path);
  if (!item.live_video_file_id.empty()) json.Field("liveVideoFileId", item.live_video_file_id);
  if (const auto& still = item.additional_still) {
    json.Key("additionalStill")
        .BeginObject()
        .Field("fileId", still->file_id)
        .Field("revision", still->revision)
        .Field("sha256", still->sha256)
        .Field("path", still->path)
        .EndObject();
  }
  json.EndObject();
}

// Device, inode, size and modification time of a file (links followed).
struct Facts {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool regular = false;

  // A failed stat of whatever cause gives nullopt, which callers treat as a failed verification. A
  // directory still yields facts, with `regular` false, so callers have to test that flag
  // themselves.
  static std::optional<Facts> Of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Facts{st.st_dev, st.st_ino, st.st_size, st.st_mtim, S_ISREG(st.st_mode)};
  }
  // Two paths that are hard links to one inode, or a symbolic link and its target, compare equal
  // here although their names differ.
  bool SameFile(const Facts& other) const { return device == other.device && inode == other.inode; }
  // Size and mtime are compared on top of the inode because a file rewritten in place keeps its
  // inode. The nanoseconds count too, so two writes within one second can still be told apart.
  bool Same(const Facts& other) const {
    return SameFile(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
  // Folds the mtime into one nanosecond count: 5 seconds and 20 nanoseconds become 5000000020. The
  // cast to 64 bits comes before the multiplication, so the product is computed at that width.
  usertrash::FileIdentity Identity() const {
    return {.device = static_cast<uint64_t>(device),
            .inode = static_cast<uint64_t>(inode),
            .size = static_cast<int64_t>(size),
            .mtime_ns = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec};
  }
};

// The member ids of the item's asset, or the item alone.
std::vector<std::string> ItemMembers(const Catalog& catalog, std::string_view file_id) {
  // The result is never empty: an id the catalog does not know, or one whose asset lists no
  // members, comes back alone, so the reservation in RemoveDuplicate has at least that id to work
  // with.
  std::vector<std::string> ids;
  if (const SnapshotMember* member = catalog.Member(file_id)) {
    for (const SnapshotMember& m : catalog.MembersOf(member->asset_key)) {
      ids.emplace_back(m.file_id);
    }
  }
  if (ids.empty()) ids.emplace_back(file_id);
  return ids;
}

// Whether the catalog holds the item as the phone described it: its path,
// and the shape of its asset (one member, or the keeper with its companion).
bool StructureHolds(const Catalog& catalog, const DuplicateItem& item, std::string_view companion) {
  const SnapshotMember* member = catalog.Member(item.file_id);
  if (member == nullptr || member->original != item.path) return false;
  auto members = catalog.MembersOf(member->asset_key);
  // With no companion named, the asset must have exactly one member. A two-file asset is therefore
  // refused unless the request names its second file, which keeps a copy from being removed out of
  // a larger asset.
  if (companion.empty()) return members.size() == 1 && members[0].file_id == item.file_id;
  if (members.size() != 2) return false;
  const SnapshotMember* other = catalog.Member(companion);
  if (other == nullptr || other->asset_key != member->asset_key) return false;
  // A second still is accepted only if the keeper's own record points to it and its catalog path
  // equals the path sent. The roles are not looked at in this case.
  if (item.additional_still) {
    return member->paired_still == companion && other->original == item.additional_still->path;
  }
  // Either order of the two members is accepted. The roles then fix the direction: the item has to
  // be the still and the companion the live video, so the same two files named the other way round
  // are refused.
  const bool pair_of_two =
      (members[0].file_id == item.file_id && members[1].file_id == companion) ||
      (members[1].file_id == item.file_id && members[0].file_id == companion);
  return pair_of_two && member->live_role == "still" && other->live_role == "liveVideo";
}

// The resource type of the item's content entry, or nullopt when the
// content list does not hold it.
std::optional<std::string_view> ContentType(const Catalog& catalog, std::string_view file_id) {
  // `content` holds indexes into `members`, and the binary search relies on those indexes being
  // ordered by file id. lower_bound stops at the first id not below the wanted one, which may be a
  // different id or the end, hence the check that follows.
  auto it = std::lower_bound(
      catalog.content.begin(), catalog.content.end(), file_id,
      [&](uint32_t at, std::string_view id) { return catalog.members[at].file_id < id; });
  if (it == catalog.content.end() || catalog.members[*it].file_id != file_id) return std::nullopt;
  return state::RoleOrStill(catalog.members[*it].role);
}

void WriteFailures(base::JSONWriter& json, const std::vector<DeleteFailure>& failed) {
  json.Key("failed").BeginArray();
  for (const DeleteFailure& failure : failed) {
    json.BeginObject().Field("fileID", failure.file_id).Field("error", failure.error).EndObject();
  }
  json.EndArray();
}

void WriteErrorJSON(httpx::ResponseWriter& w, int status, std::string_view error) {
  base::JSONWriter json;
  json.BeginObject().Field("error", error).EndObject();
  WriteJSONStatus(w, status, json);
}

}  // namespace

std::string_view KeeperCompanion(const DuplicatePair& pair) {
  if (pair.keep.additional_still) return pair.keep.additional_still->file_id;
  return pair.keep.live_video_file_id;
}

bool ValidDuplicateKeeperStill(const DuplicatePair& pair) {
  if (pair.remove.additional_still) return false;
  const auto& still = pair.keep.additional_still;
  if (!still) return true;
  // The still is checked as sent, since NormalizeDuplicatePair trims only the keeper and the copy.
  // It must also differ from both of them, or the file to be removed could be named as one that
  // stays.
  return pair.keep.live_video_file_id.empty() && ValidFileID(still->file_id) &&
         still->file_id != pair.keep.file_id && still->file_id != pair.remove.file_id &&
         SizeWithin(still->path, kMaxDuplicatePath) &&
         SizeWithin(still->revision, kMaxDuplicateRevision) && ValidDigest(still->sha256);
}

std::string NormalizeDuplicatePair(DuplicatePair& pair) {
  // Both sides are normalized before any check, so a digest sent in capitals or with blanks around
  // it still passes, and the comparison of the two digests at the end is between lower-case forms.
  NormalizeItem(pair.keep);
  NormalizeItem(pair.remove);
  if (!ValidItem(pair.keep) || !ValidItem(pair.remove)) return "invalid item";
  if (!pair.remove.live_video_file_id.empty()) return "invalid live keeper";
  const std::string& live = pair.keep.live_video_file_id;
  if (!live.empty() &&
      (!ValidFileID(live) || live == pair.keep.file_id || live == pair.remove.file_id)) {
    return "invalid live keeper";
  }
  if (!ValidDuplicateKeeperStill(pair)) return "invalid additional still";
  // Equal digests are only the caller's claim at this point; RemoveDuplicate has each side
  // verified against its claimed digest later.
  if (pair.keep.file_id == pair.remove.file_id || pair.keep.sha256 != pair.remove.sha256) {
    return "invalid pair";
  }
  return {};
}

base::Result<void> ReadDuplicatePair(const base::JSON& value, DuplicatePair& pair) {
  const base::JSONField fields[] = {
      {"keep",
       [&pair](const base::JSON& v, base::JSONTarget t) { return ReadItem(v, pair.keep, t); },
       "serve.duplicateDeleteItem"},
      {"remove",
       [&pair](const base::JSON& v, base::JSONTarget t) { return ReadItem(v, pair.remove, t); },
       "serve.duplicateDeleteItem"},
  };
  return base::ReadJSONObject(value, fields, {"serve.duplicateDeleteRequest"});
}

base::Result<void> ReadDuplicatePairs(const base::JSON& value, std::vector<DuplicatePair>& pairs) {
  return base::ReadJSONList(value, pairs, {"[]serve.duplicateDeleteRequest"},
                            [](const base::JSON& item, DuplicatePair& pair, base::JSONTarget) {
                              return ReadDuplicatePair(item, pair);
                            });
}

void WriteDuplicatePair(base::JSONWriter& json, const DuplicatePair& pair) {
  json.BeginObject().Key("keep");
  WriteItem(json, pair.keep);
  json.Key("remove");
  WriteItem(json, pair.remove);
  json.EndObject();
}

// One request's view of the catalog while it removes copies; `Refresh`
// moves it to the current generation.
struct Deletions::DuplicateRun {
  // Borrows the request and the scope, so a run must not outlive the handler that made it. A null
  // scope means no limit on directories; the shared pointer keeps the current catalog alive.
  const httpx::Request& request;
  const LibraryScope* scope;
  std::shared_ptr<const Catalog> catalog;

  // Reads the generation before and after taking the snapshot, so a catalog is accepted only if
  // the store did not move on meanwhile. With the run at 7 and the store at 8, a fresh snapshot of
  // 8 is installed if the store still says 8; if it now says 9, the call fails and the run keeps
  // 7.
  base::Result<void> Refresh(ServerImpl& server, state::Store& store) {
    const uint64_t generation = TRY(store.ReadGeneration());
    if (generation == catalog->generation) return {};
    std::shared_ptr<const Catalog> fresh =
        TRY(server.SnapshotWithin(std::chrono::nanoseconds::zero()));
    if (TRY(store.ReadGeneration()) != fresh->generation) {
      return base::Fail("duplicate verification: catalog changed during refresh");
    }
    catalog = std::move(fresh);
    return {};
  }
};

// Returns nullopt once the copy has been moved. A failure with `unlink` false means verification
// refused the pair and no move took place; with `unlink` true the pair passed but the move itself
// failed. The single-pair handler answers these two cases differently.
std::optional<Deletions::DuplicateFailure> Deletions::RemoveDuplicate(DuplicateRun& run,
                                                                      const DuplicatePair& pair) {
  const DuplicateFailure refused{std::string(kVerificationFailed), false};
  const httpx::Request& r = run.request;
  // This reference points into the catalog that Refresh may replace and thereby free. Nothing
  // below the refresh may read `before`, or views taken from it; what the second pass needs is
  // copied into strings and Facts first.
  const Catalog& before = *run.catalog;
  // Declared ahead of the reservation so that its destructor runs on every return below, and the
  // reservation spans both passes and the move.
  ReleaseOnExit release(reservations_);
  // Covers all members of both assets, not just the two named files, so the keeper's companion is
  // included when the catalog has it in the same asset.
  if (!ReserveMutationPair(reservations_, r, server_, before,
                           ItemMembers(before, pair.remove.file_id),
                           ItemMembers(before, pair.keep.file_id))) {
    return refused;
  }
  auto in_scope = [&](const std::string& path) {
    return run.scope == nullptr || WithinDirectories(path, run.scope->resolved_roots);
  };

  const std::string companion(KeeperCompanion(pair));
  std::string companion_path;
  std::optional<Facts> companion_facts;
  if (!companion.empty()) {
    if (!StructureHolds(before, pair.keep, companion)) return refused;
    std::optional<std::string> path = server_.ResolveOriginal(companion, before);
    if (!path || !in_scope(*path)) return refused;
    // The facts are taken before the content is verified. A write during verification then shows
    // up as a difference in the second pass instead of becoming the baseline.
    companion_facts = Facts::Of(*path);
    if (!companion_facts || !companion_facts->regular || companion_facts->size == 0) {
      return refused;
    }
    // The request carries a revision and a digest for a second still, so it gets the full
    // verification. For a live video it carries only an id, so the video's size and mtime seconds
    // are checked against the revision the catalog recorded.
    if (const auto& still = pair.keep.additional_still) {
      auto verified = VerifyAsset(server_, before, still->file_id, still->revision, still->sha256);
      if (!verified || verified->status != kVerified) return refused;
    } else {
      const SnapshotMember* video = before.Member(companion);
      if (video == nullptr ||
          identity::Revision(companion_facts->size, companion_facts->mtime.tv_sec, "") !=
              video->live_video_revision) {
        return refused;
      }
    }
    companion_path = std::move(*path);
  }

  // What the first pass saw of one side, held by value so that it can be compared with the catalog
  // and disk after a refresh.
  struct Checked {
    std::string asset_key;
    std::string path;
    Facts facts;
  };
  std::optional<std::string_view> keeper_type;
  // Has to run for the keeper before the copy: the keeper's call sets `keeper_type`, which the
  // copy's call dereferences. The copy gets an empty companion, so its asset must consist of that
  // one file.
  auto check = [&](const DuplicateItem& item, bool keeper) -> std::optional<Checked> {
    const std::string_view own_companion = keeper ? std::string_view(companion) : "";
    if (!StructureHolds(before, item, own_companion)) return std::nullopt;
    std::optional<std::string_view> type = ContentType(before, item.file_id);
    if (!type || (*type != "still" && *type != "video")) return std::nullopt;
    if (keeper) {
      // A companion belongs to a still image only; a keeper of type "video" that names one is
      // refused.
      if (!companion.empty() && *type != "still") return std::nullopt;
      keeper_type = type;
    } else if (*type != *keeper_type) {
      // Equal digests are not enough: a still and a video entry are never treated as copies of
      // each other.
      return std::nullopt;
    }
    std::optional<std::string> path = server_.ResolveOriginal(item.file_id, before);
    if (!path || !in_scope(*path)) return std::nullopt;
    // Taken before VerifyAsset reads the file, for the same reason as the companion's facts above.
    std::optional<Facts> facts = Facts::Of(*path);
    if (!facts || !facts->regular) return std::nullopt;
    auto verified = VerifyAsset(server_, before, item.file_id, item.revision, item.sha256);
    if (!verified || verified->status != kVerified) return std::nullopt;
    return Checked{std::string(before.Member(item.file_id)->asset_key), std::move(*path), *facts};
  };
  std::optional<Checked> keeper = check(pair.keep, true);
  if (!keeper) return refused;
  std::optional<Checked> copy = check(pair.remove, false);
  if (!copy) return refused;
  // Two names of one file are no duplicates: deleting one would lose both.
  if (keeper->path == copy->path || keeper->facts.SameFile(copy->facts)) return refused;
  // The companion must be a file of its own. If it were a hard link to the keeper there would be
  // only one file behind both names, and if it resolved to the copy's path it would go to the
  // Trash with it.
  if (companion_facts &&
      (companion_path == keeper->path || companion_path == copy->path ||
       companion_facts->SameFile(keeper->facts) || companion_facts->SameFile(copy->facts))) {
    return refused;
  }

  // A scan may have changed the catalog or the files meanwhile.
  if (!run.Refresh(server_, store_)) return refused;
  const Catalog& after = *run.catalog;
  // Second pass over one side: same asset, same shape, same resolved path, same stat facts. The
  // digest is not computed again; unchanged inode, size and mtime stand for unchanged content.
  auto unchanged = [&](const DuplicateItem& item, const Checked& checked, std::string_view comp) {
    const SnapshotMember* member = after.Member(item.file_id);
    if (member == nullptr || member->asset_key != checked.asset_key) return false;
    if (!StructureHolds(after, item, comp)) return false;
    // An id that no longer resolves gives nullopt, which is unequal to any path, so it counts as
    // changed.
    if (server_.ResolveOriginal(item.file_id, after) != checked.path) return false;
    std::optional<Facts> now = Facts::Of(checked.path);
    return now && now->Same(checked.facts);
  };
  if (!unchanged(pair.keep, *keeper, companion) || !unchanged(pair.remove, *copy, "")) {
    return refused;
  }
  if (companion_facts) {
    if (server_.ResolveOriginal(companion, after) != companion_path) return refused;
    std::optional<Facts> now = Facts::Of(companion_path);
    if (!now || !now->Same(*companion_facts)) return refused;
    if (!OriginalInLibraryScope(companion_path, run.scope)) return refused;
  }
  // The scope was taken from the request before the files were verified, which can take a while,
  // so it is checked once more right before the move.
  if (!server_.LibraryScopeStillCurrent(r)) return refused;

  // Built from the first-pass facts, not from a new stat, so the file being moved has to match the
  // one whose digest was verified.
  const usertrash::FileIdentity expected = copy->facts.Identity();
  auto removed = RemoveUserPhoto(copy->path, &expected);
  if (!removed) {
    // A copy that changed in the last instant failed verification; anything
    // else is a failed move.
    if (base::Is(removed.error(), usertrash::ErrFileChanged)) return refused;
    return DuplicateFailure{removed.error().Message(), true};
  }
  return std::nullopt;
}

// A refused pair answers 409. A move that failed after verification answers 200 with the copy
// listed under `failed`, the same shape a batch uses.
void Deletions::HandleDuplicateDelete(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "POST") {
    httpx::WriteError(w, "method not allowed", 405);
    return;
  }
  DuplicatePair pair;
  auto body = ReadBodyPrefix(r, kBodyLimit);
  std::optional<base::JSON> value;
  if (body) {
    if (auto parsed = base::ParseFirstJSON(*body)) value = std::move(*parsed);
  }
  if (!value || !ReadDuplicatePair(*value, pair)) {
    httpx::WriteError(w, "invalid body", 400);
    return;
  }
  if (std::string reason = NormalizeDuplicatePair(pair); !reason.empty()) {
    httpx::WriteError(w, reason, 400);
    return;
  }
  // Held until the handler returns, so the snapshot, the removal and the catalog update happen
  // under one lock.
  std::unique_lock lock = LockFor(r);
  if (!lock) return;
  auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    WriteErrorJSON(w, 409, kVerificationFailed);
    return;
  }
  DuplicateRun run{r, LibraryScopeFrom(r), *catalog};
  std::optional<DuplicateFailure> failure = RemoveDuplicate(run, pair);
  if (failure && !failure->unlink) {
    WriteErrorJSON(w, 409, failure->reason);
    return;
  }
  std::vector<std::string> deleted;
  std::vector<DeleteFailure> failed;
  if (failure) {
    failed.push_back({pair.remove.file_id, failure->reason});
  } else {
    deleted.push_back(pair.remove.file_id);
  }
  base::JSONWriter json;
  json.BeginObject();
  std::map<std::string, std::string> oriented;
  if (!deleted.empty()) {
    // Read from the run's catalog instead of the local `catalog`, because Refresh may have moved
    // the run to a newer generation.
    oriented[pair.remove.file_id] = std::string(OrientedDigest(*run.catalog, pair.remove.file_id));
  }
  // By now the file is already in the Trash, so a failed update still reports it under `deleted`
  // along with the error.
  if (auto pruned = PruneRemoved(deleted, oriented); !pruned) {
    json.Field("deleted", deleted);
    WriteFailures(json, failed);
    json.Field("error", "files deleted but catalog update failed: " + pruned.error().Message());
    json.EndObject();
    WriteJSONStatus(w, 500, json);
    return;
  }
  json.Field("deleted", deleted);
  WriteFailures(json, failed);
  json.EndObject();
  EncodeJSON(w, json);
}

void Deletions::HandleDuplicateDeleteBatch(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "POST") {
    httpx::WriteError(w, "method not allowed", 405);
    return;
  }
  // The extra byte exposes an oversized body: 1048576 bytes pass, 1048577 are refused instead of
  // being cut off and parsed.
  auto body = ReadBodyPrefix(r, kBodyLimit + 1);
  if (!body || body->size() > kBodyLimit) {
    httpx::WriteError(w, "invalid body", 400);
    return;
  }
  std::vector<DuplicatePair> pairs;
  {
    auto value = base::ParseFirstJSON(*body);
    // A null body or an object without `pairs` decodes to an empty list and is then refused by the
    // emptiness check, with the same "invalid batch" as a malformed one.
    bool decoded = value.has_value() && (value->is_null() || value->is_object());
    if (decoded && value->is_object()) {
      auto list = value->find("pairs");
      decoded = list == value->end() || ReadDuplicatePairs(*list, pairs).has_value();
    }
    if (!decoded || pairs.empty() || pairs.size() > kMaxPairs) {
      httpx::WriteError(w, "invalid batch", 400);
      return;
    }
  }
  // Copies must be unique, while one keeper may serve several pairs. Keepers are collected first
  // and compared only after the loop, because a later pair may remove what an earlier one keeps:
  // with keep A, remove B and then keep C, remove A, the clash shows only once both are read.
  std::set<std::string> copies;
  std::vector<std::string> keepers;
  for (DuplicatePair& pair : pairs) {
    if (std::string reason = NormalizeDuplicatePair(pair); !reason.empty()) {
      httpx::WriteError(w, reason, 400);
      return;
    }
    if (!copies.insert(pair.remove.file_id).second) {
      httpx::WriteError(w, "duplicate remove", 400);
      return;
    }
    keepers.push_back(pair.keep.file_id);
    if (!pair.keep.live_video_file_id.empty()) keepers.push_back(pair.keep.live_video_file_id);
    if (pair.keep.additional_still) keepers.push_back(pair.keep.additional_still->file_id);
  }
  for (const std::string& keeper : keepers) {
    if (copies.contains(keeper)) {
      httpx::WriteError(w, "keeper selected for deletion", 400);
      return;
    }
  }

  std::unique_lock lock = LockFor(r);
  if (!lock) return;
  auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    httpx::WriteError(w, "catalog unavailable", 503);
    return;
  }
  const DeleteJobContext* job = r.Context().Get<DeleteJobContext>();
  // Null when the request does not run as a delete job; the batch then cannot be cancelled and
  // records no progress.
  DeleteJobControl* control = job != nullptr ? job->control.get() : nullptr;
  // One run serves all pairs, so a catalog refreshed for one pair is also the starting point of
  // the next.
  DuplicateRun run{r, LibraryScopeFrom(r), *catalog};
  std::vector<std::string> deleted;
  std::vector<DeleteFailure> failed;
  std::map<std::string, std::string> oriented;
  bool cancelled = false;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Cancellation is noticed only between pairs; a removal under way is finished. With 5 pairs
    // and a request seen at i = 2, pairs 2, 3 and 4 are listed as "cancelled" and recorded as
    // failures, so each pair is still recorded exactly once.
    if (control != nullptr && control->CancelRequested()) {
      for (size_t j = i; j < pairs.size(); ++j) {
        failed.push_back({pairs[j].remove.file_id, "cancelled"});
        control->Record(false);
      }
      cancelled = true;
      break;
    }
    const DuplicatePair& pair = pairs[i];
    // A refusal and a failed move are handled alike here: the reason is listed and the batch goes
    // on with the next pair.
    if (std::optional<DuplicateFailure> failure = RemoveDuplicate(run, pair)) {
      failed.push_back({pair.remove.file_id, std::move(failure->reason)});
      if (control != nullptr) control->Record(false);
      continue;
    }
    deleted.push_back(pair.remove.file_id);
    oriented[pair.remove.file_id] = std::string(OrientedDigest(*run.catalog, pair.remove.file_id));
    if (control != nullptr) control->Record(true);
  }
  // `cancelled` is set only where `control` was found non-null, so no null check is needed.
  if (cancelled) control->MarkStopped();

  base::JSONWriter json;
  json.BeginObject();
  // Runs once for the whole batch and also after a cancellation, since copies moved before the
  // stop must leave the catalog too.
  if (auto pruned = PruneRemoved(deleted, oriented); !pruned) {
    json.Field("deleted", deleted);
    WriteFailures(json, failed);
    json.Field("error", "files deleted but catalog update failed: " + pruned.error().Message());
    json.EndObject();
    WriteJSONStatus(w, 500, json);
    return;
  }
  if (!cancelled) {
    base::Logf("serve: 批量副本删除 request={} deleted={} failed={}", pairs.size(), deleted.size(),
               failed.size());
  }
  json.Field("deleted", deleted);
  WriteFailures(json, failed);
  json.EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
