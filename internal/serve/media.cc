// Thumbnails and originals: the files phones download, streamed from disk
// with byte ranges and conditional requests.

#include "internal/serve/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/serve/verify.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kThumbnailsPrefix = "/v1/thumbnails/";
constexpr std::string_view kOriginalsPrefix = "/v1/originals/";
constexpr std::string_view kCatalogUnreadable = "目录库读取失败";
constexpr std::string_view kPhotosOriginalUnavailable = "系统照片原图不可用";
constexpr std::string_view kVideoThumbnailRevision = "sdr-v2";
constexpr std::string_view kJpegSuffix = ".jpg";
constexpr auto kPhotoskitTimeout = std::chrono::seconds(900);
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Missing thumbnails are logged up to this count, then every kMissLogEvery-th.
constexpr uint64_t kMissLogFirst = 20;
constexpr uint64_t kMissLogEvery = 50;
// Thumbnails up to this size may be answered on an I/O thread, whole.
constexpr int64_t kQuickThumbnailBytes = 128 * 1024;

// The id after `prefix` when it is a file id; a view into `path`.
std::optional<std::string_view> FileIDAfter(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (!ValidFileID(path)) return std::nullopt;
  return path;
}

void AppendDecimal(std::string& out, int64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A thumbnail opened for one answer, kept on the handler's stack: its size
// and time, and reads of it.
class ThumbnailFile : public httpx::ContentSource {
 public:
  // Takes over `fd`, opened from `path`, which must outlive this.
  ThumbnailFile(int fd, std::string_view path) : fd_(fd), path_(path) {}
  ~ThumbnailFile() override { ::close(fd_); }
  ThumbnailFile(const ThumbnailFile&) = delete;
  ThumbnailFile& operator=(const ThumbnailFile&) = delete;

  // Whether the file is a regular one, whose size and time it then has.
  bool Examine() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = st.st_size;
    mod_time_ = httpx::ModTimeOf(st.st_mtim);
    return true;
  }
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }
  int64_t Size() const override { return size_; }
  int Descriptor() const override { return fd_; }
  base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const override {
    return httpx::ReadFileAt(fd_, buffer, offset, path_);
  }

 private:
  int fd_;
  std::string_view path_;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point mod_time_{};
};

}  // namespace

std::string_view ContentTypeForPath(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::AsciiLower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},       {".tif", "image/tiff"},  {".tiff", "image/tiff"},
      {".webp", "image/webp"},     {".heic", "image/heic"}, {".heif", "image/heic"},
      {".mov", "video/quicktime"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
  };
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

base::Result<photosystem::Helper> PhotoskitHelper() {
  std::string bin = photosystem::FindHelper("");
  if (bin.empty()) return base::Fail("korvalind-photoskit not found");
  return photosystem::Helper{
      .bin = std::move(bin),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPhotoskitTimeout)};
}

// The directory's part of PathJoin(dir, name) for any plain file name: the
// join of a one-letter name, less the letter.
std::string JoinPrefix(const std::string& dir) {
  std::string prefix = base::PathJoin(dir, "x");
  prefix.pop_back();
  return prefix;
}

Media::Media(ServerImpl& server, std::string thumbnail_dir, base::CancelToken stop)
    : server_(server),
      thumbnail_dir_(std::move(thumbnail_dir)),
      thumbnail_prefix_(JoinPrefix(thumbnail_dir_)),
      photos_(base::PathJoin(base::PathDir(thumbnail_dir_), "photosystem-originals"),
              std::move(stop)) {}

void Media::HandleThumbnail(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<std::string_view> id = FileIDAfter(r.Path(), kThumbnailsPrefix);
  if (!id) return httpx::NotFound(w, r);
  auto catalog = server_.ReadSnapshot();
  if (!catalog) return httpx::WriteError(w, kCatalogUnreadable, 500);
  // Not quick: it always answers, so there is no false to act on.
  (void)ServeThumbnail(w, r, *id, **catalog, /*quick=*/false);
}

bool Media::QuickThumbnail(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<std::string_view> id = FileIDAfter(r.Path(), kThumbnailsPrefix);
  if (!id) {
    httpx::NotFound(w, r);
    return true;
  }
  ServerImpl::SnapshotLease catalog = server_.LeaseCurrentSnapshot();
  if (!catalog) return false;
  return ServeThumbnail(w, r, *id, *catalog, /*quick=*/true);
}

