#pragma once

// The catalog snapshot: one consistent, immutable view of the catalog that
// the read endpoints share, with the manifest already encoded.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/state/store.h"

namespace korvalin::serve {

// Lets the maps of the snapshot be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// What renditions need of a member.
struct RenditionMember {
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix seconds
  std::string digest;    // content SHA-256, empty when not computed
  int64_t width = 0;
  int64_t height = 0;
  bool still = false;  // an image asset's member other than a video track
};

// Everything the snapshot knows of one member file. Empty texts mean the
// member is not in that lookup.
struct SnapshotMember {
  std::string revision;  // its asset's revision
  RenditionMember rendition;
  std::string asset_key;
  std::string original;             // catalog path; empty: no original
  bool oriented_thumbnail = false;  // an oriented still thumbnail of rendition.digest
  bool video_thumbnail = false;     // the thumbnail is a video cover
  std::string live_role;            // the role, for members of live photos only
  std::string live_video_revision;  // the live video track's own revision
  std::string paired_still;         // a two-still image's other member, from its primary
};

// One asset's encoded bytes inside the manifest, and what its summary and the
// library filter need.
struct ManifestAssetSpan {
  size_t begin = 0;
  size_t length = 0;
  bool video = false;
  bool thumbnail = false;                              // some member has a thumbnail
  const std::vector<std::string>* file_ids = nullptr;  // into members_by_asset_key
};

// Catalog is one published snapshot. Immutable once built and shared by every
// reader without locks; not copyable because its spans point into its maps.
struct Catalog {
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The member `file_id`, or null when no asset holds it.
  const SnapshotMember* Member(std::string_view file_id) const;

  uint64_t generation = 0;  // what the read transaction saw
  int64_t generated_at = 0;
  state::RootMap roots;
  StringMap<SnapshotMember> members;
  StringMap<std::vector<std::string>> members_by_asset_key;  // file ids in member order
  std::vector<state::ContentEntry> content;
  StringMap<size_t> content_cursor_index;  // remote asset id -> position in content

  // The manifest as sent to phones (compact, no line feed), with the fragments
  // a filtered copy is assembled from.
  std::string manifest_json;
  std::string manifest_root;
  std::vector<manifest::RootInfo> manifest_roots;
  std::string device_id;
  std::vector<ManifestAssetSpan> asset_spans;
  std::vector<manifest::Missing> missing;
  int64_t new_files = 0;
};

// The content index a request may see, and each entry's position in it.
// Shares the snapshot's own list when nothing is left out.
struct ContentView {
  std::shared_ptr<const std::vector<state::ContentEntry>> entries;
  std::shared_ptr<const StringMap<size_t>> positions;  // remote asset id -> position
};

// Builds a snapshot from one read of the store. Fails only when the
// manifest cannot be encoded.
base::Result<std::shared_ptr<const Catalog>> BuildCatalog(state::CatalogSnapshot record,
                                                          std::string_view device_id);

// The named roots as the manifest lists them: sorted by name.
std::vector<manifest::RootInfo> RootsForManifest(const state::RootMap& roots);

// A manifest holding only the assets for which `keep_asset` holds and the
// missing entries for which `keep_file` holds, with its summary counted over
// what remains and no new files. Assets keep their encoded bytes.
template <typename KeepAsset, typename KeepFile>
base::Result<std::string> AssembleManifest(const Catalog& catalog, KeepAsset&& keep_asset,
                                           KeepFile&& keep_file);

// ---- Implementation of the template.

namespace internal {
base::Result<std::string> AssembleManifest(const Catalog& catalog,
                                           const std::vector<const ManifestAssetSpan*>& assets,
                                           std::vector<manifest::Missing> missing,
                                           int64_t new_files);
}  // namespace internal

template <typename KeepAsset, typename KeepFile>
base::Result<std::string> AssembleManifest(const Catalog& catalog, KeepAsset&& keep_asset,
                                           KeepFile&& keep_file) {
  std::vector<const ManifestAssetSpan*> assets;
  for (const ManifestAssetSpan& span : catalog.asset_spans) {
    if (keep_asset(span)) assets.push_back(&span);
  }
  std::vector<manifest::Missing> missing;
  for (const manifest::Missing& entry : catalog.missing) {
    if (keep_file(entry.file_id)) missing.push_back(entry);
  }
  return internal::AssembleManifest(catalog, assets, std::move(missing), 0);
}

}  // namespace korvalin::serve
