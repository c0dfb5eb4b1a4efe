#pragma once

// The lookups of one run, built before its batches and only read while they
// run: the walk with the identities the files were given, the file records
// as they stood before the run, and the catalog as the run found it. A large
// library holds a few hundred thousand of each, so they are sorted arrays and
// flat indexes over texts kept in blocks, not a map node and a few
// allocations per file. Private to the pipeline component.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/bulk.h"
#include "internal/base/error.h"
#include "internal/identity/identity.h"
#include "internal/scan/scan.h"
#include "internal/state/records.h"
#include "internal/state/store.h"

namespace korvalin::pipeline {

// A file of the walk with its identity: views into the RunFiles that made
// it, valid while that one is.
struct AssignedFile {
  std::string_view path;  // normalized
  std::string_view file_id;
  uint32_t at = 0;  // its place among the run's files
};

// The files of the walk with their identities. Lookups by path answer as
// maps keyed by these paths would: walked paths as walked, identities by
// their normalized path (the first file of a normalized path holds it). A
// large library holds a few hundred thousand files at once: each is kept in
// a few fixed-width fields, its path that of its walk entry and its id in an
// arena, and what the run needs of its record before the run as two flags.
class RunFiles {
 public:
  RunFiles() = default;
  // `entries` the walk (sorted by path unless several roots were walked);
  // `decisions` as identity::Decide gave them for observations made of the
  // entries one for one, in their order, with the records `previous`, which
  // need not outlive this call.
  RunFiles(std::vector<scan::FileEntry> entries, const identity::Decisions& decisions,
           const identity::RecordTable& previous);
  RunFiles(RunFiles&&) = default;
  RunFiles& operator=(RunFiles&&) = default;

  // The walk, sorted by path.
  const std::vector<scan::FileEntry>& Entries() const { return entries_; }
  // The identities, by normalized path.
  size_t size() const { return files_.size(); }
  AssignedFile File(size_t at) const;

  const scan::FileEntry* Entry(std::string_view path) const;
  std::optional<AssignedFile> Assigned(std::string_view path) const;
  // Whether the file had a record before this run with the size and
  // modification time the walk found.
  bool Unchanged(const AssignedFile& assigned) const { return files_[assigned.at].unchanged; }
  // Entry(assigned.path), found once when the files were matched.
  const scan::FileEntry* EntryOf(const AssignedFile& assigned) const {
    const uint32_t entry = files_[assigned.at].entry;
    return entry == kNone ? nullptr : &entries_[entry];
  }
  // Whether the file had a record before this run that saving it as walked
  // would leave as it is: same path, size and modification time (those of a
  // file the walk did not find being 0), and no content hash.
  bool RecordedAsIs(const AssignedFile& assigned) const { return files_[assigned.at].as_is; }
  // The file's revision as walked (its own walk entry's, whatever its
  // normalized path finds).
  std::string Revision(const AssignedFile& assigned) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Identified {
    base::TextRef file_id;
    base::TextRef path;      // empty: the path of entries_[walked], already normalized
    uint32_t walked = 0;     // the walk entry it was observed as
    uint32_t entry = kNone;  // the walk entry at its normalized path, if any
    bool unchanged = false;
    bool as_is = false;
  };
  std::string_view PathOf(const Identified& file) const {
    return file.path.size == 0 ? std::string_view(entries_[file.walked].rel_path)
                               : text_->View(file.path);
  }

