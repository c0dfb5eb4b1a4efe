/*
 * Turns scanned logical assets into manifest assets and matching state records, making or reusing
 * one thumbnail per displayable member. Expand splits an asset whose stills or motion clip do not
 * belong to one shot; Build takes one asset, settles its capture time, then runs BuildMember on
 * its members. BuildMember compares the file with the stored catalog and goes to ReuseMember or
 * ProcessMember, and both fill a manifest member and a state record side by side. RemoveSuperseded
 * and RemoveUnwritten take a finished record and delete thumbnail files by comparing it with the
 * stored catalog. The lookups in tables_ are shared by nearly all of these steps.
 */
#include "internal/pipeline/processor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/catalog/catalog.h"
#include "internal/contentkind/contentkind.h"
#include "internal/perceptual/perceptual.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::pipeline {

namespace {

// Any stat failure counts as absent, and since stat follows symbolic links, a dangling link does
// too.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The version is stored with the hashes because ReusePHash accepts old hashes only when their
// version equals the current one.
void SetFingerprint(state::MemberRecord& record, const perceptual::Signature& sig) {
  record.ahash = sig.average_hash;
  record.dhash = sig.difference_hash;
  record.block_means = sig.block_means;
  record.phash_version = std::string(perceptual::Version);
}

}  // namespace

// The revision is derived from the file name alone. A still must match both the id and the digest,
// a video cover only the id; an empty path or a name in neither form gives an empty revision.
std::string ThumbnailRevision(std::string_view file_id, std::string_view thumbnail,
                              std::string_view digest) {
  if (thumbnail.empty()) return "";
  const std::string name = base::PathBase(std::string(thumbnail));
  if (!digest.empty() && thumbnails::IsStillFilename(name, file_id, digest)) {
    return thumbnails::StillRevision(digest);
  }
  if (name == thumbnails::VideoFilename(file_id))
    return std::string(thumbnails::kVideoCoverVersion);
  return "";
}

// Ids are cut from a pool of random bytes, so one fetch serves kIDsAtOnce calls. The pool length
// is an exact multiple of kIDBytes, so used_ lands exactly on the end and the equality test is
// enough to trigger a refill. If the fetch fails, the error returns before used_ is reset.
base::Result<std::string> FileIDMaker::NewFileID() {
  if (used_ == pool_.size()) {
    pool_ = TRY(base::RandomBytes(kIDBytes * kIDsAtOnce));
    used_ = 0;
  }
  std::string id = base::HexEncode(std::string_view(pool_).substr(used_, kIDBytes));
  used_ += kIDBytes;
  return id;
}

