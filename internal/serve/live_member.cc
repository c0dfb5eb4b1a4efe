// The motion video of a live photo, sent after its still was backed up:
// written beside the still under the still's base name, so that the next
// scan pairs the two.

#include <sys/stat.h>

#include <array>

#include "internal/access/access.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/serve/uploads.h"
#include "internal/serve/verify.h"

namespace korvalin::serve {
namespace {

using std::string_view;

constexpr string_view kMemberPrefix = "/v1/companion-member/";
constexpr string_view kMemberTempPrefix = ".korvalin-member-";
constexpr std::array<string_view, 3> kLiveVideoExtensions = {".mov", ".mp4", ".m4v"};

constexpr string_view kMsgNotWritable = "目标目录不在可写范围内";
constexpr string_view kMsgStemDiffers = "参数不合法：filename 需与静帧同基名";
constexpr string_view kMsgNotLiveVideo = "参数不合法：只接受实况动态轨的视频扩展名";
constexpr string_view kMsgTaken = "同名文件已存在且内容不同";

// The last element of `name` without its extension, in lower case.
std::string StemOfName(string_view name) {
  std::string base = base::PathBase(name);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base::AsciiLower(base);
}

// The size of the regular file at `path`; nullopt when there is none (or a
// directory is there).
std::optional<int64_t> OccupantSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

void Backups::HandleCompanionMember(httpx::ResponseWriter& w, httpx::Request& r) {
  const string_view still_id = string_view(r.Path()).substr(kMemberPrefix.size());
  if (!ValidFileID(still_id)) return httpx::NotFound(w, r);
  const string_view filename = base::TrimSpace(r.Query().Get("filename"));
  const string_view digest = base::TrimSpace(r.Query().Get("sha256"));
  if (!ValidUploadFilename(filename)) return httpx::WriteError(w, kMsgBadFilename, 400);
  if (!ValidDigest(digest)) return httpx::WriteError(w, kMsgBadDigest, 400);

  auto catalog = server_.ReadSnapshot();
  if (!catalog) return httpx::WriteError(w, kMsgCatalogRead, 500);
  std::optional<std::string> still = server_.ResolveOriginal(still_id, **catalog);
  if (!still) return httpx::NotFound(w, r);
  // A Photos item has no folder on disk to put a video in.
  if (still->starts_with(kPhotosystemPrefix)) return httpx::WriteError(w, kMsgNotWritable, 403);
  const std::string dir = base::PathDir(*still);
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (!access::ValidateDirForWrite(
          dir, scope != nullptr ? scope->resolved_roots : server_.AllowedRoots())) {
    return httpx::WriteError(w, kMsgNotWritable, 403);
  }
  if (StemOfName(filename) != StemOfName(*still)) return httpx::WriteError(w, kMsgStemDiffers, 400);
  const std::string extension = base::AsciiLower(base::PathExt(filename));
  if (std::find(kLiveVideoExtensions.begin(), kLiveVideoExtensions.end(), extension) ==
      kLiveVideoExtensions.end()) {
    return httpx::WriteError(w, kMsgNotLiveVideo, 400);
  }

  const std::string target = base::PathJoin(dir, filename);
  // The video may already be there (a phone that sends it again): its
  // content decides, before the body is read.
  auto answer_existing = [&](int64_t size) {
    auto same = FileMatchesDigest(target, digest);
    if (!same) return httpx::WriteError(w, kMsgReadExisting, 500);
    if (!*same) return httpx::WriteError(w, kMsgTaken, 409);
    WriteBackupAnswer(w, kAlreadyPresent, digest, server_.RelativeToAllowed(target), size);
  };
  if (std::optional<int64_t> size = OccupantSize(target)) return answer_existing(*size);

  std::optional<ReceivedBody> body = ReceiveChecked(w, r, dir, kMemberTempPrefix, digest);
  if (!body) return;
  if (auto placed = Place(body->file, target); !placed) {
    // Someone put a file there meanwhile: it is judged as one found before.
    if (base::Is(placed.error(), base::ErrExist)) {
      if (std::optional<int64_t> size = OccupantSize(target)) return answer_existing(*size);
    }
    return httpx::WriteError(w, kMsgPlace, 500);
  }
  const std::string answer_path = server_.RelativeToAllowed(target);
  activity_.Note(answer_path, target, body->bytes, clock_.Now());
  WriteBackupAnswer(w, kStored, digest, answer_path, body->bytes);
}

}  // namespace korvalin::serve
