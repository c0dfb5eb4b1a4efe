// The removal steps every deletion shares, and the single-asset deletion.

#include "internal/serve/deletion.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/photosystem/photosystem.h"
#include "internal/serve/media.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kAssetsPrefix = "/v1/assets/";
constexpr auto kPhotosDeleteTimeout = std::chrono::minutes(5);
constexpr std::string_view kRemovedNote = "已从磁盘删除；是否可恢复取决于该设备自身的回收站/快照。";
constexpr std::string_view kWritePermissionHint =
    "多为 daemon 运行用户对照片目录无写权限（容器需以 PUID/PGID 或 root 运行，且挂载可写）。";

// Follows links, and counts a failed stat of whatever kind as no directory, so a root that cannot
// be examined is treated like a missing one.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteNotInCatalog(httpx::ResponseWriter& w, std::string_view file_id) {
  base::JSONWriter json;
  json.BeginObject().Field("assetID", file_id).Field("status", "not_in_catalog").EndObject();
  WriteJSONStatus(w, 404, json);
}

// The failure answer goes out without Cache-Control, as phones have always
// received it.
void WriteDeleteFailed(httpx::ResponseWriter& w, std::string_view file_id, int removed,
                       const std::vector<std::string>& errors) {
  base::JSONWriter json;
  json.BeginObject()
      .Field("assetID", file_id)
      .Field("errors", errors)
      .Field("hint", kWritePermissionHint)
      .Field("removed", removed)
      .Field("status", "failed")
      .EndObject();
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(500);
  // The client gone: the connection notices, and there is no other answer.
  (void)w.Write(json.str() + "\n");
}

}  // namespace

// The returned view owns nothing: keep the catalog alive while using it. It is also empty for a
// member without an oriented thumbnail.
std::string_view OrientedDigest(const Catalog& catalog, std::string_view file_id) {
  const SnapshotMember* member = catalog.Member(file_id);
  if (member == nullptr || !member->oriented_thumbnail) return {};
  return member->rendition.digest;
}

Deletions::Deletions(ServerImpl& server, state::Store& store, std::string thumbnail_dir)
    : server_(server), store_(store), thumbnail_dir_(std::move(thumbnail_dir)) {}

std::unique_lock<std::mutex> Deletions::LockFor(const httpx::Request& r) {
  std::unique_lock lock(delete_mu_);
  // Checked after the wait, not before it: a client may leave while an earlier deletion holds the
  // lock. The caller has to test the returned lock and stop when it holds nothing.
  if (r.Token().IsCancelled()) lock.unlock();
  return lock;
}

base::Result<void> Deletions::RemoveUserPhoto(const std::string& path,
                                              const usertrash::FileIdentity* expected) {
  if (path.starts_with(kPhotosystemPrefix)) return RemovePhotosystemMember(path);
  // The path was resolved inside a library folder, which the catalog walks
  // without following links. The move walks down from that folder again
  // without following links, so a folder swapped for a link since the path
  // was resolved cannot send a file from elsewhere to the Trash.
  auto catalog = server_.ReadSnapshot();
  if (!catalog) return std::unexpected(catalog.error());
  std::optional<std::string> root;
  for (const auto& [name, dir] : (*catalog)->roots) {
    auto abs = MakeAbsolute(dir);
    if (!abs) continue;
    // The path came in with its links resolved, so the folder must be resolved too or the two
    // would not compare. When that fails, the plain absolute path stands in.
    std::string resolved = ResolveLinks(*abs).value_or(*abs);
    // Library folders can be nested. With /photos and /photos/trip, the path /photos/trip/a.jpg
    // lies in both and the longer one, /photos/trip, wins. Comparing lengths is enough, because
    // two folders that hold the same path lie one inside the other.
    if (PathWithin(resolved, path) && (!root || resolved.size() > root->size())) {
      root = std::move(resolved);
    }
  }
  if (!root) return base::Fail("usertrash: " + path + " is outside the library folders");
  return usertrash::MoveBeneath(*root, path, expected);
}

base::Result<void> Deletions::RemovePhotosystemMember(const std::string& path) {
  std::optional<std::string> local_id = photosystem::LocalIDFromPath(path);
  if (!local_id) return base::Fail("invalid photosystem path");
  photosystem::Helper helper = TRY(PhotoskitHelper());
  helper.timeout = kPhotosDeleteTimeout;
  // Not the request's token: a deletion the tool has begun runs to its end.
  TRY(helper.Delete(base::CancelToken(), {*local_id}));
  server_.media().photos_originals().Remove(*local_id);
  return {};
}

void Deletions::RemoveThumbnails(std::string_view file_id, std::string_view digest) {
  // The id becomes part of a file name handed to unlink, so one that is not a valid file id
  // removes nothing.
  if (!ValidFileID(file_id)) return;
  const std::string id(file_id);
  std::vector<std::string> names = {id + ".jpg", id + "-sdr-v2.jpg", id + "-sdr-v1.jpg"};
  // With digest 77 the name ends in -orientation-v1-77.jpg. Without the digest this file cannot be
  // named and stays behind.
  if (!digest.empty()) names.push_back(id + "-orientation-v1-" + std::string(digest) + ".jpg");
  for (const std::string& name : names) {
    // A thumbnail that is not there is what we want.
    ::unlink(base::PathJoin(thumbnail_dir_, name).c_str());
  }
}

