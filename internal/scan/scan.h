#pragma once

// Which files a scan looks at, and how the files of one directory that share
// a stem become one logical asset (a live photo's still and motion video, a
// RAW beside its JPEG, a HEIC beside its JPEG export).
//
// Every function here is pure and safe to call from any thread. Paths are
// relative paths; a backslash counts as a separator everywhere.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalin::scan {

// One candidate file of a scan, as the walk found it.
struct FileEntry {
  std::string rel_path;  // relative to the scan root, '/'-separated, root name first if any
  int64_t size = 0;      // bytes
  std::chrono::sys_seconds mod_time{};  // truncated to whole seconds
};

// The role of a member within its asset. Its text (RoleName) is what the
// catalog and the manifest store.
enum class MemberRole {
  kStill,      // a photo that is not RAW
  kRaw,        // a photo in the RAW set
  kLiveVideo,  // a video in an asset that also holds a photo
  kVideo,      // a video in an asset without photos
};

// "still", "raw", "liveVideo" or "video".
std::string_view RoleName(MemberRole role);

enum class Kind { kImage, kVideo };

// The kind of a file by its extension; nullopt when it is neither a photo nor
// a video extension.
std::optional<Kind> KindOf(std::string_view path);

// Whether the walk keeps a file at `rel_path` (photos and videos alike): no
// hidden or skipped segment, a photo or video extension.
bool IsCandidatePhoto(std::string_view rel_path);

// True when a directory of this name is skipped by the walk: it begins with
// "." or is one of the NAS/OS housekeeping folders.
bool IsIgnoredDirName(std::string_view name);

// True when the extension of `path` is a video extension.
bool IsVideoMember(std::string_view path);

// Files shown as one photo or video. Members are sorted in byte order; each
// has a role, "still" unless assigned otherwise.
class LogicalAsset {
 public:
  std::string key;                   // directory joined with the members' common stem
  std::vector<std::string> members;  // '/'-separated relative paths, byte order

  MemberRole RoleOf(std::string_view member) const;

  // First member (in member order) whose role is kLiveVideo, or empty.
  std::string LiveVideoMember() const;
  bool IsLivePhoto() const { return !LiveVideoMember().empty(); }
  // First member whose role is kStill, or empty.
  std::string StillMember() const;
  // Every kStill member in member order (RAW members excluded).
  std::vector<std::string> StillMembers() const;

  // A new asset with `key` and `members` (copied and sorted), roles assigned
  // over those members alone.
  static LogicalAsset SubAsset(std::string key, std::vector<std::string> members);

 private:
  friend std::vector<LogicalAsset> GroupLogicalAssets(std::span<const FileEntry> entries);

  // The members that are not stills, by path: most assets have none, and a
  // library holds hundreds of thousands of assets at once.
  std::vector<std::pair<std::string, MemberRole>> roles_;
};

// Groups the candidate entries by directory and exact stem; the assets come
// sorted by key in byte order. Entries that are not candidates are dropped.
std::vector<LogicalAsset> GroupLogicalAssets(std::span<const FileEntry> entries);

// One of WalkGroups: views of the walk's texts.
struct GroupView {
  std::string_view key;
  std::span<const std::string_view> members;  // byte order
  bool stills_only = false;                   // every member is a photo that is not RAW

  // The role the group's LogicalAsset gives `member`.
  MemberRole RoleOf(std::string_view member) const;
};

// The groups GroupLogicalAssets makes, in its order, kept as views of the
// walk's paths rather than copies: a scan holds every group of a library at
// once. The entries must outlive the groups and keep their places.
class WalkGroups {
 public:
  WalkGroups() = default;
  explicit WalkGroups(std::span<const FileEntry> entries);
  WalkGroups(WalkGroups&&) = default;
  WalkGroups& operator=(WalkGroups&&) = default;

  size_t size() const { return groups_.size(); }
  GroupView operator[](size_t at) const {
    const Group& group = groups_[at];
    return {.key = group.key,
            .members = std::span(paths_).subspan(group.first, group.count),
            .stills_only = group.stills_only};
  }
  // The group as GroupLogicalAssets gives it.
  LogicalAsset Asset(size_t at) const;

 private:
  struct Group {
    std::string_view key;
    uint32_t first = 0;  // its members: paths_[first, first + count)
    uint32_t count : 31 = 0;
    bool stills_only : 1 = false;
  };
  std::vector<Group> groups_;
  std::vector<std::string_view> paths_;
  // Normalized paths and keys that are not views of the walk's paths.
  std::unique_ptr<std::deque<std::string>> copies_ = std::make_unique<std::deque<std::string>>();
};

// The member that represents an asset: photos before videos, photos by the
// preferred-format order, ties by path. nullopt only for an empty list.
std::optional<std::string> PrimaryMember(const std::vector<std::string>& members);

// Capture times: a default-constructed time point means "no time known".
using CaptureTime = std::chrono::system_clock::time_point;

// Whether a still and a video are kept together as a live photo. A zero
// `motion_duration` (unknown) or a missing or unreliable time never refutes
// the pair.
bool ConfirmLivePair(std::chrono::nanoseconds motion_duration, CaptureTime still_time,
                     CaptureTime video_time, bool still_time_reliable, bool video_time_reliable);

// Splits stills (in the caller's order) into separate shots by capture time:
// a still joins the first cluster whose first member was taken within 2 s of
// it. Stills without a time (absent or zero) stand alone.
std::vector<std::vector<std::string>> StillClusters(
    const std::vector<std::string>& stills, const std::map<std::string, CaptureTime>& times);

// The result of DetachLiveMotion.
struct DetachedMotion {
  LogicalAsset stills;  // the original key, every member but the motion video
  LogicalAsset motion;  // keyed by the video's path, its only member, role kVideo
};

// Moves a live photo's motion video into an asset of its own. nullopt when
// the asset has no live video or no still member (a RAW-only asset keeps its
// video).
std::optional<DetachedMotion> DetachLiveMotion(const LogicalAsset& asset);

}  // namespace korvalin::scan
