/*
 * Filters walked paths down to photos and videos, groups them by directory and stem, and works out
 * each group's roles, representative member and splits. Paths pass CandidateKind, Normalize and
 * GroupKey into WalkGroups, whose sorted views GroupLogicalAssets copies into assets through
 * SubAsset. AssignRoles records just the members that are not stills, so a role lookup answers
 * still for a path it does not find. ConfirmLivePair, StillClusters and DetachLiveMotion then
 * decide what stays together, from durations and capture times the caller supplies. Byte order
 * matters throughout: the lookups are binary searches over sorted lists.
 */
#include "internal/scan/scan.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "internal/base/media_types.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::scan {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::array<std::string_view, 4> kSkippedDirNames = {"@eaDir", "#recycle", "$RECYCLE.BIN",
                                                              "System Volume Information"};

// This limit and the two below are inclusive: exactly 4 s, 18 h or 2 s still passes, and one
// nanosecond more does not.
constexpr nanoseconds kMaxLiveMotion = seconds(4);
constexpr nanoseconds kMaxLivePairSkew = std::chrono::hours(18);
constexpr nanoseconds kBurstWindow = seconds(2);

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Replaces byte for byte, so the length and the places of the segments stay the same.
std::string Normalize(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The result is a view into `path`; it is empty when the path ends in a separator.
std::string_view LastSegment(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lower-cased extension of the last segment, dot included; empty when there
// is none or when it is too long to be in any of our sets.
struct Ext {
  std::array<char, base::kMaxMediaExtensionLength> bytes{};
  size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// The length counts the dot: "IMG.JPG" has its dot at 3 of 7 bytes, so 4 bytes become ".jpg". The
// length test comes before the copy, which is what keeps `size` within the fixed array.
Ext ExtOf(std::string_view path) {
  std::string_view name = LastSegment(path);
  size_t dot = name.rfind('.');
  Ext ext;
  if (dot == std::string_view::npos || name.size() - dot > base::kMaxMediaExtensionLength)
    return ext;
  for (char c : name.substr(dot)) {
    ext.bytes[ext.size++] = base::AsciiLower(c);
  }
  return ext;
}

template <size_t N>
std::optional<size_t> IndexIn(const std::array<std::string_view, N>& set, std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  for (size_t i = 0; i < N; ++i) {
    if (set[i] == ext) return i;
  }
  return std::nullopt;
}

// An empty name is not ignored, so the empty segment in "a//b/x.jpg" does not reject the path. The
// list is matched by exact case.
bool IsIgnoredName(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  return IndexIn(kSkippedDirNames, name).has_value();
}

bool IsRawPath(std::string_view path) { return base::IsRawExtension(ExtOf(path).view()); }

// The rank of a member for PrimaryMember: (class, position); photos are class
// 0 by their place in the order list, videos all share class 1.
std::optional<std::pair<int, size_t>> MemberRank(std::string_view path) {
  Ext ext = ExtOf(path);
  // Pairs compare by class first, so a photo at any position ranks before a video. Videos share
  // position 0 and therefore tie, which leaves the choice to the path.
  if (auto pos = base::PhotoExtensionRank(ext.view())) return std::pair{0, *pos};
  if (base::IsVideoExtension(ext.view())) return std::pair{1, size_t{0}};
  return std::nullopt;
}

// The roles of the members that are not stills, by path.
std::vector<std::pair<std::string, MemberRole>> AssignRoles(const std::vector<std::string>& paths) {
  // RAW files count as photos here, so a video beside nothing but a RAW is still a live video. The
  // answer is needed before the loop, because a video can come earlier in the list than its photo.
  bool has_photo = std::any_of(paths.begin(), paths.end(),
                               [](const std::string& p) { return KindOf(p) == Kind::kImage; });
  std::vector<std::pair<std::string, MemberRole>> roles;
  for (const std::string& path : paths) {
    std::optional<Kind> kind = KindOf(path);
    // A member of unknown kind gets no entry, and RoleOf then reports it as a still.
    if (!kind) continue;
    if (*kind == Kind::kImage) {
      // A still is what RoleOf answers for a path not listed.
      if (IsRawPath(path)) roles.emplace_back(path, MemberRole::kRaw);
    } else {
      roles.emplace_back(path, has_photo ? MemberRole::kLiveVideo : MemberRole::kVideo);
    }
  }
  // Members come sorted; a path listed twice has one role either way.
  const auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  // RoleOf searches this list by halves and needs it in path order. SubAsset sorts the members
  // first, so for its lists the check passes and the sort is skipped.
  if (!std::is_sorted(roles.begin(), roles.end(), by_path)) {
    std::stable_sort(roles.begin(), roles.end(), by_path);
  }
  // Equal paths are neighbours after the ordering above, which is what unique needs to drop
  // repeats.
  roles.erase(std::unique(roles.begin(), roles.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              roles.end());
  return roles;
}

// The group of a '/'-separated path: its directory joined with its stem.
std::string GroupKey(std::string_view path) {
  const std::string_view name = LastSegment(path);
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  // A clean path with a plain stem keys as itself without the extension.
  if (!stem.empty() && stem != "." && stem != ".." && base::IsPlainCleanPath(path)) {
    // For "a/IMG_1.JPG" the name has 9 bytes and the stem 5, so the last 4 of 11 bytes go and
    // "a/IMG_1" remains.
    return std::string(path.substr(0, path.size() - (name.size() - stem.size())));
  }
  // Other paths go through the base path functions. Their key may differ from the beginning of the
  // path, a case WalkGroups handles by storing the key itself.
  const std::string name_copy = base::PathBase(path);
  const std::string stem_copy =
      name_copy.substr(0, name_copy.size() - base::PathExt(name_copy).size());
  return base::PathJoin(base::PathDir(path), stem_copy);
}

bool IsZero(CaptureTime t) { return t == CaptureTime{}; }

}  // namespace

std::string_view RoleName(MemberRole role) {
  switch (role) {
    case MemberRole::kStill:
      return "still";
    case MemberRole::kRaw:
      return "raw";
    case MemberRole::kLiveVideo:
      return "liveVideo";
    case MemberRole::kVideo:
      return "video";
  }
  // Reached just by a value outside the enumerators, as the four cases above all return.
  return "still";
}

// RAW photos are kImage as well; callers that must tell them apart ask IsRawPath too.
std::optional<Kind> KindOf(std::string_view path) {
  Ext ext = ExtOf(path);
  if (base::IsPhotoExtension(ext.view())) return Kind::kImage;
  if (base::IsVideoExtension(ext.view())) return Kind::kVideo;
  return std::nullopt;
}

namespace {

// The kind of a candidate; nullopt for anything else.
std::optional<Kind> CandidateKind(std::string_view rel_path) {
  if (rel_path.empty() || IsSeparator(rel_path.back())) return std::nullopt;
  size_t start = 0;
  // Tests each segment, the file name included: "a/@eaDir/y.jpg" passes "a" and is refused at
  // "@eaDir", before its extension is looked at.
  while (true) {
    size_t end = rel_path.find_first_of("/\\", start);
    std::string_view segment = rel_path.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (IsIgnoredName(segment)) return std::nullopt;
    // Must come before the step to the next segment: npos + 1 wraps to 0 and would start the walk
    // again.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return KindOf(rel_path);
}

}  // namespace

bool IsCandidatePhoto(std::string_view rel_path) { return CandidateKind(rel_path).has_value(); }

bool IsIgnoredDirName(std::string_view name) { return IsIgnoredName(name); }

bool IsVideoMember(std::string_view path) { return base::IsVideoExtension(ExtOf(path).view()); }

// Depends on roles_ being sorted by path, as SubAsset leaves it. The roles are fixed at that
// point, so editing the public `members` afterwards does not update them; build a new asset
// instead.
MemberRole LogicalAsset::RoleOf(std::string_view member) const {
  const auto it =
      std::lower_bound(roles_.begin(), roles_.end(), member,
                       [](const auto& role, std::string_view path) { return role.first < path; });
  return it == roles_.end() || it->first != member ? MemberRole::kStill : it->second;
}

// An asset can hold several live videos, such as a .MOV and a .MP4 beside one photo; the first in
// byte order is the one returned.
std::string LogicalAsset::LiveVideoMember() const {
  for (const std::string& m : members) {
    if (RoleOf(m) == MemberRole::kLiveVideo) return m;
  }
  return {};
}

// A RAW does not count, so a RAW with a video yields an empty string here although IsLivePhoto is
// true.
std::string LogicalAsset::StillMember() const {
  for (const std::string& m : members) {
    if (RoleOf(m) == MemberRole::kStill) return m;
  }
  return {};
}

std::vector<std::string> LogicalAsset::StillMembers() const {
  std::vector<std::string> stills;
  for (const std::string& m : members) {
    if (RoleOf(m) == MemberRole::kStill) stills.push_back(m);
  }
  return stills;
}

// Sorts before assigning, so the roles come out in search order. Roles are worked out afresh from
// these members, so a video taken away from its photo turns from kLiveVideo into kVideo.
LogicalAsset LogicalAsset::SubAsset(std::string key, std::vector<std::string> members) {
  LogicalAsset asset;
  asset.key = std::move(key);
  asset.members = std::move(members);
  std::sort(asset.members.begin(), asset.members.end());
  asset.roles_ = AssignRoles(asset.members);
  return asset;
}

// The groups are views that live just for this call; Asset copies their text, so the result does
// not depend on `entries`.
std::vector<LogicalAsset> GroupLogicalAssets(std::span<const FileEntry> entries) {
  const WalkGroups groups(entries);
  std::vector<LogicalAsset> assets;
  assets.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) assets.push_back(groups.Asset(i));
  return assets;
}

// Works the role out on demand instead of storing it. The tests by extension come first, and the
// scan for a photo runs just for a video that is a member.
MemberRole GroupView::RoleOf(std::string_view member) const {
  // As AssignRoles gives the roles of the group's members; a still for
  // anything else.
  if (stills_only) return MemberRole::kStill;
  const std::optional<Kind> kind = KindOf(member);
  if (!kind || (*kind == Kind::kImage && !IsRawPath(member))) return MemberRole::kStill;
  // Without this test a video path from another group would get a video role here, where
  // LogicalAsset answers still.
  if (!std::binary_search(members.begin(), members.end(), member)) return MemberRole::kStill;
  if (*kind == Kind::kImage) return MemberRole::kRaw;
  const bool has_photo = std::any_of(members.begin(), members.end(),
                                     [](std::string_view m) { return KindOf(m) == Kind::kImage; });
  return has_photo ? MemberRole::kLiveVideo : MemberRole::kVideo;
}

// Collects the candidates with their keys, sorts them by key, then cuts each run of equal keys
// into one group.
WalkGroups::WalkGroups(std::span<const FileEntry> entries) {
  // Each candidate's normalized path and key: views of its walked path, or
  // of a copy for the few with a backslash or a key that is not their own
  // beginning.
  struct Keyed {
    std::string_view key;
    std::string_view path;
    bool still = false;  // a photo that is not RAW
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    const std::optional<Kind> kind = CandidateKind(entry.rel_path);
    if (!kind) continue;
    std::string_view path = entry.rel_path;
    // The views taken here must survive later additions. A deque leaves its existing elements in
    // place when it grows at the end, while a growing vector would move the strings.
    if (path.find('\\') != std::string_view::npos) path = copies_->emplace_back(Normalize(path));
    std::string key = GroupKey(path);
    // The usual key is the beginning of its path and needs no storage: "a/IMG_1" is the first 7
    // bytes of "a/IMG_1.JPG".
    const std::string_view key_view =
        path.starts_with(key) ? path.substr(0, key.size()) : copies_->emplace_back(std::move(key));
    keyed.push_back({key_view, path, *kind == Kind::kImage && !IsRawPath(path)});
  }
  // By key, bytewise. The walk's order is nearly this one already.
  const auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  // Equal keys must end up side by side, because the loop below starts a new group wherever the
  // key changes.
  if (!std::is_sorted(keyed.begin(), keyed.end(), by_key)) {
    std::stable_sort(keyed.begin(), keyed.end(), by_key);
  }

  size_t count = 0;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].key != keyed[i - 1].key) ++count;
  }
  groups_.reserve(count);
  paths_.reserve(keyed.size());
  // `end` stops at the first different key and becomes the next `begin`. Paths are appended in the
  // order of `keyed`, so `begin` is also the group's offset in paths_: runs of 2 and 3 give
  // offsets 0 and 2.
  for (size_t begin = 0, end = 0; begin < keyed.size(); begin = end) {
    bool stills_only = true;
    for (end = begin; end < keyed.size() && keyed[end].key == keyed[begin].key; ++end) {
      paths_.push_back(keyed[end].path);
      stills_only = stills_only && keyed[end].still;
    }
    const auto first = paths_.end() - static_cast<ptrdiff_t>(end - begin);
    // Sorting by key left the members in walk order; the binary search in GroupView::RoleOf needs
    // them in byte order.
    if (!std::is_sorted(first, paths_.end())) std::sort(first, paths_.end());
    groups_.push_back({.key = keyed[begin].key,
                       .first = static_cast<uint32_t>(begin),
                       .count = static_cast<uint32_t>(end - begin),
                       .stills_only = stills_only});
  }
}

