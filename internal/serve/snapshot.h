#pragma once

// The catalog snapshot: one consistent, immutable view of the catalog that
// the read endpoints share, with the manifest already encoded.
//
// A large library holds a few hundred thousand members, and two snapshots
// are alive while requests still hold the old one; so the snapshot keeps its
// texts in one arena and its lookups in flat arrays rather than a map node
// and a few allocations per member.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bulk.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/state/store.h"

namespace korvalin::serve {

// What renditions need of a member.
struct RenditionMember {
  int64_t size = 0;
  int64_t mod_time = 0;     // Unix seconds
  std::string_view digest;  // content SHA-256, empty when not computed
  int64_t width = 0;
  int64_t height = 0;
  bool still = false;  // an image asset's member other than a video track
};

// Everything the snapshot knows of one member file. Texts are views into the
// snapshot; empty texts mean the member is not in that lookup.
struct SnapshotMember {
  std::string_view file_id;
  std::string_view revision;  // its asset's revision
  RenditionMember rendition;
  std::string_view asset_key;
  std::string_view original;             // catalog path; empty: no original
  std::string_view role;                 // as stored
  bool oriented_thumbnail = false;       // an oriented still thumbnail of rendition.digest
  bool video_thumbnail = false;          // the thumbnail is a video cover
  std::string_view live_role;            // the role, for members of live photos only
  std::string_view live_video_revision;  // the live video track's own revision
  std::string_view paired_still;         // a two-still image's other member, from its primary
};

// One asset's encoded bytes inside the manifest, and what its summary and the
// library filter need.
struct ManifestAssetSpan {
  size_t begin = 0;
  size_t length = 0;
  bool video = false;
  bool thumbnail = false;     // some member has a thumbnail
  uint32_t first_member = 0;  // its members: Catalog::members[first, first + count)
  uint32_t member_count = 0;
};

// The encoded manifest's bytes: in memory, or in an unlinked file of its own
// that is mapped once complete, so that a large library's document (about a
// kilobyte per asset) lives in the page cache, which the kernel may reclaim,
// rather than in this process's memory.
class ManifestBytes {
 public:
  ManifestBytes() = default;
  ~ManifestBytes();
  ManifestBytes(const ManifestBytes&) = delete;
  ManifestBytes& operator=(const ManifestBytes&) = delete;

  // Keeps the bytes in a file in `dir` from now on, where the file system
  // allows; before any Append.
  void SpillTo(const std::string& dir);
  // Reserves room for about `size` bytes (in memory only).
  void Reserve(size_t size);
  void Append(std::string_view bytes);
  size_t size() const { return size_; }
  // All the bytes, once appending is over; a write error of the file is
  // returned here.
  base::Result<std::string_view> Finish();
  // Lets go of the resident pages of the file behind `part` (a view into
  // Finish's bytes) after a read; they stay cached by the kernel.
  void Unmap(std::string_view part) const;

 private:
  base::Result<void> Flush();

  std::string memory_;  // in memory, or the file's write buffer
  int fd_ = -1;
  size_t size_ = 0;
  std::optional<base::Error> error_;
  const char* mapped_ = nullptr;
  size_t mapped_size_ = 0;
};

// Catalog is one published snapshot. Immutable once built and shared by every
// reader without locks; not copyable because it holds views into itself.
struct Catalog {
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The member `file_id`, or null when no asset holds it.
  const SnapshotMember* Member(std::string_view file_id) const;
  // The members of the asset `asset_key` in member order; empty when the
  // manifest does not list the asset.
  std::span<const SnapshotMember> MembersOf(std::string_view asset_key) const;
  std::span<const SnapshotMember> MembersOf(const ManifestAssetSpan& span) const {
    return std::span(members).subspan(span.first_member, span.member_count);
  }

  uint64_t generation = 0;  // what the read transaction saw
  int64_t generated_at = 0;
  state::RootMap roots;
  // Asset by asset in manifest order.
  std::vector<SnapshotMember> members;
  // The content index: positions in `members` of the digested members, in
  // file id order.
  std::vector<uint32_t> content;

  // The manifest as sent to phones (compact, no line feed), with the fragments
  // a filtered copy is assembled from. A view of manifest_bytes.
  std::string_view manifest_json;
  ManifestBytes manifest_bytes;
  std::string manifest_root;
  std::vector<manifest::RootInfo> manifest_roots;
  std::string device_id;
  std::vector<ManifestAssetSpan> asset_spans;
  std::vector<manifest::Missing> missing;
  int64_t new_files = 0;

  base::TextArena text;          // what the views above point into
  base::TextIndex member_index;  // file id -> position in members
  base::TextIndex asset_index;   // asset key -> position in asset_spans
};

// The content index a request may see: digested members in file id order.
// Holds its snapshot, so it stays valid after a newer one is published.
class ContentView {
 public:
  ContentView(std::shared_ptr<const Catalog> catalog,
              std::shared_ptr<const std::vector<uint32_t>> positions)
      : catalog_(std::move(catalog)), positions_(std::move(positions)) {}

  size_t size() const { return positions_->size(); }
  const SnapshotMember& member(size_t i) const { return catalog_->members[(*positions_)[i]]; }
  // The entry phones read for the i-th member.
  state::ContentEntry Entry(size_t i) const;
  // The position of `file_id` in the view, or nullopt when it is not there.
  std::optional<size_t> Find(std::string_view file_id) const;
  // Whether this is the snapshot's own list rather than a filtered copy.
  bool Whole() const { return positions_.get() == &catalog_->content; }
  // The positions in the snapshot's members; shares the snapshot when Whole().
  const std::shared_ptr<const std::vector<uint32_t>>& Positions() const { return positions_; }

 private:
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<const std::vector<uint32_t>> positions_;
};

// Builds a snapshot while the store reads it: each asset is indexed and
// encoded into the manifest by a second thread as it arrives, and nothing of
// it is held beyond that. Fails only when the manifest cannot be encoded.
class CatalogBuilder : public state::CatalogSnapshotVisitor {
 public:
  // The visit fails at the next asset once `stop` is cancelled. With a
  // `spill_dir`, the encoded manifest is kept in a file there (see
  // ManifestBytes).
  explicit CatalogBuilder(std::string_view device_id, base::CancelToken stop = {},
                          std::string spill_dir = {});
  ~CatalogBuilder() override;

  base::Result<void> Head(state::CatalogSnapshotHead head) override;
  base::Result<void> Asset(state::AssetRecord& asset) override;
  // The snapshot, once the visit has ended well.
  base::Result<std::shared_ptr<const Catalog>> Finish();
  // Whether the builder itself failed the visit (rather than the read).
  bool Failed() const { return failed_; }

 private:
  base::Result<void> Fail(base::Error error);

  class Worker;
  std::unique_ptr<Catalog> catalog_;
  base::CancelToken stop_;
  std::string spill_dir_;
  manifest::Summary summary_;       // the worker's until Finish
  std::unique_ptr<Worker> worker_;  // from Head on; destroyed first
  bool failed_ = false;
};

// The snapshot of a store read returned whole.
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