// Hashes the file in 1 MiB chunks, so memory use does not grow with file size. An empty file is
// not an error: the first read returns 0 and the result is the digest of no data.
base::Result<std::string> FileContentSHA256(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a child program started while the hash is
  // running.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  constexpr size_t kChunk = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n < 0) {
      // A signal can interrupt read before it delivers data; that is not a file error, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and make the error report the wrong cause.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::Os("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  // The array has room for the largest digest OpenSSL supports, so length picks out the 32 bytes
  // SHA-256 really wrote.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// Decides by sniffed content, not by role or extension, so a file with the video role can still be
// treated as a picture. RAW counts as not still here even if it is decodable, and so does a file
// whose format cannot be sniffed.
bool StillContent(const std::string& source) {
  auto format = thumbnails::SniffFormat(source);
  if (!format) return false;
  return *format != thumbnails::Format::kRaw && *format != thumbnails::Format::kVideo &&
         thumbnails::Decodable(*format);
}

display::Issue MemberProblem(const std::string& source, int64_t size, std::string_view role,
                             bool has_thumbnail, std::string_view thumb_error) {
  // A thumbnail proves the member can be shown, and a live video never gets one of its own, so
  // neither is reported as a problem.
  if (has_thumbnail || role == scan::RoleName(scan::MemberRole::kLiveVideo)) {
    return display::Issue(display::kNoIssue);
  }
  // Tested before sniffing, so an empty file is reported as empty rather than as unreadable.
  if (size <= 0) return display::Issue(display::kEmpty);
  auto format = thumbnails::SniffFormat(source);
  if (!format) return display::Issue(display::kNoIssue);
  switch (*format) {
    case thumbnails::Format::kVideo:
      return display::ClassifyContainerFile(source, size);
    case thumbnails::Format::kUnknown:
      return display::Issue(display::kUnreadable);
    case thumbnails::Format::kRaw:
      return display::Issue(display::kNoIssue);
    default:
      // Reached by picture formats without a thumbnail. Without an error text nothing was tried
      // and failed, as when thumbnails are switched off, so no issue is raised.
      return display::Issue(thumb_error.empty() ? display::kNoIssue : display::kUnreadable);
  }
}

AssetProcessor::AssetProcessor(const Config& config, ProcessorTables tables)
    : config_(config),
      thumb_dir_(base::PathJoin(config.out_dir, kThumbDirName)),
      extractor_(config.videos),
      tables_(std::move(tables)) {
  if (extractor_.binary.empty()) extractor_.binary = "ffmpeg";
  // The callbacks capture this, and claims points into tables_, so the rules are valid only while
  // the processor stays at the address where it was built. They use the member tables_ because the
  // constructor argument has already been moved from.
  rules_.resolve = [this](std::string_view path) { return ResolveSource(path); };
  rules_.capture = config_.capture;
  rules_.claims = &tables_.capture_claims;
  rules_.stored_digest = [this](std::string_view file_id) -> std::string {
    const std::optional<StoredMember> member =
        tables_.stored ? tables_.stored->FindMember(file_id) : std::nullopt;
    // An empty string tells the rules that no digest is stored for this id.
    return member ? std::string(member->sha256) : std::string();
  };
  rules_.file_digest = FileContentSHA256;
  rules_.durations = config_.video_durations;
}

// Asks whether the motion clip belongs to a single cluster of stills. The first still that has an
// entry in times decides alone; later ones are not tried, unlike in MatchingShot.
bool AssetProcessor::ShotMatches(const std::vector<std::string>& shot,
                                 const std::map<std::string, scan::CaptureTime>& times,
                                 const capturetime::MotionClock& clock) const {
  for (const std::string& still : shot) {
    if (!times.contains(still)) continue;
    const capturetime::ReliableTime t = rules_.ReliableCapture(still);
    return scan::ConfirmLivePair(clock.duration, t.time, clock.capture.time, t.reliable,
                                 clock.capture.reliable);
  }
  // No still had a reliable time, so a default time marked unreliable is passed and
  // ConfirmLivePair decides from the clip's own data.
  return scan::ConfirmLivePair(clock.duration, scan::CaptureTime{}, clock.capture.time, false,
                               clock.capture.reliable);
}

// Returns the index of the first shot with a still that pairs with the clip, or -1. Without a
// reliable clip time there is nothing to choose between shots by, so it gives up at once rather
// than attach the clip to the wrong one.
int AssetProcessor::MatchingShot(const std::vector<std::vector<std::string>>& shots,
                                 const std::map<std::string, scan::CaptureTime>& times,
                                 const capturetime::MotionClock& clock) const {
  if (!clock.capture.reliable) return -1;
  for (size_t i = 0; i < shots.size(); ++i) {
    for (const std::string& still : shots[i]) {
      auto t = times.find(still);
      if (t == times.end()) continue;
      if (scan::ConfirmLivePair(clock.duration, t->second, clock.capture.time, true,
                                clock.capture.reliable)) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// Stills are first clustered into shots by capture time, then the motion clip is given to the shot
// it fits or set apart. The result holds at least one asset.
std::vector<scan::LogicalAsset> AssetProcessor::Expand(const scan::LogicalAsset& asset) const {
  const std::string live = asset.LiveVideoMember();
  const std::vector<std::string> stills = asset.StillMembers();
  // With no stills, or one still and no clip, there is nothing to split, and the capture times
  // need not be read.
  if (stills.empty() || (stills.size() == 1 && live.empty())) return {asset};

  std::map<std::string, scan::CaptureTime> times;
  for (const std::string& still : stills) {
    const capturetime::ReliableTime t = rules_.ReliableCapture(still);
    // Unreliable times are left out of the map instead of stored with a flag, so clustering and
    // pair matching treat a missing entry as an unknown time.
    if (t.reliable) times[still] = t.time;
  }
  const std::vector<std::vector<std::string>> shots = scan::StillClusters(stills, times);
  auto with_live = [&live](std::vector<std::string> members) {
    members.push_back(live);
    return members;
  };

  if (shots.size() == 1) {
    if (live.empty()) return {scan::LogicalAsset::SubAsset(asset.key, stills)};
    const capturetime::MotionClock clock = rules_.MotionClockOf(asset);
    scan::LogicalAsset together = scan::LogicalAsset::SubAsset(asset.key, with_live(stills));
    if (ShotMatches(shots.front(), times, clock)) return {together};
    std::optional<scan::DetachedMotion> split = scan::DetachLiveMotion(together);
    // If the clip cannot be detached, the asset is returned as it came in, so no member is lost.
    if (!split) return {asset};
    return {std::move(split->stills), std::move(split->motion)};
  }

  const capturetime::MotionClock clock =
      live.empty() ? capturetime::MotionClock{} : rules_.MotionClockOf(asset);
  const int match = live.empty() ? -1 : MatchingShot(shots, times, clock);
  const std::optional<std::string> primary = scan::PrimaryMember(asset.members);
  std::vector<scan::LogicalAsset> out;
  for (size_t i = 0; i < shots.size(); ++i) {
    const std::vector<std::string>& shot = shots[i];
    const bool holds_primary =
        primary && std::find(shot.begin(), shot.end(), *primary) != shot.end();
    // The shot holding the asset's primary member keeps the old key, so the asset keeps its
    // identity after a split. Other shots are keyed by their own primary. For shots {A} and {B}
    // with A as primary, the first keeps asset.key and the second gets the key B.
    std::string key = holds_primary ? asset.key : scan::PrimaryMember(shot).value_or(asset.key);
    out.push_back(scan::LogicalAsset::SubAsset(
        std::move(key), static_cast<int>(i) == match ? with_live(shot) : shot));
  }
  // A clip that fits none of the shots becomes an asset of its own, keyed by its path, so it does
  // not vanish from the result.
  if (!live.empty() && match < 0) out.push_back(scan::LogicalAsset::SubAsset(live, {live}));
  return out;
}

std::optional<state::ProcessedMember> AssetProcessor::Processed(std::string_view file_id) const {
  const std::optional<StoredMember> member =
      tables_.stored ? tables_.stored->FindMember(file_id) : std::nullopt;
  if (!member) return std::nullopt;
  return StoredCatalog::Processed(*member);
}

// Finds the scan root from the first path component, falling back to the root with the empty name.
// The search starts at index 1 so that a leading slash is kept as part of the name:
// "/photos/a.jpg" looks up "/photos", while "a.jpg" has no component to look up and goes to the
// fallback.
std::optional<std::string> AssetProcessor::RootBase(std::string_view catalog_path) const {
  if (catalog_path.empty()) return std::nullopt;
  const size_t slash = catalog_path.find('/', 1);
  if (slash != std::string_view::npos) {
    auto it = tables_.roots.find(std::string(catalog_path.substr(0, slash)));
    if (it != tables_.roots.end()) return it->second;
  }
  auto anonymous = tables_.roots.find("");
  if (anonymous != tables_.roots.end()) return anonymous->second;
  return std::nullopt;
}

namespace {

std::string_view DropLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Drops the root component: "/photos/2020/a.jpg" becomes "2020/a.jpg". A path with one component,
// such as "/a.jpg", loses only its slash.
std::string_view RelativeWithin(std::string_view catalog_path) {
  std::string_view path = DropLeadingSlash(catalog_path);
  if (path.find('/', 1) != std::string_view::npos) path.remove_prefix(path.find('/') + 1);
  return path;
}

}  // namespace

base::Result<std::string> AssetProcessor::ResolveSource(std::string_view catalog_path) const {
  std::optional<std::string> root = RootBase(catalog_path);
  if (!root) {
    return base::Failf("路径 {} 不属于任何已配置的扫描根", base::Quote(catalog_path));
  }
  const std::string_view path = DropLeadingSlash(catalog_path);
  // When the unnamed root is the only one, paths carry no root component, so the first directory
  // must stay: "2020/a.jpg" resolves to 2020/a.jpg below that root.
  const bool named = !tables_.roots.contains("") || tables_.roots.size() >= 2;
  if (named && path.find('/', 1) != std::string_view::npos) {
    return base::PathJoin(*root, RelativeWithin(catalog_path));
  }
  return base::PathJoin(*root, path);
}

// Reuse needs an unchanged file, a stored thumbnail path, and that thumbnail still on disk. A
// deleted thumbnail therefore gets made again even if the source is the same. True also guarantees
// a stored member, which BuildMember relies on when it dereferences stored.
bool AssetProcessor::CanReuse(const AssignedFile& assigned) const {
  if (tables_.files == nullptr || !tables_.files->Unchanged(assigned)) return false;
  const std::optional<StoredMember> stored =
      tables_.stored ? tables_.stored->FindMember(assigned.file_id) : std::nullopt;
  if (!stored || stored->thumbnail.empty()) return false;
  return Exists(base::PathJoin(config_.out_dir, stored->thumbnail));
}

void AssetProcessor::ReusePHash(const std::string& thumbnail_file,
                                const state::ProcessedMember& stored,
                                state::MemberRecord& record) const {
  // An average hash of 0 is read as no fingerprint. In that case, or after a version change, the
  // hash is computed from the thumbnail, which spares decoding the source again.
  if (stored.phash_version == perceptual::Version && stored.ahash != 0) {
    record.ahash = stored.ahash;
    record.dhash = stored.dhash;
    record.block_means = stored.block_means;
    record.phash_version = stored.phash_version;
    return;
  }
  std::optional<perceptual::Signature> sig = thumbnails::PHashOfFile(thumbnail_file);
  if (sig && sig->Valid()) SetFingerprint(record, *sig);
}

// Fills in the digest for video and live video members that no earlier step has hashed. It reads
// the whole file, so a digest already present ends it at once. A read failure leaves the digest
// empty and does not fail the member.
void AssetProcessor::EnsureVideoDigest(const std::string& source, MemberOutcome& out) const {
  if (!out.member.content_sha256.empty()) return;
  const std::string& role = out.member.role;
  if (role != scan::RoleName(scan::MemberRole::kVideo) &&
      role != scan::RoleName(scan::MemberRole::kLiveVideo)) {
    return;
  }
  if (StillContent(source)) return;
  auto digest = FileContentSHA256(source);
  if (!digest || digest->empty()) return;
  out.member.content_sha256 = *digest;
  out.record.sha256 = *digest;
}

// Deletes the thumbnails that a new record replaces. The lookup must still return the previous
// state: if it already gave the new one, both names would match and nothing would be removed.
void AssetProcessor::RemoveSuperseded(const state::AssetRecord& record) const {
  for (const state::MemberRecord& m : record.members) {
    const std::optional<state::ProcessedMember> stored = Processed(m.file_id);
    if (!stored || m.thumbnail.empty() || m.thumbnail == stored->thumbnail) continue;
    const std::string old = base::PathBase(stored->thumbnail);
    const std::string& id = m.file_id;
    // Only names this pipeline gives to this id qualify, including the older forms: for id "ab"
    // and prior version "x" that is "ab-x.jpg". Any other file named in the catalog is left in
    // place.
    bool managed = old == id + ".jpg" || old == thumbnails::StillFilename(id, stored->sha256) ||
                   old == thumbnails::VideoFilename(id);
    for (std::string_view version : thumbnails::kPriorVideoCacheVersions) {
      managed = managed || old == fmt::format("{}-{}.jpg", id, version);
    }
    if (managed) ::unlink(base::PathJoin(thumb_dir_, old).c_str());
  }
}

// Undoes the thumbnails of a record by deleting those the catalog does not already refer to.
void AssetProcessor::RemoveUnwritten(const state::AssetRecord& record) const {
  for (const state::MemberRecord& m : record.members) {
    if (m.thumbnail.empty()) continue;
    // A thumbnail taken over from the catalog is still its.
    const std::optional<state::ProcessedMember> stored = Processed(m.file_id);
    if (stored && stored->thumbnail == m.thumbnail) continue;
    ::unlink(base::PathJoin(thumb_dir_, base::PathBase(m.thumbnail)).c_str());
  }
}

void AssetProcessor::ReuseMember(const std::string& source, const state::ProcessedMember& stored,
                                 bool still_current, MemberOutcome& out) const {
  const bool is_video = out.member.role == scan::RoleName(scan::MemberRole::kVideo);
  int64_t duration = stored.duration_millis;
  // A duration missing from the stored state is probed now, so reuse fills the gap. A current
  // still thumbnail means the file is a picture despite its role, so it has no duration to look
  // for.
  if (is_video && !still_current && duration <= 0) {
    if (auto probed = config_.video_durations.DurationMillis(source)) duration = *probed;
  }
  out.member.thumbnail = stored.thumbnail;
  out.member.content_sha256 = stored.sha256;
  out.member.width = stored.width;
  out.member.height = stored.height;
  out.member.thumb_error = stored.thumb_error;
  out.member.duration_millis = duration;
  out.record.sha256 = stored.sha256;
  out.record.width = stored.width;
  out.record.height = stored.height;
  out.record.duration_millis = duration;
  out.record.thumbnail = stored.thumbnail;
  out.record.thumb_error = stored.thumb_error;
  // Must follow the copy of the stored digest; otherwise the digest would look missing and the
  // whole video would be read again.
  EnsureVideoDigest(source, out);
  if (out.member.role == scan::RoleName(scan::MemberRole::kStill)) {
    ReusePHash(base::PathJoin(config_.out_dir, stored.thumbnail), stored, out.record);
  }
}

void AssetProcessor::MakeVideoCover(const std::string& source, MemberOutcome& out) const {
  auto format = thumbnails::SniffFormat(source);
  if (format && *format == thumbnails::Format::kVideo) {
    const display::Issue issue = display::ClassifyContainerFile(source, out.member.size);
    // Content that cannot yield a frame is not passed to the extractor, and no error text is set.
    // MemberProblem classifies the same file again later and reports the specific issue.
    if (issue == display::kEmpty || issue == display::kAudioOnly || issue == display::kIncomplete) {
      return;
    }
  }
  const std::string name = thumbnails::VideoFilename(out.member.file_id);
  auto extracted =
      extractor_.Extract(source, base::PathJoin(thumb_dir_, name), thumbnails::kThumbnailMaxEdge);
  if (!extracted) {
    out.member.thumb_error = extracted.error().Message();
    out.record.thumb_error = out.member.thumb_error;
    return;
  }
  // Records hold the path relative to the output directory, while the extractor was given the full
  // path in thumb_dir_.
  out.member.thumbnail = base::PathJoin(kThumbDirName, name);
  out.record.thumbnail = out.member.thumbnail;
}

void AssetProcessor::MakeStillThumbnail(const std::string& source,
                                        const state::ProcessedMember* stored, bool reusable,
                                        bool is_primary, MemberOutcome& out) const {
  const std::string& id = out.member.file_id;
  // Placed under its final name at once: every change to the one thumbnail
  // directory waits for its lock.
  thumbnails::EncodeResult result = thumbnails::EncodeNamedByDigest(
      source,
      [&](std::string_view digest) {
        return base::PathJoin(thumb_dir_, thumbnails::StillFilename(id, digest));
      },
      thumbnails::kThumbnailMaxEdge);
  std::string final_name;
  if (result.Ok()) final_name = thumbnails::StillFilename(id, result.digest);
  // Also used after a failed encode, because the digest may be known even when no thumbnail came
  // out. Width and height are taken only as a pair, so one missing value leaves both fields alone.
  auto set_digest = [&] {
    if (result.digest.empty()) return;
    out.member.content_sha256 = result.digest;
    out.record.sha256 = result.digest;
    if (result.width > 0 && result.height > 0) {
      out.member.width = out.record.width = result.width;
      out.member.height = out.record.height = result.height;
    }
  };
  const bool is_still = out.member.role == scan::RoleName(scan::MemberRole::kStill);
  if (!result.Ok()) {
    out.member.thumb_error = out.record.thumb_error = result.error->Message();
    set_digest();
    // Runs after set_digest on purpose, so the stored digest and size replace the new ones and
    // stay consistent with the older thumbnail that is kept.
    if (reusable && stored != nullptr) {
      // An unchanged file keeps its working older thumbnail.
      out.member.thumbnail = out.record.thumbnail = stored->thumbnail;
      out.member.thumb_error = out.record.thumb_error = stored->thumb_error;
      out.member.content_sha256 = out.record.sha256 = stored->sha256;
      out.member.width = out.record.width = stored->width;
      out.member.height = out.record.height = stored->height;
      if (is_still)
        ReusePHash(base::PathJoin(config_.out_dir, stored->thumbnail), *stored, out.record);
    }
    return;
  }
  out.member.thumbnail = out.record.thumbnail = base::PathJoin(kThumbDirName, final_name);
  set_digest();
  if (is_still) {
    auto sig = thumbnails::PHashOfFile(base::PathJoin(thumb_dir_, final_name));
    if (sig && sig->Valid()) SetFingerprint(out.record, *sig);
  }
  // The primary member has the video role but decoded as a still, so Build must list the whole
  // asset as an image.
  if (out.member.role == scan::RoleName(scan::MemberRole::kVideo) && is_primary) {
    out.makes_image = true;
  }
}

base::Result<void> AssetProcessor::ProcessMember(const std::string& source,
                                                 const std::string& catalog_path,
                                                 const state::ProcessedMember* stored,
                                                 bool reusable, bool is_primary,
                                                 MemberOutcome& out) const {
  const std::string& role = out.member.role;
  const bool is_video = role == scan::RoleName(scan::MemberRole::kVideo);
  if (is_video) {
    // Probed even when thumbnails are off, since the duration does not depend on them.
    if (auto duration = config_.video_durations.DurationMillis(source)) {
      out.member.duration_millis = out.record.duration_millis = *duration;
    }
  }
  if (!config_.no_thumbs && role != scan::RoleName(scan::MemberRole::kLiveVideo)) {
    std::optional<std::string> root = RootBase(catalog_path);
    // Checked just before the source is read for a thumbnail. If the root is gone, the whole asset
    // fails here; otherwise the failed read would be recorded as a fault of this one file.
    if (root && catalog::RootUnavailable(*root)) {
      return std::unexpected(base::Error::WithCause(
          fmt::format("{}：出图前扫描根已消失（卷可能已被拔出）{}",
                      catalog::ErrRootUnavailable.Message(), base::Quote(*root)),
          catalog::ErrRootUnavailable));
    }
    if (is_video && !StillContent(source)) {
      MakeVideoCover(source, out);
    } else {
      MakeStillThumbnail(source, stored, reusable, is_primary, out);
    }
  }
  EnsureVideoDigest(source, out);
  return {};
}

base::Result<AssetProcessor::MemberOutcome> AssetProcessor::BuildMember(
    const std::string& path, const AssignedFile& assigned, const scan::FileEntry& entry,
    scan::MemberRole role, bool is_primary) const {
  const std::string file_id(assigned.file_id);
  const std::string source = TRY(ResolveSource(path));
  MemberOutcome out;
  out.member.file_id = file_id;
  out.member.path = path;
  out.member.role = std::string(scan::RoleName(role));
  out.member.size = entry.size;
  out.member.mod_time = entry.mod_time.time_since_epoch().count();
  out.record.file_id = file_id;
  out.record.role = out.member.role;

  const std::optional<state::ProcessedMember> processed = Processed(file_id);
  const state::ProcessedMember* stored = processed ? &*processed : nullptr;
  const bool reusable = CanReuse(assigned);
  const std::string old_name = stored != nullptr ? base::PathBase(stored->thumbnail) : "";
  // The name contains the digest, so comparing it with the name built from the stored digest shows
  // whether the thumbnail is in the current naming form.
  const bool still_current = stored != nullptr && !stored->sha256.empty() &&
                             old_name == thumbnails::StillFilename(file_id, stored->sha256);
  const bool cover_current = stored != nullptr && old_name == thumbnails::VideoFilename(file_id);
  const bool want = !config_.no_thumbs;
  const bool is_video = role == scan::MemberRole::kVideo;
  // Sniffing reads the file, so it happens only where the answer matters.
  const bool still_redo =
      want && !still_current &&
      (!is_video || (stored != nullptr && !stored->sha256.empty() && StillContent(source)));
  // Picture content is excluded because it never gets a video cover name and would otherwise be
  // redone on each run.
  const bool video_redo = want && is_video && !cover_current && !StillContent(source);

  if (reusable && !still_redo && !video_redo) {
    ReuseMember(source, *stored, still_current, out);
    // Reuse skips MakeStillThumbnail, which normally sets this flag, so a video-role primary with
    // a still thumbnail needs it set here to remain an image.
    if (still_current && is_video && is_primary) out.makes_image = true;
  } else {
    TRY(ProcessMember(source, path, stored, reusable, is_primary, out));
  }
  // Computed last, because it needs the final thumbnail name and digest from whichever branch ran.
  out.member.thumbnail_revision =
      ThumbnailRevision(file_id, out.member.thumbnail, out.member.content_sha256);
  const bool has_thumbnail = !out.member.thumbnail.empty();
  out.observation = {
      .size = entry.size,
      .has_cover = has_thumbnail,
      .problem =
          MemberProblem(source, entry.size, out.member.role, has_thumbnail, out.member.thumb_error),
  };
  return out;
}

// Gives nullopt, not an error, when the asset has no primary member or the file tables do not know
// it. Errors from the time rules or from a member are passed on and no partial asset is returned.
base::Result<std::optional<BuiltAsset>> AssetProcessor::Build(
    const scan::LogicalAsset& asset) const {
  std::optional<std::string> primary = scan::PrimaryMember(asset.members);
  if (!primary) return std::nullopt;
  if (tables_.files == nullptr) return std::nullopt;
  const std::optional<AssignedFile> assigned = tables_.files->Assigned(*primary);
  const scan::FileEntry* entry = tables_.files->Entry(*primary);
  if (!assigned || entry == nullptr) return std::nullopt;
  const std::string primary_id(assigned->file_id);
  std::string kind = scan::KindOf(*primary) == scan::Kind::kVideo ? "video" : "image";
  const std::string revision = tables_.files->Revision(*assigned);

  std::optional<state::AssetFacts> facts;
  if (tables_.reuse_facts && tables_.stored != nullptr) {
    if (const std::optional<StoredAsset> stored = tables_.stored->FindAsset(asset.key)) {
      facts = StoredCatalog::Facts(*stored);
    }
  }
  const capturetime::AssetTime time =
      TRY(rules_.DecideAssetTime({.catalog_path = *primary,
                                  .file_id = primary_id,
                                  .mod_time = entry->mod_time.time_since_epoch().count()},
                                 facts ? &*facts : nullptr, CanReuse(*assigned)));
  // A clip without a still is not a live photo, whatever IsLivePhoto says.
  const bool live = !asset.StillMember().empty() && asset.IsLivePhoto();

  BuiltAsset built;
  manifest::Asset& m = built.asset;
  m.ref = {.source_id = config_.device_id, .source_item_id = primary_id, .revision = revision};
  m.key = asset.key;
  m.is_live_photo = live;
  m.time = time.taken_at;
  m.time_source = time.time_source;
  if (!time.camera.make.empty() || !time.camera.model.empty() || !time.camera.lens.empty()) {
    m.camera = manifest::Camera{
        .make = time.camera.make, .model = time.camera.model, .lens = time.camera.lens};
  }
  if (time.camera.location) {
    m.gps = manifest::GeoPoint{.latitude = time.camera.location->latitude,
                               .longitude = time.camera.location->longitude};
  }
  state::AssetRecord& r = built.record;
  r.key = asset.key;
  r.revision = revision;
  r.primary_file_id = primary_id;
  r.taken_at = time.taken_at;
  r.time_source = time.time_source;
  r.is_live_photo = live;
  r.camera = time.camera;

  std::vector<display::MemberObservation> observations;
  for (const std::string& path : asset.members) {
    const std::optional<AssignedFile> member_id = tables_.files->Assigned(path);
    const scan::FileEntry* member_entry = tables_.files->Entry(path);
    // A member without an id or a scan entry is left out, and the remaining members are still
    // built.
    if (!member_id || member_entry == nullptr) continue;
    MemberOutcome out =
        TRY(BuildMember(path, *member_id, *member_entry, asset.RoleOf(path), path == *primary));
    if (out.makes_image) kind = "image";
    observations.push_back(std::move(out.observation));
    m.members.push_back(std::move(out.member));
    r.members.push_back(std::move(out.record));
  }
  // Set after the loop, since the first guess from the primary's path may have been changed to
  // image by its content. The classification below relies on this final value.
  m.kind = r.kind = kind;

  int64_t width = 0;
  int64_t height = 0;
  // Classification uses the primary's size. Both values stay 0 if its size is unknown.
  for (const state::MemberRecord& member : r.members) {
    if (member.file_id == primary_id) {
      width = member.width;
      height = member.height;
      break;
    }
  }
  const contentkind::Classification classification = contentkind::Classify({
      .path = *primary,
      .is_video = kind == "video",
      .width = width,
      .height = height,
      .make = time.camera.make,
      .model = time.camera.model,
      .software = time.camera.software,
  });
  m.display_issue = r.display_issue = display::AssetIssue(observations);
  m.content_kind = r.content_kind = std::string(classification.kind);
  m.screen_recording = r.screen_recording = classification.screen_recording;
  return built;
}

}  // namespace korvalin::pipeline
