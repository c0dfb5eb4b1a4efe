// assets.jsonl and recently-deleted.jsonl: reading the asset lines and moving
// deleted ones, under the library's lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "photoskit/photolibrary/photolibrary_internal.h"

namespace korvalin::photolibrary::internal {
namespace {

// Dates and durations must turn into 64-bit whole numbers (durations after
// multiplying by 1000) without overflow.
constexpr double kDateLimit = 9.2e18;
// A factor of 1000 lower than kDateLimit: 9.2e15 seconds times 1000 is 9.2e18 milliseconds, still
// below the int64_t maximum of about 9.223e18.
constexpr double kDurationLimit = 9.2e15;

// The match is exact and case-sensitive. An unrecognised text is not an error here, so the asset
// still loads with kUnknown.
MediaType ParseMediaType(std::string_view text) {
  if (text == "image") return MediaType::kImage;
  if (text == "video") return MediaType::kVideo;
  if (text == "audio") return MediaType::kAudio;
  return MediaType::kUnknown;
}

// Empty text stands for an absent key, as the caller's string starts out empty. Unlike an unknown
// media type, an unknown policy is an error and makes the whole line bad.
base::Result<DeletePolicy> ParseDeletePolicy(std::string_view text) {
  if (text.empty() || text == "allow") return DeletePolicy::kAllow;
  if (text == "deny") return DeletePolicy::kDeny;
  if (text == "silent") return DeletePolicy::kSilent;
  return base::Failf("\"deletePolicy\" {} is not allow, deny or silent", base::Quote(text));
}

// The resources of an asset; a file named relative to the library is taken
// from its directory.
base::Result<void> ReadResources(const base::JSON& list, const std::string& directory,
                                 std::vector<Resource>& resources, base::JSONTarget target) {
  if (!list.is_array()) return std::unexpected(base::JSONTypeError(list, target));
  for (const base::JSON& item : list) {
    int64_t type = 0;
    std::string file;
    const base::JSONField fields[] = {{"type", &type}, {"file", &file}};
    if (!item.is_object()) return base::Fail("a resource is not an object");
    TRY_WRAP(base::ReadJSONObject(item, fields, {"photolibrary.Resource"}), "resource");
    // The number is read as 64 bits and checked before the narrowing cast below, so 4294967297 is
    // refused rather than wrapping round to 1.
    if (type < 1 || type > INT32_MAX) return base::Failf("resource type {} is not valid", type);
    if (file.empty()) return base::Fail("resource without \"file\"");
    if (file.front() != '/') file = base::PathJoin(directory, file);
    resources.push_back({.type = static_cast<int>(type), .file = std::move(file)});
  }
  return {};
}

// Most fields are read straight into the asset. The ones that need a check or a conversion go
// through locals first: the identifier is optional so that an absent key can be told apart, and
// the two texts are turned into enums after the read.
base::Result<Asset> ParseAssetObject(const base::JSON& object, const std::string& directory) {
  Asset asset;
  std::optional<std::string> identifier;
  std::string media_type;
  std::optional<double> duration;
  std::string policy;
  const base::JSONField fields[] = {
      {"localIdentifier", &identifier},
      {"mediaType", &media_type},
      {"pixelWidth", &asset.pixel_width},
      {"pixelHeight", &asset.pixel_height},
      {"creationDate", &asset.creation_date, {}, kDateLimit},
      {"modificationDate", &asset.modification_date, {}, kDateLimit},
      {"isFavorite", &asset.is_favorite},
      {"duration", &duration, {}, kDurationLimit},
      {"hidden", &asset.hidden},
      {"cloudOnly", &asset.cloud_only},
      {"resources", base::JSONField::Reader([&](const base::JSON& v, base::JSONTarget t) {
         return ReadResources(v, directory, asset.resources, t);
       }),
       "[]photolibrary.Resource"},
      {"renderDelayMs", &asset.render_delay_ms},
      {"renderError", &asset.render_error},
      {"degradedFirst", &asset.degraded_first},
      {"deletePolicy", &policy},
  };
  if (object.is_null()) return base::Fail("not a JSON object");
  TRY(base::ReadJSONObject(object, fields, {"photolibrary.Asset"}));
  if (!identifier) return base::Fail("no \"localIdentifier\"");
  asset.local_identifier = std::move(*identifier);
  asset.media_type = ParseMediaType(media_type);
  asset.duration = duration.value_or(0);
  if (asset.render_delay_ms < 0) return base::Fail("\"renderDelayMs\" is negative");
  asset.delete_policy = TRY(ParseDeletePolicy(policy));
  return asset;
}

std::string AssetsPath(const std::string& directory) {
  return base::PathJoin(directory, std::string(kAssetsFile));
}

// The carriage return counts as blank, so an empty line ending in CR LF is skipped too. An empty
// line finds no character at all and is also blank.
bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// flock(2) on the library directory for as long as it lives.
class DirectoryLock {
 public:
  // Locks the directory rather than assets.jsonl, because that file is replaced by rename: a lock
  // on it would stay with the old file while the next writer locked the new one. Blocks until any
  // other holder lets go.
  static base::Result<DirectoryLock> Take(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::Error::Os("open", directory, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::Os("flock", directory, err));
    }
    return DirectoryLock(fd);
  }
  // The source is left with -1 so that its destructor closes nothing; otherwise destroying the
  // moved-from object would release the lock while the new owner still relies on it.
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Appends `text` and flushes it to disk before the caller goes on.
base::Result<void> AppendDurably(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
  base::Result<void> done;
  // A write may take only part of the text, so what was written is cut off the front and the loop
  // goes on with the rest. An interrupted write is tried again; another error ends the loop
  // through `done`.
  while (!text.empty() && done) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      done = std::unexpected(base::Error::Os("write", path, errno));
    } else {
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The sync is skipped after a failed write, but the descriptor is closed in any case. The first
  // error is the one reported, so a close failure does not hide it.
  if (done && ::fsync(fd) != 0) done = std::unexpected(base::Error::Os("sync", path, errno));
  if (::close(fd) != 0 && done) done = std::unexpected(base::Error::Os("close", path, errno));
  return done;
}

}  // namespace

// Each failure, whether in the JSON or in a field, comes back as path, line number and reason with
// ErrBadAssetLine as its cause, so callers can test for the cause and still show where the line
// is.
base::Result<Asset> ParseAssetLine(std::string_view line, int number,
                                   const std::string& directory) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(base::Error::WithCause(
        fmt::format("{}:{}: {}", AssetsPath(directory), number, why), ErrBadAssetLine));
  };
  auto object = base::ParseJSON(line);
  if (!object) return bad("not valid JSON");
  auto asset = ParseAssetObject(*object, directory);
  if (!asset) return bad(asset.error().Message());
  return asset;
}