// A step that leaves doubt answers false, because HandleDeleteAsset drops the catalog row on true.
bool Deletions::MemberGoneFromDisk(std::string_view file_id, const Catalog& catalog) const {
  const SnapshotMember* member = catalog.Member(file_id);
  if (member == nullptr || member->original.empty()) return false;
  if (member->original.starts_with(kPhotosystemPrefix)) {
    // A Photos item is not looked up with stat: failing to resolve is enough to count it as gone.
    return !server_.ResolveOriginal(file_id, catalog);
  }
  std::optional<std::string> path = server_.AbsolutePath(member->original, catalog);
  if (!path) return false;
  std::optional<std::string> root = RootBaseFor(catalog.roots, member->original);
  // Without this check a missing root would give ENOENT for the files below it, and an unplugged
  // volume would look like a mass deletion.
  if (!root || !IsDirectory(*root)) return false;
  struct stat st;
  // Only ENOENT proves absence; a stat refused with EACCES, for example, leaves the question open
  // and gives false.
  return ::stat(path->c_str(), &st) != 0 && errno == ENOENT;
}

base::Result<void> Deletions::PruneRemoved(const std::vector<std::string>& removed,
                                           const std::map<std::string, std::string>& oriented) {
  if (removed.empty()) return {};
  TRY(store_.PruneFiles(removed));
  for (const std::string& id : removed) {
    auto digest = oriented.find(id);
    RemoveThumbnails(id, digest == oriented.end() ? std::string_view() : digest->second);
  }
  return {};
}

// One id removes its whole asset, so asking for the still of a live photo takes the video as well.
// Members are handled one after another and a failure does not stop the rest, which is why a 500
// answer can still report removed files.
void Deletions::HandleDeleteAsset(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "DELETE") {
    w.Headers().Set("Allow", "DELETE");
    httpx::WriteError(w, "方法不允许", 405);
    return;
  }
  std::string_view requested = r.Path();
  if (requested.starts_with(kAssetsPrefix)) requested.remove_prefix(kAssetsPrefix.size());
  if (!ValidFileID(requested)) {
    httpx::NotFound(w, r);
    return;
  }
  const std::string id(requested);
  std::unique_lock lock = LockFor(r);
  if (!lock) return;
  // The lock comes first: a snapshot taken before the wait could still list files that the
  // deletion ahead has removed.
  auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    httpx::WriteError(w, "目录库读取失败", 500);
    return;
  }
  const Catalog& snapshot = **catalog;
  const LibraryScope* scope = LibraryScopeFrom(r);
  const SnapshotMember* target = snapshot.Member(id);
  if (target == nullptr || target->original.empty() ||
      (scope != nullptr &&
       !server_.FileVisible(snapshot, id, scope->resolved_roots, scope->system_photos))) {
    WriteNotInCatalog(w, id);
    return;
  }
  std::vector<std::string> members;
  for (const SnapshotMember& member : snapshot.MembersOf(target->asset_key)) {
    members.emplace_back(member.file_id);
  }
  if (members.empty()) members.push_back(id);
  // Declared after the lock and before the reservation is tried, so it runs on each way out from
  // here and, destructors going in reverse order, while the lock is still held.
  ReleaseOnExit release(reservations_);
  if (!ReserveMutationPair(reservations_, r, server_, snapshot, members, {})) {
    httpx::WriteError(w, "file reserved by delete job", 409);
    return;
  }

  std::vector<std::string> failures;
  int removed = 0;
  for (const std::string& member : members) {
    if (std::optional<std::string> path = server_.ResolveOriginal(member, snapshot)) {
      // The check above covered the target alone. Another member can lie elsewhere, such as the
      // video of a live photo whose still is in the library; it is then reported and left in
      // place.
      if (!OriginalInLibraryScope(*path, scope)) {
        failures.push_back(member + ": 不在本图库目录内");
        continue;
      }
      // Asked again for each resolved member just before its move, because permissions can change
      // while earlier members are being removed.
      if (!server_.LibraryScopeStillCurrent(r)) {
        failures.push_back(member + ": 图库权限已变化");
        continue;
      }
      // A file that is already gone counts as removed.
      auto moved = RemoveUserPhoto(*path);
      if (!moved && !base::Is(moved.error(), base::ErrNotExist)) {
        failures.push_back(member + ": " + moved.error().Message());
        continue;
      }
    } else if (!MemberGoneFromDisk(member, snapshot)) {
      failures.push_back(member + ": 路径不在授权目录内或无法解析");
      continue;
    }
    RemoveThumbnails(member, OrientedDigest(snapshot, member));
    // By here the file is moved or known to be gone. A failed row removal is reported but does not
    // skip the count: removed counts files, so it may be 1 next to an error for the same member.
    if (auto deleted = store_.DeleteFile(member); !deleted) {
      failures.push_back(member + ": 目录库清除失败: " + deleted.error().Message());
    }
    ++removed;
  }

  if (!failures.empty()) {
    base::Logf("serve: 删除失败 asset={} removed={} errors={}", id, removed,
               base::FormatList(failures));
    WriteDeleteFailed(w, id, removed, failures);
    return;
  }
  base::JSONWriter json;
  json.BeginObject()
      .Field("assetID", id)
      .Field("members", removed)
      .Field("note", kRemovedNote)
      .Field("status", "deleted")
      .EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
