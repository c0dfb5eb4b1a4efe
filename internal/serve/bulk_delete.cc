// Bulk deletion: up to 2000 assets by file id in one request, every member
// of each moved to the Trash one after another, the catalog pruned once at
// the end. A delete job replays it for its file ids; each file must then
// still be the one recorded when the job was accepted.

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

// 1,048,576 bytes. A full batch needs far less: 2000 ids of 32 digits, each with quotes and a
// comma, come to about 70,000 bytes.
constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kMaxFileIDs = 2000;
constexpr std::string_view kNotInCatalog = "不在目录库中";
constexpr std::string_view kNotAllowed = "路径不在授权目录内";
constexpr std::string_view kChanged = "file or asset changed";
constexpr std::string_view kRemovedNote = "已从磁盘删除；是否可恢复取决于该设备自身的回收站/快照。";

void WriteErrorJSON(httpx::ResponseWriter& w, int status, std::string_view error) {
  base::JSONWriter json;
  json.BeginObject().Field("error", error).EndObject();
  WriteJSONStatus(w, status, json);
}

// The file ids of a request body; nullopt when it does not decode.
std::optional<std::vector<std::string>> DecodeFileIDs(std::string_view body) {
  auto value = base::ParseFirstJSON(body);
  if (!value) return std::nullopt;
  std::vector<std::string> ids;
  const base::JSONField fields[] = {
      {"fileIDs",
       [&ids](const base::JSON& list, base::JSONTarget target) {
         return base::ReadJSONList(list, ids, target,
                                   [](const base::JSON& item, std::string& id, base::JSONTarget t) {
                                     return base::ReadJSON(item, id, t);
                                   });
       },
       "[]string"},
  };
  if (!base::ReadJSONObject(*value, fields, {"serve.bulkDeleteRequest"})) return std::nullopt;
  return ids;
}

// The identity a job recorded for a member, for a move that must still find
// that very file; null outside a job.
std::optional<usertrash::FileIdentity> RecordedIdentity(const httpx::Request& r,
                                                        const std::string& file_id) {
  // Null in three cases: the request is not run by a job, the job recorded nothing for this file,
  // or its record holds no file information. The move then goes ahead without comparing
  // identities.
  const DeleteJobContext* context = r.Context().Get<DeleteJobContext>();
  if (context == nullptr || !context->job) return std::nullopt;
  auto recorded = context->job->identities.find(file_id);
  if (recorded == context->job->identities.end() || !recorded->second.info) return std::nullopt;
  return usertrash::FileIdentity::Of(*recorded->second.info, true);
}

}  // namespace