LogicalAsset WalkGroups::Asset(size_t at) const {
  const GroupView group = (*this)[at];
  return LogicalAsset::SubAsset(
      std::string(group.key), std::vector<std::string>(group.members.begin(), group.members.end()));
}

std::optional<std::string> PrimaryMember(const std::vector<std::string>& members) {
  const std::string* best = nullptr;
  std::optional<std::pair<int, size_t>> best_rank;
  for (const std::string& m : members) {
    std::optional<std::pair<int, size_t>> rank = MemberRank(m);
    if (!rank) continue;
    // The comparison by path on equal rank makes the result independent of the order of the list.
    // `best` and `best_rank` are set together, so `*best` is valid whenever a rank exists.
    if (!best_rank || *rank < *best_rank || (*rank == *best_rank && m < *best)) {
      best = &m;
      best_rank = rank;
    }
  }
  // No member had a photo or video extension; the smallest path stands in, so a list that is not
  // empty yields a member.
  if (best == nullptr) {
    auto smallest = std::min_element(members.begin(), members.end());
    if (smallest == members.end()) return std::nullopt;
    best = &*smallest;
  }
  return *best;
}

bool ConfirmLivePair(nanoseconds motion_duration, CaptureTime still_time, CaptureTime video_time,
                     bool still_time_reliable, bool video_time_reliable) {
  // Tested before the times, so a motion that is too long refutes the pair even when no time is
  // known.
  if (motion_duration > kMaxLiveMotion) return false;
  if (still_time_reliable && video_time_reliable && !IsZero(still_time) && !IsZero(video_time)) {
    // Subtracts the earlier from the later, so the limit holds whichever file came first.
    nanoseconds skew = still_time > video_time ? still_time - video_time : video_time - still_time;
    if (skew > kMaxLivePairSkew) return false;
  }
  return true;
}

