// Taking a group's stored assets as they are when none of its files changed:
// the result Build would reach by reusing every member and the stored facts,
// reached from the catalog alone. Anything a fresh read or a write could
// change sends the group to Build.

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/base/path.h"
#include "internal/contentkind/contentkind.h"
#include "internal/identity/identity.h"
#include "internal/perceptual/perceptual.h"
#include "internal/pipeline/processor.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::pipeline {
namespace {

constexpr std::string_view kStill = "still";
constexpr std::string_view kLiveVideo = "liveVideo";
constexpr std::string_view kVideo = "video";

// A live video is always processed afresh: no thumbnail, no duration, no
// fingerprints, and its digest read again, which for an unchanged file is
// the stored one.
bool LiveVideoAsStored(const StoredMember& m) {
  return !m.sha256.empty() && m.thumbnail.empty() && m.thumb_error.empty() && m.width == 0 &&
         m.height == 0 && m.duration_millis == 0 && m.ahash == 0 && m.dhash == 0 &&
         m.phash_version.empty();
}

// base::PathBase(path), held in `spare` only when it is not simply the text
// after the last slash.
std::string_view BaseName(std::string_view path, std::string& spare) {
  if (path.empty() || path.ends_with('/')) return spare = base::PathBase(path);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool AssetProcessor::SoftwareKnownAbsent(const state::AssetRecord& record) const {
  const std::optional<StoredAsset> stored =
      tables_.stored ? tables_.stored->FindAsset(record.key) : std::nullopt;
  return stored && stored->software_read && stored->primary_file_id == record.primary_file_id &&
         stored->revision == record.revision;
}

bool AssetProcessor::TakeUnchanged(const scan::GroupView& group, std::vector<manifest::Asset>& out,
                                   bool whole) const {
  if (tables_.files == nullptr || tables_.stored == nullptr || !tables_.reuse_facts) return false;
  const StoredCatalog& stored = *tables_.stored;
  // Kept by each thread from call to call: a rescan checks every group.
  thread_local std::vector<uint32_t> assets;
  thread_local std::vector<std::pair<uint32_t, FoundMember>> found;
  thread_local std::vector<FoundMember> members;
  assets.clear();
  found.clear();
  // Every file unchanged and a member of a stored asset...
  for (const std::string_view path : group.members) {
    const std::optional<AssignedFile> assigned = tables_.files->Assigned(path);
    if (!assigned) return false;
    // Entry(path), as assigned->path is path.
    const scan::FileEntry* entry = tables_.files->EntryOf(*assigned);
    if (entry == nullptr) return false;
    if (!tables_.files->Unchanged(*assigned)) return false;
    const std::optional<StoredMember> member = stored.FindMember(assigned->file_id);
    if (!member || member->asset == kNoAsset) return false;
    if (std::find(assets.begin(), assets.end(), member->asset) == assets.end()) {
      assets.push_back(member->asset);
    }
    found.push_back({member->asset, FoundMember{path, *member, entry}});
  }
  // ...and those assets hold exactly the group's files: the group splits as
  // it did when they were built.
  size_t held = 0;
  for (uint32_t at : assets) held += stored.asset(at).count;
  if (held != group.members.size()) return false;

  const size_t before = out.size();
  for (uint32_t at : assets) {
    const StoredAsset asset = stored.asset(at);
    // The keys a group's assets can have: its own, or one of its files'.
    if (asset.key != group.key &&
        (assets.size() == 1 ||
         std::find(group.members.begin(), group.members.end(), asset.key) == group.members.end())) {
      out.resize(before);
      return false;
    }
    members.clear();
    for (const auto& [owner, member] : found) {
      if (owner == at) members.push_back(member);
    }
    if (!UnchangedAsset(asset, members, assets.size() == 1 ? &group : nullptr, out, whole)) {
      out.resize(before);
      return false;
    }
  }
  return true;
}

bool AssetProcessor::UnchangedAsset(const StoredAsset& stored, std::vector<FoundMember>& members,
                                    const scan::GroupView* group, std::vector<manifest::Asset>& out,
                                    bool whole) const {
  // Members in path order, as a group or a split holds them.
  std::sort(members.begin(), members.end(),
            [](const FoundMember& a, const FoundMember& b) { return a.path < b.path; });
  const std::optional<UnchangedPrimary> primary = PrimaryAsStored(stored, members);
  if (!primary) return false;

  UnchangedTally tally{.kind = scan::KindOf(primary->member->path) == scan::Kind::kVideo
                                   ? std::string(kVideo)
                                   : std::string("image")};
  // Made in place; a partial one is dropped by the caller.
  manifest::Asset& asset = out.emplace_back();
  asset.members.reserve(members.size());
  for (const FoundMember& found : members) {
    const bool is_primary = found.path == primary->member->path;
    if (!MemberAsStored(found, group, is_primary, tally, asset.members.emplace_back(), whole)) {
      return false;
    }
  }
  if (!DerivedFactsAsStored(stored, *primary, tally)) return false;
  if (whole) {
    FillFromStored(stored, *primary, std::move(tally), asset);
  } else {
    asset.key = stored.key;
    asset.kind = std::move(tally.kind);
  }
  return true;
}

std::optional<AssetProcessor::UnchangedPrimary> AssetProcessor::PrimaryAsStored(
    const StoredAsset& stored, const std::vector<FoundMember>& members) const {
  if (members.empty() || !stored.groups_empty) return std::nullopt;
  // A single member is its asset's primary.
  const FoundMember* primary = &members.front();
  if (members.size() > 1) {
    std::vector<std::string> paths;
    paths.reserve(members.size());
    for (const FoundMember& m : members) paths.emplace_back(m.path);
    const std::optional<std::string> primary_path = scan::PrimaryMember(paths);
    if (!primary_path) return std::nullopt;
    primary = &*std::find_if(members.begin(), members.end(),
                             [&](const FoundMember& m) { return m.path == *primary_path; });
  }
  if (primary->stored.file_id != stored.primary_file_id) return std::nullopt;
  // identity::Revision of the file as walked, without a content hash.
  UnchangedPrimary found{.member = primary, .revision_text = {}, .revision_size = 0};
  char* const begin = found.revision_text.data();
  char* const end = begin + found.revision_text.size();
  char* at = std::to_chars(begin, end, primary->entry->size).ptr;
  *at++ = '-';
  at = std::to_chars(at, end, primary->entry->mod_time.time_since_epoch().count()).ptr;
  *at++ = '-';
  found.revision_size = static_cast<uint8_t>(at - begin);
  if (found.Revision() != stored.revision) return std::nullopt;
  // The stored facts are reused only for a primary whose thumbnail exists,
  // and an empty software only once the file is known to have none.
  if (primary->stored.thumbnail.empty() || !primary->stored.thumbnail_present) return std::nullopt;
  if (stored.software.empty() && !stored.software_read) return std::nullopt;
  return found;
}

bool AssetProcessor::MemberAsStored(const FoundMember& found, const scan::GroupView* group,
                                    bool is_primary, UnchangedTally& tally,
                                    manifest::Member& member, bool whole) const {
  const StoredMember& m = found.stored;
  const std::string_view role = m.role;
  // An ungrouped asset gives its files the roles of the group.
  if (group != nullptr && role != scan::RoleName(group->RoleOf(found.path))) return false;
  tally.has_still = tally.has_still || role == kStill;
  tally.all_empty = tally.all_empty && found.entry->size <= 0;
  // Which current thumbnail the member has, as ThumbnailRevision finds it.
  bool still_current = false;
  bool cover_current = false;
  if (role == kLiveVideo) {
    if (!LiveVideoAsStored(m)) return false;
    tally.has_live_video = true;
  } else {
    // Reused as Build reuses a member: its thumbnail exists and is current.
    if (m.thumbnail.empty() || !m.thumbnail_present) return false;
    std::string spare;
    const std::string_view name = BaseName(m.thumbnail, spare);
    still_current = !m.sha256.empty() && thumbnails::IsStillFilename(name, m.file_id, m.sha256);
    cover_current = !still_current && name == thumbnails::VideoFilename(m.file_id);
    if (!config_.no_thumbs && !still_current && (role != kVideo || !cover_current)) return false;
    if (role == kVideo && (m.sha256.empty() || (!still_current && m.duration_millis <= 0))) {
      return false;
    }
    // Only stills keep fingerprints, taken over when current.
    const bool fingerprinted = m.phash_version == perceptual::Version && m.ahash != 0;
    if (role == kStill ? !fingerprinted
                       : (!m.phash_version.empty() || m.ahash != 0 || m.dhash != 0)) {
      return false;
    }
    if (still_current && role == kVideo && is_primary) tally.kind = "image";
    tally.has_thumbnail = true;
  }
  member.thumbnail = m.thumbnail;
  if (!whole) return true;
  member.file_id = m.file_id;
  member.path = found.path;
  member.role = role;
  member.size = found.entry->size;
  member.mod_time = found.entry->mod_time.time_since_epoch().count();
  member.content_sha256 = m.sha256;
  member.width = m.width;
  member.height = m.height;
  member.duration_millis = m.duration_millis;
  member.thumb_error = m.thumb_error;
  if (still_current) {
    member.thumbnail_revision = thumbnails::StillRevision(m.sha256);
  } else if (cover_current) {
    member.thumbnail_revision = thumbnails::kVideoCoverVersion;
  }
  return true;
}

bool AssetProcessor::DerivedFactsAsStored(const StoredAsset& stored,
                                          const UnchangedPrimary& primary,
                                          const UnchangedTally& tally) {
  // What Build works out afresh must come out as stored.
  const contentkind::Classification classification = contentkind::Classify({
      .path = std::string(primary.member->path),
      .is_video = tally.kind == kVideo,
      .width = primary.member->stored.width,
      .height = primary.member->stored.height,
      .make = std::string(stored.make),
      .model = std::string(stored.model),
      .software = std::string(stored.software),
  });
  return tally.kind == stored.kind &&
         (tally.has_still && tally.has_live_video) == stored.is_live_photo &&
         tally.DisplayIssue() == stored.display_issue &&
         classification.kind == stored.content_kind &&
         classification.screen_recording == stored.screen_recording;
}

void AssetProcessor::FillFromStored(const StoredAsset& stored, const UnchangedPrimary& primary,
                                    UnchangedTally tally, manifest::Asset& asset) const {
  asset.ref = {.source_id = config_.device_id,
               .source_item_id = std::string(stored.primary_file_id),
               .revision = std::string(primary.Revision())};
  asset.key = stored.key;
  asset.kind = std::move(tally.kind);
  asset.is_live_photo = stored.is_live_photo;
  asset.time = stored.taken_at;
  asset.time_source = stored.time_source;
  if (!stored.make.empty() || !stored.model.empty() || !stored.lens.empty()) {
    asset.camera = manifest::Camera{
        .make = std::string(stored.make),
        .model = std::string(stored.model),
        .lens = std::string(stored.lens),
    };
  }
  if (stored.location) {
    asset.gps = manifest::GeoPoint{.latitude = stored.location->latitude,
                                   .longitude = stored.location->longitude};
  }
  asset.display_issue = tally.DisplayIssue();
  asset.content_kind = stored.content_kind;
  asset.screen_recording = stored.screen_recording;
}

}  // namespace korvalin::pipeline