base::Result<std::vector<AssetLine>> ReadAssetLines(const std::string& directory) {
  const std::string path = AssetsPath(directory);
  // Without a lock this is still consistent: when a writer renames a new assets.jsonl into place
  // during the read, the open descriptor goes on reading the old file to its end.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<AssetLine>();
    return std::unexpected(base::Error::Os("open", path, errno));
  }
  // Read in pieces, a line at a time: one huge line is refused once it
  // passes the limit, before it costs more memory than that.
  std::vector<AssetLine> lines;
  std::string line;
  int number = 0;
  // Ends the line gathered so far. Blank lines are counted but not stored, which keeps the numbers
  // in errors equal to those in the file. The raw text is kept beside the parsed asset because
  // MoveToRecentlyDeleted writes it back unchanged, including keys that parsing ignores.
  auto finish = [&]() -> base::Result<void> {
    ++number;
    if (!IsBlank(line)) {
      Asset asset = TRY(ParseAssetLine(line, number, directory));
      lines.push_back({.asset = std::move(asset), .text = line});
    }
    line.clear();
    return {};
  };
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::Os("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      // Without a line feed `end` is npos and substr takes the rest of the chunk, so a line builds
      // up over several reads. With full reads, a line of 70000 bytes at the start of the file
      // arrives as 65536 and then 4464.
      line.append(chunk.substr(0, end));
      // Checked after each append, so `line` exceeds the limit by at most one buffer of 64 KiB.
      // The message uses number + 1 because finish() has not counted this line yet.
      if (line.size() > kMaxAssetLineBytes) {
        return std::unexpected(base::Error::WithCause(
            fmt::format("{}:{}: line longer than {} bytes", path, number + 1, kMaxAssetLineBytes),
            ErrBadAssetLine));
      }
      if (end == std::string_view::npos) break;
      TRY(finish());
      chunk.remove_prefix(end + 1);
    }
  }
  // The last line may lack its line feed.
  if (!line.empty()) TRY(finish());
  return lines;
}

base::Result<int> MoveToRecentlyDeleted(const std::string& directory,
                                        const std::vector<std::string>& identifiers) {
  // Held until the function returns. Reading under the same lock as the rewrite matters: a change
  // made by another writer between the two would be lost when `kept` replaces the file.
  DirectoryLock lock = TRY(DirectoryLock::Take(directory));
  const std::vector<AssetLine> lines = TRY(ReadAssetLines(directory));
  const std::set<std::string> doomed(identifiers.begin(), identifiers.end());
  std::string kept;
  std::string moved;
  int count = 0;
  for (const AssetLine& line : lines) {
    // Sorts each line into one of two texts, keeping file order in both. If several lines share a
    // doomed identifier, they all move and each one counts; an identifier without a line has no
    // effect. Blank lines were not read, so the rewritten file drops them.
    std::string& to = doomed.contains(line.asset.local_identifier) ? moved : kept;
    to.append(line.text).push_back('\n');
    if (&to == &moved) ++count;
  }
  // With no match neither file is touched.
  if (count == 0) return 0;
  // Recently deleted first: a crash in between leaves an asset in both
  // files, never in neither.
  TRY(AppendDurably(base::PathJoin(directory, std::string(kRecentlyDeletedFile)), moved));
  // A failure here is reported after the lines were already appended, so calling again appends
  // them a second time.
  TRY(base::WriteFileAtomic(AssetsPath(directory), kept));
  return count;
}

}  // namespace korvalin::photolibrary::internal