// Compares with a cluster's first member and not its latest, so a burst cannot chain on. Stills at
// 0, 1.5 and 3 s give two clusters: the third is 1.5 s from the second but 3 s from the first.
std::vector<std::vector<std::string>> StillClusters(
    const std::vector<std::string>& stills, const std::map<std::string, CaptureTime>& times) {
  struct Cluster {
    CaptureTime first_time;  // zero when the first member has no time
    std::vector<std::string> members;
  };
  std::vector<Cluster> clusters;
  for (const std::string& still : stills) {
    auto it = times.find(still);
    CaptureTime t = it == times.end() ? CaptureTime{} : it->second;
    Cluster* home = nullptr;
    if (!IsZero(t)) {
      for (Cluster& c : clusters) {
        // Zero marks a missing time and is no moment to measure a gap from.
        if (IsZero(c.first_time)) continue;
        nanoseconds gap = t > c.first_time ? t - c.first_time : c.first_time - t;
        if (gap <= kBurstWindow) {
          home = &c;
          break;
        }
      }
    }
    if (home == nullptr) {
      // Adding a cluster may move the others, so `home` is taken afterwards and is not kept beyond
      // this still.
      clusters.push_back(Cluster{t, {}});
      home = &clusters.back();
    }
    home->members.push_back(still);
  }

  std::vector<std::vector<std::string>> out;
  out.reserve(clusters.size());
  for (Cluster& c : clusters) out.push_back(std::move(c.members));
  return out;
}

std::optional<DetachedMotion> DetachLiveMotion(const LogicalAsset& asset) {
  std::string motion = asset.LiveVideoMember();
  // The second test refuses a RAW with a video, which has a live video but no member of role
  // kStill.
  if (motion.empty() || asset.StillMember().empty()) return std::nullopt;
  std::vector<std::string> rest;
  for (const std::string& m : asset.members) {
    // Takes out the first live video alone; a second one stays with the photo and keeps its role.
    if (m != motion) rest.push_back(m);
  }
  return DetachedMotion{
      .stills = LogicalAsset::SubAsset(asset.key, std::move(rest)),
      .motion = LogicalAsset::SubAsset(motion, {motion}),
  };
}

}  // namespace korvalin::scan
