// Building the catalog snapshot and its encoded manifest.

#include "internal/serve/snapshot.h"

#include <algorithm>
#include <cassert>
#include <span>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/identity/identity.h"

namespace korvalin::serve {
namespace {

using base::Result;

constexpr std::string_view kAssetsEmpty = R"("assets":[])";
// Room kept for each member's share of the encoded manifest: about three times
// what a typical member takes.
constexpr size_t kReservePerMember = 2048;

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Envelope {
  std::string prefix;  // up to and including "assets":[
  std::string suffix;  // from the closing ] of the asset list
};

// The manifest around its asset list, encoded by the manifest component so the
// document has one definition. A quote inside a JSON string is always escaped,
// so the key text below can only be the real key.
Result<Envelope> EncodeEnvelope(const Catalog& catalog, const manifest::Summary& summary,
                                std::vector<manifest::Missing> missing) {
  manifest::Manifest head;
  head.generated_at = catalog.generated_at;
  head.root = catalog.manifest_root;
  head.roots = catalog.manifest_roots;
  head.device_id = catalog.device_id;
  head.summary = summary;
  head.missing = std::move(missing);
  std::string json = TRY(manifest::EncodeManifest(head, false));
  size_t at = json.find(kAssetsEmpty);
  assert(at != std::string::npos);
  size_t split = at + kAssetsEmpty.size() - 1;
  return Envelope{json.substr(0, split), json.substr(split)};
}

manifest::Summary CountSummary(std::span<const ManifestAssetSpan* const> assets, int64_t missing,
                               int64_t new_files) {
  manifest::Summary summary;
  summary.total = static_cast<int64_t>(assets.size());
  for (const ManifestAssetSpan* span : assets) {
    ++(span->video ? summary.videos : summary.images);
    ++(span->thumbnail ? summary.thumbnails : summary.no_thumbnail);
  }
  summary.new_files = new_files;
  summary.missing = missing;
  return summary;
}

std::string ThumbnailRevision(const SnapshotMember& member) {
  if (member.oriented_thumbnail) return "orientation-v1-" + member.rendition.digest;
  if (member.video_thumbnail) return "sdr-v2";
  return {};
}

manifest::Asset ManifestAsset(const state::AssetRecord& record, std::string_view device_id) {
  manifest::Asset asset;
  asset.ref = {std::string(device_id), record.primary_file_id, record.revision};
  asset.key = record.key;
  asset.kind = record.kind;
  asset.display_issue = record.display_issue;
  asset.groups = record.groups;
  asset.is_live_photo = record.is_live_photo;
  asset.time = record.taken_at;
  asset.time_source = record.time_source;
  const state::CameraFacts& camera = record.camera;
  if (!camera.make.empty() || !camera.model.empty() || !camera.lens.empty()) {
    asset.camera = manifest::Camera{camera.make, camera.model, camera.lens};
  }
  if (camera.location) {
    asset.gps = manifest::GeoPoint{camera.location->latitude, camera.location->longitude};
  }
  asset.content_kind = record.content_kind;
  asset.screen_recording = record.screen_recording;
  return asset;
}

SnapshotMember IndexMember(const state::AssetRecord& asset, const state::MemberRecord& m) {
  SnapshotMember out;
  out.revision = asset.revision;
  out.rendition = {m.size,   m.mod_time,
                   m.sha256, m.width,
                   m.height, asset.kind == "image" && m.role != "liveVideo" && m.role != "video"};
  out.asset_key = asset.key;
  out.original = m.path;
  std::string thumb = base::PathBase(m.thumbnail);
  if (IsLowerHex64(m.sha256) && thumb == m.file_id + "-orientation-v1-" + m.sha256 + ".jpg") {
    out.oriented_thumbnail = true;
  }
  out.video_thumbnail = thumb == m.file_id + "-sdr-v2.jpg";
  if (asset.is_live_photo) {
    out.live_role = m.role;
    if (m.role == "liveVideo") out.live_video_revision = identity::Revision(m.size, m.mod_time, "");
  }
  return out;
}

// An image of exactly two stills (not a live photo, displayable) pairs its
// primary with the other still.
void NotePairedStill(Catalog& catalog, const state::AssetRecord& asset) {
  if (asset.kind != "image" || asset.is_live_photo || !asset.display_issue.empty() ||
      asset.members.size() != 2 || asset.members[0].role != "still" ||
      asset.members[1].role != "still") {
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    if (asset.members[i].file_id != asset.primary_file_id) continue;
    auto it = catalog.members.find(asset.primary_file_id);
    if (it != catalog.members.end()) it->second.paired_still = asset.members[1 - i].file_id;
  }
}

// The first asset that cannot be encoded explains why, in the manifest's words.
base::Error EncodeFailure(const manifest::Asset& asset) {
  manifest::Manifest one;
  one.assets.push_back(asset);
  auto encoded = manifest::EncodeManifest(one, false);
  return encoded ? base::Error::Fixed("json: unsupported value") : encoded.error();
}

}  // namespace

const SnapshotMember* Catalog::Member(std::string_view file_id) const {
  auto it = members.find(file_id);
  return it == members.end() ? nullptr : &it->second;
}

std::vector<manifest::RootInfo> RootsForManifest(const state::RootMap& roots) {
  std::vector<manifest::RootInfo> out;
  for (const auto& [name, dir] : roots) {  // a std::map: already sorted by name
    if (!name.empty()) out.push_back({name, dir});
  }
  return out;
}

Result<std::shared_ptr<const Catalog>> BuildCatalog(state::CatalogSnapshot record,
                                                    std::string_view device_id) {
  auto catalog = std::make_shared<Catalog>();
  catalog->generation = record.generation;
  catalog->generated_at = record.generated_at;
  catalog->roots = std::move(record.roots);
  catalog->device_id = std::string(device_id);
  catalog->new_files = record.new_files;
  if (catalog->roots.size() == 1 && catalog->roots.begin()->first.empty()) {
    catalog->manifest_root = catalog->roots.begin()->second;
  }
  catalog->manifest_roots = RootsForManifest(catalog->roots);

  catalog->content = std::move(record.content_entries);
  catalog->content_cursor_index.reserve(catalog->content.size());
  for (size_t i = 0; i < catalog->content.size(); ++i) {
    catalog->content_cursor_index[catalog->content[i].remote_asset_id] = i;
  }

  // The summary and the envelope come first, so each asset is encoded
  // straight into its place.
  for (const state::MissingRecord& m : record.missing) {
    catalog->missing.push_back({m.file_id, m.path});
  }
  manifest::Summary summary;
  size_t member_count = 0;
  for (const state::AssetRecord& asset : record.assets) {
    if (asset.members.empty()) continue;
    member_count += asset.members.size();
    ++summary.total;
    ++(asset.kind == "video" ? summary.videos : summary.images);
    bool thumbnail = std::any_of(asset.members.begin(), asset.members.end(),
                                 [](const state::MemberRecord& m) { return !m.thumbnail.empty(); });
    ++(thumbnail ? summary.thumbnails : summary.no_thumbnail);
  }
  summary.new_files = catalog->new_files;
  summary.missing = static_cast<int64_t>(catalog->missing.size());
  Envelope envelope =
      TRY_WRAP(EncodeEnvelope(*catalog, summary, catalog->missing), "serve: 序列化清单失败");

  // Generous on purpose: pages of the reserve that are never written are
  // never resident, while growing by copies would hold the manifest twice.
  std::string& json = catalog->manifest_json;
  json.reserve(envelope.prefix.size() + envelope.suffix.size() + member_count * kReservePerMember);
  json.append(envelope.prefix);
  catalog->members.reserve(member_count);
  catalog->members_by_asset_key.reserve(summary.total);
  catalog->asset_spans.reserve(summary.total);
  for (state::AssetRecord& asset : record.assets) {
    if (asset.members.empty()) continue;
    manifest::Asset out = ManifestAsset(asset, device_id);
    std::vector<std::string> file_ids;
    bool thumbnail = false;
    for (const state::MemberRecord& m : asset.members) {
      auto [it, inserted] = catalog->members.insert_or_assign(m.file_id, IndexMember(asset, m));
      thumbnail = thumbnail || !m.thumbnail.empty();
      file_ids.push_back(m.file_id);
      out.members.push_back({m.file_id, m.path, m.role, m.size, m.mod_time, m.thumbnail, m.sha256,
                             m.width, m.height, m.duration_millis, m.thumb_error,
                             ThumbnailRevision(it->second)});
    }
    NotePairedStill(*catalog, asset);
    auto [ids, inserted] =
        catalog->members_by_asset_key.insert_or_assign(asset.key, std::move(file_ids));

    base::JsonWriter encoded;
    manifest::EncodeAsset(encoded, out);
    if (!encoded.Ok()) {
      return std::unexpected(base::Error::Wrap(EncodeFailure(out), "serve: 序列化清单失败"));
    }
    if (!catalog->asset_spans.empty()) json.push_back(',');
    catalog->asset_spans.push_back(
        {json.size(), encoded.str().size(), asset.kind == "video", thumbnail, &ids->second});
    json.append(encoded.str());
    asset = state::AssetRecord{};  // done with: free it as we go
  }
  json.append(envelope.suffix);
  return std::shared_ptr<const Catalog>(std::move(catalog));
}

namespace internal {

Result<std::string> AssembleManifest(const Catalog& catalog,
                                     const std::vector<const ManifestAssetSpan*>& assets,
                                     std::vector<manifest::Missing> missing, int64_t new_files) {
  manifest::Summary summary = CountSummary(assets, static_cast<int64_t>(missing.size()), new_files);
  Envelope envelope = TRY(EncodeEnvelope(catalog, summary, std::move(missing)));
  size_t size = envelope.prefix.size() + envelope.suffix.size();
  for (const ManifestAssetSpan* span : assets) size += span->length + 1;
  std::string out;
  out.reserve(size);
  out.append(envelope.prefix);
  std::string_view all = catalog.manifest_json;
  for (size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(all.substr(assets[i]->begin, assets[i]->length));
  }
  out.append(envelope.suffix);
  return out;
}

}  // namespace internal
}  // namespace korvalin::serve