// Works in two passes. The first turns the requested ids into the members of their assets,
// reserving and checking each asset as a whole; the second removes the members one by one. One
// file's failure does not stop the others: it goes into `failed`, and the answer is still 200.
// Only a bad request, an unreadable catalog or a failed pruning makes the whole request an error.
void Deletions::HandleBulkDeleteAssets(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "POST") {
    w.Headers().Set("Allow", "POST");
    httpx::WriteError(w, "方法不允许", 405);
    return;
  }
  auto body = ReadBodyPrefix(r, kBodyLimit);
  if (!body) {
    WriteErrorJSON(w, 400, "读取请求体失败");
    return;
  }
  std::optional<std::vector<std::string>> requested = DecodeFileIDs(*body);
  if (!requested) {
    WriteErrorJSON(w, 400, "请求体不是合法 JSON");
    return;
  }
  if (requested->empty()) {
    WriteErrorJSON(w, 400, "fileIDs 不能为空");
    return;
  }
  if (requested->size() > kMaxFileIDs) {
    WriteErrorJSON(w, 400, fmt::format("单批最多 {} 个 fileID", kMaxFileIDs));
    return;
  }
  // One malformed id refuses the whole batch, before the lock is taken and before any file is
  // touched.
  if (!std::all_of(requested->begin(), requested->end(), ValidFileID)) {
    WriteErrorJSON(w, 400, "fileIDs 含非法 id（需 32 位小写十六进制）");
    return;
  }
  // Held until the handler returns, so the catalog is read, the files are moved and the rows are
  // pruned under one lock.
  std::unique_lock lock = LockFor(r);
  if (!lock) return;
  auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    WriteErrorJSON(w, 500, "目录库读取失败");
    return;
  }
  const Catalog& snapshot = **catalog;
  const LibraryScope* scope = LibraryScopeFrom(r);
  // Reservations are taken asset by asset and all end with the request.
  ReleaseOnExit release(reservations_);

  std::vector<DeleteFailure> failed;
  std::vector<std::string> expanded;
  std::set<std::string> seen;
  for (const std::string& id : *requested) {
    const SnapshotMember* target = snapshot.Member(id);
    // An id the caller may not see gets the same message as one that does not exist, so the answer
    // does not reveal what other libraries hold.
    if (target == nullptr || !server_.VisibleToRequest(r, snapshot, id)) {
      failed.push_back({id, std::string(kNotInCatalog)});
      continue;
    }
    std::vector<std::string> members;
    for (const SnapshotMember& m : snapshot.MembersOf(target->asset_key)) {
      members.emplace_back(m.file_id);
    }
    if (members.empty()) members.push_back(id);
    // All members are reserved together or the asset is left out. The failure is reported once,
    // under the id that was requested.
    if (!ReserveMutationPair(reservations_, r, server_, snapshot, members, {})) {
      failed.push_back({id, "file reserved by delete job"});
      continue;
    }
    // Every member is checked before any is moved, so a change already visible here spares the
    // whole asset instead of splitting it.
    if (!std::all_of(members.begin(), members.end(), [&](const std::string& m) {
          return JobIdentityMatches(r, server_, snapshot, m);
        })) {
      failed.push_back({id, std::string(kChanged)});
      continue;
    }
    for (std::string& m : members) {
      // Two requested ids may belong to one asset: asking for both A and B of a pair yields A, B,
      // A, B, of which only the first two are kept. The set takes its copy before the string is
      // moved away.
      if (seen.insert(m).second) expanded.push_back(std::move(m));
    }
  }
  // Makes the order of removal independent of the order in the request.
  std::sort(expanded.begin(), expanded.end());

  std::vector<std::string> removed;
  std::map<std::string, std::string> oriented;
  // Notes a file as removed, with its digest from the snapshot, which still lists the file after
  // the move. PruneRemoved needs both once the loop is over.
  auto gone = [&](const std::string& id) {
    removed.push_back(id);
    oriented[id] = std::string(OrientedDigest(snapshot, id));
  };
  for (const std::string& id : expanded) {
    const SnapshotMember* member = snapshot.Member(id);
    if (member == nullptr || member->original.empty()) {
      failed.push_back({id, std::string(kNotInCatalog)});
      continue;
    }
    std::optional<std::string> path = server_.ResolveOriginal(id, snapshot);
    if (!path) {
      // A file deleted by hand no longer resolves; its folder still does.
      std::optional<std::string> lexical = server_.AbsolutePath(member->original, snapshot);
      // A file that is already gone counts as deleted, so repeating a request succeeds. For a
      // library its recorded path must lie within the library's scope; otherwise a row of another
      // library could be pruned.
      if (MemberGoneFromDisk(id, snapshot) && lexical &&
          (scope == nullptr || OriginalInLibraryScope(*lexical, scope))) {
        gone(id);
      } else {
        failed.push_back({id, std::string(kNotAllowed)});
      }
      continue;
    }
    if (!OriginalInLibraryScope(*path, scope)) {
      failed.push_back({id, "不在本图库目录内"});
      continue;
    }
    if (!member->original.starts_with(kPhotosystemPrefix)) {
      std::optional<std::string> lexical = server_.AbsolutePath(member->original, snapshot);
      if (!lexical) {
        failed.push_back({id, std::string(kNotAllowed)});
        continue;
      }
      struct stat st;
      // The recorded path is examined as well as the resolved one. If nothing is there the aim is
      // already reached and the row may go; any other error leaves the row and is reported.
      if (::stat(lexical->c_str(), &st) != 0) {
        if (errno == ENOENT) {
          gone(id);
        } else {
          failed.push_back({id, base::Error::Os("stat", *lexical, errno).Message()});
        }
        continue;
      }
    }
    // Asked again for every file, since rights can be withdrawn while a long batch runs. Files
    // moved before that stay in `removed` and are still pruned.
    if (!server_.LibraryScopeStillCurrent(r)) {
      failed.push_back({id, "图库权限已变化"});
      continue;
    }
    // The first pass checked this too, but the files before this one have been moved since, and
    // this one may have changed meanwhile.
    if (!JobIdentityMatches(r, server_, snapshot, id)) {
      failed.push_back({id, std::string(kChanged)});
      continue;
    }
    // A job's move must still find the file it recorded at the last instant.
    std::optional<usertrash::FileIdentity> expected = RecordedIdentity(r, id);
    auto moved = RemoveUserPhoto(*path, expected ? &*expected : nullptr);
    // A file that vanished between the checks and the move counts as deleted, like one that was
    // missing from the start.
    if (moved || base::Is(moved.error(), base::ErrNotExist)) {
      gone(id);
    } else if (base::Is(moved.error(), usertrash::ErrFileChanged)) {
      failed.push_back({id, std::string(kChanged)});
    } else {
      failed.push_back({id, moved.error().Message()});
    }
  }

  // Runs once for the whole batch, and only after the moves, so a row is dropped only when its
  // file is gone. If it fails the files cannot be put back here; the answer is 500 but still lists
  // them under "deleted".
  if (auto pruned = PruneRemoved(removed, oriented); !pruned) {
    base::Logf("serve: 批量删除清库失败 files={}: {}", removed.size(), pruned.error().Message());
    base::JSONWriter json;
    json.BeginObject()
        .Field("deleted", removed)
        .Field("error", "已删除文件，但目录库清除失败")
        .EndObject();
    WriteJSONStatus(w, 500, json);
    return;
  }
  base::Logf("serve: 批量删除 request={} expanded={} deleted={} failed={}", requested->size(),
             expanded.size(), removed.size(), failed.size());
  base::JSONWriter json;
  json.BeginObject().Field("deleted", removed).Key("failed");
  // Without failures the field is null, not an empty list; a client has to accept both forms.
  if (failed.empty()) {
    json.Null();
  } else {
    json.BeginArray();
    for (const DeleteFailure& failure : failed) {
      json.BeginObject().Field("fileID", failure.file_id).Field("error", failure.error).EndObject();
    }
    json.EndArray();
  }
  // "removed" counts files, not requested ids: one id whose asset has two members gives 2 when
  // both are gone.
  json.Field("note", kRemovedNote).Field("removed", static_cast<int64_t>(removed.size()));
  json.EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
