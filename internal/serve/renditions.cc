// Image renditions: a fresh JPEG of a still, made only from exactly the
// bytes the catalog describes, one at a time in the whole process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/serve/media.h"
#include "internal/serve/scope.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/serve/verify.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kRenditionsPrefix = "/v1/renditions/";
constexpr int kMaxEdgeLimit = 4096;
constexpr std::string_view kSourceChanged = "source changed";
constexpr std::string_view kCatalogUnavailable = "catalog unavailable";

// max_edge: a decimal integer from 1 to 4096.
std::optional<int> ParseMaxEdge(std::string_view text) {
  int value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kMaxEdgeLimit) return std::nullopt;
  return value;
}

bool SameRecord(const RenditionMember& a, const RenditionMember& b) {
  return a.size == b.size && a.mod_time == b.mod_time && a.digest == b.digest &&
         a.width == b.width && a.height == b.height && a.still == b.still;
}

// The source, links followed, is a regular file of the record's size and
// modification second.
bool SourceUnchanged(const std::string& path, const RenditionMember& record) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == record.size &&
         st.st_mtim.tv_sec == record.mod_time;
}

int ClampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 0, INT_MAX)); }

// A new empty file "korvalin-rendition-*.jpg" in the system's temporary
// directory; both it and the ".tmp" sibling the encoder may write through
// are removed when this goes.
class RenditionFile {
 public:
  static base::Result<RenditionFile> Create() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string random = TRY(base::RandomHex(8));
      std::string path = base::PathJoin(dir, "korvalin-rendition-" + random + ".jpg");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The encoder writes by name.
        ::close(fd);
        return RenditionFile(std::move(path));
      }
      if (errno != EEXIST) return std::unexpected(base::Error::Os("open", path, errno));
    }
    return base::Fail("rendition: no unused temporary name");
  }

  RenditionFile(RenditionFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RenditionFile& operator=(RenditionFile&&) = delete;
  ~RenditionFile() { Remove(); }

  // Unlinks both names; a descriptor already open keeps the content.
  void Remove() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    ::unlink((path_ + ".tmp").c_str());
    path_.clear();
  }

  const std::string& Path() const { return path_; }

 private:
  explicit RenditionFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Holds the process's rendition slot until the request is done with it.
class SlotHold {
 public:
  explicit SlotHold(RenditionGate& gate) : gate_(gate) {}
  ~SlotHold() { gate_.Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  RenditionGate& gate_;
};

}  // namespace

RenditionGate& RenditionGate::Process() {
  // Never destroyed: a request may still hold it while the process ends.
  static RenditionGate* gate = new RenditionGate;
  return *gate;
}

bool RenditionGate::Acquire(const base::CancelToken& token) {
  // Registered before the lock is taken: a token already cancelled runs the
  // callback at once, on this thread.
  const uint64_t callback = token.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool acquired = false;
  {
    std::unique_lock lock(mu_);
    const uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    cv_.wait(lock, [&] { return token.IsCancelled() || (!held_ && queue_.front() == ticket); });
    acquired = !token.IsCancelled();
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    if (acquired) held_ = true;
    // The next in line may be free to go now that this one left the queue.
    cv_.notify_all();
  }
  token.RemoveCallback(callback);
  return acquired;
}

void RenditionGate::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