  std::vector<scan::FileEntry> entries_;
  std::vector<Identified> files_;  // by normalized path
  // Ids and the few normalized paths that differ from their walked ones.
  std::unique_ptr<base::TextArena> text_ = std::make_unique<base::TextArena>();
};

inline constexpr uint32_t kNoAsset = UINT32_MAX;

// A member row as the run found it: a view made on demand of the compact
// row the catalog keeps, valid while the catalog is.
struct StoredMember {
  std::string_view file_id;
  std::string_view role;
  std::string_view sha256;
  std::string_view thumbnail;
  std::string_view thumb_error;
  std::string_view phash_version;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_millis = 0;
  uint64_t ahash = 0;
  uint64_t dhash = 0;
  state::BlockMeans block_means{};
  uint32_t asset = kNoAsset;       // its asset row, if any
  bool thumbnail_present = false;  // as NoteThumbnails found it
};

// An asset row as the run found it, made on demand like a member.
struct StoredAsset {
  std::string_view key;
  std::string_view revision;
  std::string_view primary_file_id;
  std::string_view kind;
  std::string_view time_source;
  std::string_view make;
  std::string_view model;
  std::string_view lens;
  std::string_view software;
  std::string_view content_kind;
  std::string_view display_issue;
  int64_t taken_at = 0;
  std::optional<state::Point> location;
  bool is_live_photo = false;
  bool screen_recording = false;
  bool groups_empty = false;  // stored as the empty list
  // Its primary was read at its revision and has no camera software.
  bool software_read = false;
  uint32_t first = 0;  // its members: member_order_[first, first + count)
  uint32_t count = 0;
};

// In how many ranges of rows a rescan reads each large table of the catalog
// at once: half the cores less one, at most three; the walk beside the
// reads keeps the others busy.
size_t ReadRanges();

// One reading of the thumbnail directory, made ahead of the lookups.
struct ThumbnailListing {
  bool opened = false;  // the directory could be read
  base::TextArena text;
  std::vector<std::string_view> names;
  std::vector<unsigned char> types;  // the d_type of names[i]
  // With `index` made, each thumbnail is looked up in the listing instead of
  // the listing's names in an index of the thumbnails.
  bool indexed = false;
  base::TextIndex index;  // of names
};
// `index`: also index the names, where that is cheaper than at the lookups.
void ListThumbnails(const std::string& out_dir, ThumbnailListing& into, bool index = false);

// The catalog as the run found it: every asset row and every member row
// (also of assets that are gone).
class StoredCatalog : public state::ScanBasisVisitor {
 public:
  StoredCatalog() = default;
  StoredCatalog(const StoredCatalog&) = delete;
  StoredCatalog& operator=(const StoredCatalog&) = delete;

  // Reads the catalog through `store`. `beside_index`, when given, runs on a
  // thread of its own while the rows are indexed; it may read the rows and
  // call NoteThumbnails. A large catalog's tables are read in several ranges
  // of rows at once: `ranges`, when not 0, says in how many, whatever the
  // catalog's size.
  static base::Result<std::unique_ptr<StoredCatalog>> Read(
      state::Store& store, const std::function<void(StoredCatalog&)>& beside_index = nullptr,
      size_t ranges = 0);

  // Finds out which members' thumbnails exist under `out_dir`, as a status
  // read of each would, from `listing` of the thumbnail directory.
  void NoteThumbnails(const std::string& out_dir, const ThumbnailListing& listing);

  std::optional<StoredMember> FindMember(std::string_view file_id) const;
  std::optional<StoredAsset> FindAsset(std::string_view key) const;
  StoredAsset asset(uint32_t at) const;
  StoredMember member(uint32_t at) const;
  // The positions of the asset's members.
  std::span<const uint32_t> MembersOf(const StoredAsset& asset) const {
    return std::span(member_order_).subspan(asset.first, asset.count);
  }

  static state::ProcessedMember Processed(const StoredMember& member);
  static state::AssetFacts Facts(const StoredAsset& asset);

  // state::ScanBasisVisitor
  void Counts(size_t assets, size_t members) override;
  base::Result<void> Asset(const state::AssetRecord& asset, std::string_view groups_json,
                           std::string_view software_read) override;
  base::Result<void> Member(const state::MemberRecord& member) override;
  size_t Ranges(size_t rows) override;
  void Split(std::span<const size_t> assets, std::span<const size_t> members) override;
  base::Result<void> AssetIn(size_t range, const state::AssetRecord& asset,
                             std::string_view groups_json, std::string_view software_read) override;
  base::Result<void> MemberIn(size_t range, const state::MemberRecord& member) override;