bool Media::ServeThumbnail(httpx::ResponseWriter& w, httpx::Request& r, std::string_view id,
                           const Catalog& catalog, bool quick) {
  const std::string_view v = r.Query().Get("v");
  const SnapshotMember* member = catalog.Member(id);
  const bool oriented = member != nullptr && member->oriented_thumbnail;
  const bool video = member != nullptr && member->video_thumbnail;
  if (!v.empty() && member == nullptr) {
    httpx::NotFound(w, r);
    return true;
  }

  // The file's path, built once: its name is the tail, and an oriented
  // still's revision is the middle of its name. Built where the thread's
  // last thumbnail's was.
  thread_local std::string path_buffer;
  std::string& path = path_buffer;
  path.clear();
  path.reserve(thumbnail_prefix_.size() + id.size() + 96);
  path.append(thumbnail_prefix_);
  const size_t name_at = path.size();
  if (oriented) {
    thumbnails::AppendStillFilename(path, id, member->rendition.digest);
  } else {
    path.append(id);
    if (video) path.append(1, '-').append(kVideoThumbnailRevision);
    path.append(kJpegSuffix);
  }
  std::string_view name = std::string_view(path).substr(name_at);
  std::string odd_name;
  if (name.find('/') != std::string_view::npos) {
    // A stored digest holding a slash: joined, and cleaned, as any path.
    odd_name = name;
    path = base::PathJoin(thumbnail_dir_, odd_name);
    name = odd_name;
  }

  bool immutable = false;
  if (!v.empty()) {
    const std::string_view thumbnail_revision =
        oriented ? name.substr(id.size() + 1, name.size() - id.size() - 1 - kJpegSuffix.size())
        : video  ? kVideoThumbnailRevision
                 : member->revision;
    if (v != thumbnail_revision && v != member->revision) {
      httpx::NotFound(w, r);
      return true;
    }
    // Addressed by its content: the phone never needs to ask again.
    immutable = v == thumbnail_revision;
  }
  if (!server_.VisibleToRequest(r, catalog, id)) {
    httpx::NotFound(w, r);
    return true;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (quick) return false;  // the worker logs the miss
    const base::Error error = base::Error::Os("open", path, errno);
    const uint64_t n = thumb_miss_logged_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kMissLogFirst || n % kMissLogEvery == 0) {
      base::Logf("[THUMB-MISS] n={} fileId={} oriented={} video={} path={} err={}", n, id, oriented,
                 video, path, error.Message());
    }
    httpx::NotFound(w, r);
    return true;
  }
  ThumbnailFile file(fd, path);
  if (!file.Examine() || (quick && file.Size() > kQuickThumbnailBytes)) {
    if (quick) return false;
    httpx::NotFound(w, r);
    return true;
  }

  w.Headers().Set("Content-Type", "image/jpeg");
  // "\"<name>-<mtime seconds>-<size>\""
  thread_local std::string etag_buffer;
  std::string& etag = etag_buffer;
  etag.clear();
  etag.reserve(name.size() + 48);
  etag.append(1, '"').append(name).append(1, '-');
  AppendDecimal(etag, UnixSeconds(file.ModTime()));
  etag.append(1, '-');
  AppendDecimal(etag, file.Size());
  etag.append(1, '"');
  w.Headers().Set("ETag", etag);
  w.Headers().Set("Cache-Control", immutable ? kImmutable : "no-cache");
  httpx::ServeContent(w, r, name, file.ModTime(), file);
  return true;
}

void Media::HandleOriginal(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<std::string_view> id = FileIDAfter(r.Path(), kOriginalsPrefix);
  if (!id) return httpx::NotFound(w, r);
  auto catalog = server_.ReadSnapshot();
  if (!catalog) return httpx::WriteError(w, kCatalogUnreadable, 500);
  // Not quick: it always answers.
  (void)ServeOriginal(w, r, *id, **catalog, /*quick=*/false);
}

bool Media::QuickOriginal(httpx::ResponseWriter& w, httpx::Request& r) {
  // Several ranges would be read into the reply here: left to a worker.
  if (r.Headers().Get("Range").find(',') != std::string_view::npos) return false;
  std::optional<std::string_view> id = FileIDAfter(r.Path(), kOriginalsPrefix);
  if (!id) return false;
  std::shared_ptr<const Catalog> catalog = server_.CurrentSnapshotNoWait();
  if (!catalog) return false;
  return ServeOriginal(w, r, *id, *catalog, /*quick=*/true);
}

bool Media::ServeOriginal(httpx::ResponseWriter& w, httpx::Request& r, std::string_view id,
                          const Catalog& catalog, bool quick) {
  std::optional<std::string> path = server_.ResolveOriginal(id, catalog);
  if (!path || !OriginalInLibraryScope(*path, LibraryScopeFrom(r))) {
    if (quick) return false;
    httpx::NotFound(w, r);
    return true;
  }
  if (path->starts_with(kPhotosystemPrefix)) {
    // Exported on demand, which may take minutes.
    if (quick) return false;
    auto cached = photos_.Materialize(*path);
    if (!cached) {
      base::Logf("serve: 系统照片原图导出失败 fileId={} err={}", id, cached.error().Message());
      httpx::WriteError(w, kPhotosOriginalUnavailable, 502);
      return true;
    }
    *path = std::move(*cached);
  }
  auto file = httpx::FileContent::Open(*path);
  if (!file) {
    if (quick) return false;
    httpx::NotFound(w, r);
    return true;
  }

  w.Headers().Set("Content-Type", ContentTypeForPath(*path));
  w.Headers().Set("Cache-Control", "no-cache");
  httpx::ServeContent(w, r, base::PathBase(*path), (*file)->ModTime(), **file);
  return true;
}

}  // namespace korvalin::serve