size_t RenditionGate::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Media::HandleRendition(httpx::ResponseWriter& w, httpx::Request& r) {
  std::string_view requested = r.Path();
  if (requested.starts_with(kRenditionsPrefix)) requested.remove_prefix(kRenditionsPrefix.size());
  if (!ValidFileID(requested)) return httpx::NotFound(w, r);
  const std::string id(requested);
  const std::string v(r.Query().Get("v"));
  const std::optional<int> max_edge = ParseMaxEdge(r.Query().Get("max_edge"));
  if (v.empty() || !max_edge) return httpx::WriteError(w, "invalid revision or max_edge", 400);

  auto catalog = server_.ReadSnapshot();
  if (!catalog) return httpx::WriteError(w, kCatalogUnavailable, 500);
  std::optional<std::string> path = server_.ResolveOriginal(id, **catalog);
  if (!path) return httpx::NotFound(w, r);
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope != nullptr && !WithinDirectories(*path, scope->resolved_roots)) {
    return httpx::NotFound(w, r);
  }
  const SnapshotMember* member = (*catalog)->Member(id);
  if (member == nullptr) return httpx::NotFound(w, r);
  // Views into `catalog`, which this request holds to its end.
  const RenditionMember& record = member->rendition;
  if (member->revision != v) return httpx::WriteError(w, "stale revision", 409);
  if (!record.still) return httpx::WriteError(w, "not a still image", 415);
  if (!ValidDigest(record.digest)) return httpx::WriteError(w, "source identity unavailable", 409);

  RenditionGate& gate = RenditionGate::Process();
  if (!gate.Acquire(r.Token())) return;  // the client went away while it waited
  std::optional<SlotHold> hold(std::in_place, gate);

  if (!SourceUnchanged(*path, record)) return httpx::WriteError(w, kSourceChanged, 409);
  if (record.size < 1 || record.size > thumbnails::kRenditionByteLimit) {
    return httpx::WriteError(w, "image exceeds source limit", 415);
  }
  // The catalog as it is now must still describe the same bytes; 500 when it
  // cannot be read, false when it does not.
  auto catalog_unchanged = [&]() -> base::Result<bool> {
    auto fresh = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
    if (!fresh) return std::unexpected(fresh.error());
    const SnapshotMember* now = (*fresh)->Member(id);
    return now != nullptr && server_.ResolveOriginal(id, **fresh) == path && now->revision == v &&
           SameRecord(now->rendition, record);
  };
  auto unchanged = catalog_unchanged();
  if (!unchanged) return httpx::WriteError(w, kCatalogUnavailable, 500);
  if (!*unchanged) return httpx::WriteError(w, kSourceChanged, 409);
  if (!server_.LibraryScopeStillCurrent(r)) return httpx::WriteError(w, kSourceChanged, 409);

  auto temp = RenditionFile::Create();
  if (!temp) return httpx::WriteError(w, "temporary storage unavailable", 500);
  const thumbnails::EncodeResult encoded =
      thumbnails::EncodeVerifiedRendition(*path, temp->Path(), *max_edge, record.digest,
                                          ClampToInt(record.width), ClampToInt(record.height));
  if (r.Token().IsCancelled()) return;
  if (!encoded.digest.empty() && encoded.digest != record.digest) {
    return httpx::WriteError(w, kSourceChanged, 409);
  }
  if (!SourceUnchanged(*path, record)) return httpx::WriteError(w, kSourceChanged, 409);
  if (encoded.error) {
    const bool unsupported = base::Is(*encoded.error, thumbnails::ErrUnsupportedFormat) ||
                             base::Is(*encoded.error, thumbnails::ErrDecodeSource);
    return unsupported ? httpx::WriteError(w, "unsupported image", 415)
                       : httpx::WriteError(w, "image encoding failed", 500);
  }
  unchanged = catalog_unchanged();
  if (!unchanged) return httpx::WriteError(w, kCatalogUnavailable, 500);
  if (!*unchanged || !SourceUnchanged(*path, record)) {
    return httpx::WriteError(w, kSourceChanged, 409);
  }
  if (encoded.digest != record.digest || !server_.LibraryScopeStillCurrent(r)) {
    return httpx::WriteError(w, kSourceChanged, 409);
  }

  auto file = httpx::FileContent::Open(temp->Path());
  if (!file) return httpx::WriteError(w, "image unavailable", 500);
  // The open file is all the answer needs: nothing is left in the temporary
  // directory while it is sent, nor if the process dies meanwhile.
  temp->Remove();
  w.Headers().Set("Content-Type", "image/jpeg");
  w.Headers().Set("Cache-Control", "no-store");
  // The slot covers the rendering only: a client that reads slowly (or not
  // at all) must not hold up every other phone's renditions.
  hold.reset();
  // Returns once the body is written (all but a last small piece that the
  // server sends after the handler).
  httpx::ServeContent(w, r, id + ".jpg", (*file)->ModTime(), **file);
}

}  // namespace korvalin::serve
