#pragma once

// The catalog store: the one SQLite file, state.db, that holds every asset the
// daemon knows of. Only this component opens it; every other component reads
// and writes the catalog through a Store.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::base {
class JsonWriter;
}

namespace korvalin::state {

// Every call on a Store after Close.
inline const base::Error ErrClosed = base::Error::Fixed("database is closed");

// The catalog moved on from the generation a delta was asked for, or the
// delta reaches below what the store still keeps: the caller reads again.
inline const base::Error ErrContentDeltaSnapshotChanged =
    base::Error::Fixed("content delta snapshot changed");

// A position in degrees.
struct Point {
  double latitude = 0;
  double longitude = 0;
};

// Camera and location facts of an asset.
struct CameraFacts {
  std::string make;
  std::string model;
  std::string lens;
  std::string software;
  std::optional<Point> location;  // stored as both coordinates, or NULL in both
};

// 8x8 luminance block means of a still, row by row.
using BlockMeans = std::array<uint8_t, 64>;

// One member file of a logical asset.
struct MemberRecord {
  std::string file_id;
  std::string asset_key;  // filled on read; a write uses the record's key
  std::string role;       // "still", "raw", "liveVideo" or "video"
  std::string sha256;     // 64 lower-case hex digits, empty when not computed
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_millis = 0;  // 0 for stills
  std::string thumbnail;        // thumbnail file name, empty when none
  std::string thumb_error;      // why no thumbnail could be made
  uint64_t ahash = 0;           // 0: absent
  uint64_t dhash = 0;           // 0: absent
  BlockMeans block_means{};     // kept only with a phash_version
  std::string phash_version;    // empty: fingerprints not computed
  // From the file record; never written through an asset.
  std::string path;
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix seconds
};

// One logical asset: what a phone shows as one photo or video.
struct AssetRecord {
  std::string key;  // catalog path of the asset
  std::string revision;
  std::string primary_file_id;
  std::string kind;      // "image" or "video"
  int64_t taken_at = 0;  // Unix seconds
  std::string time_source;
  bool is_live_photo = false;
  std::vector<std::string> groups;
  CameraFacts camera;
  std::string content_kind;
  bool screen_recording = false;
  std::string display_issue;  // empty when the asset displays correctly
  std::vector<MemberRecord> members;
};

// The facts of an asset the scan reuses while the asset is unchanged.
struct AssetFacts {
  int64_t taken_at = 0;
  std::string time_source;
  CameraFacts camera;
  std::string content_kind;
  bool screen_recording = false;
};

// The analysis results of a member file the scan reuses while the file is
// unchanged.
struct ProcessedMember {
  std::string sha256;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_millis = 0;
  std::string thumbnail;
  std::string thumb_error;
  uint64_t ahash = 0;
  uint64_t dhash = 0;
  BlockMeans block_means{};
  std::string phash_version;
};

// One still image of the perceptual index.
struct PerceptualEntry {
  std::string asset_id;  // the asset's primary file id
  std::string file_id;
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  int64_t taken_at = 0;
  std::string capture_key;  // decimal taken_at; empty for guessed times
  uint64_t ahash = 0;
  uint64_t dhash = 0;
  BlockMeans block_means{};
  std::string version;
};

// One entry of the content index that phones download.
struct ContentEntry {
  std::string remote_asset_id;  // the member's file id
  std::string filename;         // last element of the member's path
  int64_t width = 0;
  int64_t height = 0;
  std::string sha256;
  std::string resource_type;  // the member's role, "still" when blank
  std::string revision;       // the owning asset's revision
};

// Writes `entry` as the JSON object phones read (width and height left out
// when 0, revision when empty). These keys are wire format.
void WriteJson(base::JsonWriter& out, const ContentEntry& entry);

// One file whose content entry changed, with the generation of its latest
// change.
struct ContentDirtyRow {
  std::string file_id;
  uint64_t generation = 0;
};

// Generation bumps this handle recorded, counted per source label.
struct GenerationWriteCount {
  int total = 0;
  std::map<std::string, int> by_label;
};

namespace sqlite {
class Db;
class Tx;
}  // namespace sqlite

// Store is one handle on the catalog, holding one SQLite connection. Several
// handles (in one process or several) share a state.db: readers never block
// the writer, and writers take turns, waiting up to 5 s for the lock.
// Thread-safe: each call holds the connection for its whole operation.
class Store {
 public:
  // Opens the catalog at `path`, creating the parent directory, the file and
  // the schema when needed, and completing the schema of an older catalog.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with ErrClosed. A second Close
  // returns nothing.
  base::Result<void> Close();

  // ---- Settings (meta). Writing a setting never raises the generation.
  base::Result<void> SetMeta(std::string_view key, std::string_view value);
  // nullopt when the key is absent.
  base::Result<std::optional<std::string>> ReadMeta(std::string_view key);

  // ---- Generation and content delta.
  // The catalog generation: 0 when never raised.
  base::Result<uint64_t> ReadGeneration();
  // The lowest generation from which the content delta is complete.
  base::Result<uint64_t> ContentDeltaFloor();
  // One page of the files changed after `since` up to `until`, ordered by
  // file id and starting after `after`. ErrContentDeltaSnapshotChanged when
  // the catalog is no longer at `until` or `since` is below the floor.
  base::Result<std::vector<ContentDirtyRow>> ContentDirtyAtGeneration(uint64_t since,
                                                                      uint64_t until,
                                                                      std::string_view after,
                                                                      int64_t limit);
  // Bumps of generations in (from, to] made through this handle, as far back
  // as its ring of the last 256 generations reaches.
  GenerationWriteCount GenerationWriteSummary(uint64_t from, uint64_t to);

  // ---- Assets and members.
  // Writes the asset and all its members in one transaction, changing only
  // what differs; raises the generation only when something changed. Stored
  // members the record no longer lists are removed.
  base::Result<void> UpsertAsset(const AssetRecord& record);
  // Every asset with its members, ordered by key and members by file id.
  base::Result<std::vector<AssetRecord>> ReadAssets();
  base::Result<std::map<std::string, state::AssetFacts>> AssetFacts();
  base::Result<std::map<std::string, ProcessedMember>> ProcessedMembers();
  // Single-still images with fingerprints, ordered by file id.
  base::Result<std::vector<PerceptualEntry>> PerceptualEntries();
  // Content entries of every member with a digest, ordered by file id.
  base::Result<std::vector<ContentEntry>> ReadContentEntries();
  // A file holding exactly this digest, or nullopt.
  base::Result<std::optional<std::string>> FileIDBySHA256(std::string_view sha256);
  // Removes the members of files that left the catalog, and the assets left
  // without members.
  base::Result<void> RetireMembers(const std::vector<std::string>& file_ids);

 private:
  explicit Store(std::unique_ptr<sqlite::Db> db);

  // Raises the generation inside `tx`, commits, and records the bump under
  // `label`. The only way a write that changed content ends.
  base::Result<void> CommitGeneration(sqlite::Tx& tx, std::string_view label);
  void RecordGenerationWrite(uint64_t generation, std::string_view label);

  struct GenerationWrite {
    uint64_t generation = 0;
    std::string label;
  };

  std::mutex mu_;
  std::unique_ptr<sqlite::Db> db_;  // guarded by mu_; null once closed

  // Taken only after a commit, for the slot update, and by the summary.
  std::mutex ring_mu_;
  std::array<GenerationWrite, 256> ring_;  // guarded by ring_mu_
};

}  // namespace korvalin::state