 private:
  // The rows as kept: texts by reference, a large library's rows being most
  // of what a rescan holds.
  struct MemberRow {
    base::TextRef file_id;
    base::TextRef role;
    base::TextRef sha256;
    base::TextRef thumbnail;
    base::TextRef thumb_error;
    base::TextRef phash_version;
    int64_t width = 0;
    int64_t height = 0;
    int64_t duration_millis = 0;
    uint64_t ahash = 0;
    uint64_t dhash = 0;
    state::BlockMeans block_means{};
    uint32_t asset = kNoAsset;
    bool thumbnail_present = false;
  };
  struct AssetRow {
    base::TextRef key;
    base::TextRef revision;
    base::TextRef primary_file_id;
    base::TextRef kind;
    base::TextRef time_source;
    base::TextRef make;
    base::TextRef model;
    base::TextRef lens;
    base::TextRef software;
    base::TextRef content_kind;
    base::TextRef display_issue;
    int64_t taken_at = 0;
    state::Point location{};
    bool has_location = false;
    bool is_live_photo = false;
    bool screen_recording = false;
    bool groups_empty = false;
    bool software_read = false;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  // An arena with the texts every catalog repeats added once.
  struct Texts {
    base::TextArena arena;
    std::vector<std::pair<std::string_view, base::TextRef>> common;
    base::TextRef Intern(std::string_view value);
  };

  // Where the rows of one range go while the ranges are read at once: its
  // rows' places and texts of their own.
  // Its arenas take no huge pages: each would leave up to one unused.
  struct Range {
    uint32_t first = 0;  // its first row
    uint32_t next = 0;   // its next row
    Texts text{.arena = base::TextArena(/*huge_pages=*/false), .common = {}};
    base::TextArena owner_text{/*huge_pages=*/false};  // the members' asset keys
  };

  void FillAsset(AssetRow& asset, Texts& texts, const state::AssetRecord& row,
                 std::string_view groups_json, std::string_view software_read);
  void FillMember(MemberRow& member, Texts& texts, const state::MemberRecord& row);
  // The texts of every range taken into the catalog's own.
  void JoinRanges();
  void Index();
  std::string_view AssetText(base::TextRef ref) const { return text_.arena.View(ref); }
  std::string_view MemberText(base::TextRef ref) const { return member_text_.arena.View(ref); }

  // The asset and member rows may be read at the same time: each keeps its
  // texts apart, and a member's asset is found once both are in.
  // Rows made by an allocator that leaves them unwritten (they are implicit-
  // lifetime aggregates): a table read in ranges is sized at once, and each
  // range's thread writes its rows, taking their first touches' page faults.
  template <typename T>
  struct Unwritten : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = Unwritten<U>;
    };
    template <typename U>
    void construct(U* /*at*/) noexcept {}
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  };

  Texts text_;
  Texts member_text_;
  std::vector<AssetRow, Unwritten<AssetRow>> assets_;
  std::vector<MemberRow, Unwritten<MemberRow>> members_;
  // Each member's asset key, until Index().
  std::unique_ptr<base::TextArena> owner_text_ = std::make_unique<base::TextArena>();
  std::vector<std::string_view> owners_;
  size_t ranges_ = 0;                                  // asked for; 0: by size
  std::vector<std::unique_ptr<Range>> asset_ranges_;   // while read in ranges
  std::vector<std::unique_ptr<Range>> member_ranges_;  // while read in ranges
  std::vector<uint32_t> member_order_;                 // by asset, then file id
  base::TextIndex asset_index_;                        // keys read from the rows
  base::TextIndex member_index_;                       // file ids read from the rows
};

// For each of `thumbnails` (paths below `out_dir`), whether a status read of
// it would succeed. Names directly inside the thumbnail directory are looked
// up in one listing of it (`listing`, or one made now); anything else is read
// one by one.
std::vector<bool> ThumbnailsPresent(const std::string& out_dir,
                                    std::span<const std::string_view> thumbnails,
                                    const ThumbnailListing* listing = nullptr);

}  // namespace korvalin::pipeline
