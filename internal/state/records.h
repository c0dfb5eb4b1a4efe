#pragma once

// The catalog's records: the plain values the store reads and writes, and
// the JSON some of them are stored and sent as. They carry no store, so a
// component that only computes with them (capture-time rules, the scan's
// reuse of earlier results) depends on these and not on SQLite.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/face/records.h"

namespace korvalin::base {
class JSONWriter;
}

namespace korvalin::state {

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

// The role a member is stored and published with: "still" when blank.
std::string_view RoleOrStill(std::string_view role);

// Writes `entry` as the JSON object phones read (width and height left out
// when 0, revision when empty). These keys are wire format.
void WriteJSON(base::JSONWriter& out, const ContentEntry& entry);

// One file whose content entry changed, with the generation of its latest
// change.
struct ContentDirtyRow {
  std::string file_id;
  uint64_t generation = 0;
};

// Root name to directory. The anonymous root has the empty name; a map holds
// either named roots or the anonymous root alone.
using RootMap = std::map<std::string, std::string>;

// What a root rename rewrote, and the generation it committed.
struct RenameRootResult {
  int64_t files = 0;
  int64_t assets = 0;
  int64_t members = 0;
  int64_t missing = 0;
  uint64_t generation = 0;
};

// A catalog file the last reconciliation did not find on disk. Keyed by the
// file id, or by the path when the id is empty.
struct MissingRecord {
  std::string file_id;
  std::string path;
};

// Progress of one root within a scan.
struct ScanRootProgress {
  std::string name;
  std::string path;
  std::string state;
  int64_t processed = 0;
  int64_t total = 0;
};

// The live status of the running or last scan, stored as JSON under
// "scan.status". An empty phase means no status.
struct ScanStatus {
  std::string phase;
  int64_t processed = 0;
  int64_t total = 0;
  int64_t started_at = 0;  // Unix seconds
  int64_t updated_at = 0;  // Unix seconds
  bool done = false;
  std::string error;         // failure text of an ended scan
  std::string current_root;  // name of the root being scanned
  std::string batch;         // description of the batch in progress
  std::vector<ScanRootProgress> roots;
};

// When a directory was last organised completely; one entry of the JSON
// object under "organize.done".
struct OrganizeRecord {
  int64_t at = 0;  // Unix seconds
  int64_t files = 0;
  int64_t version = 0;  // always 1 when written
};

// The JSON of the records above, as stored and sent (keys in field order;
// ScanStatus leaves out an empty error, current root, batch and roots, a
// root's progress leaves out zero counts). These bytes are stored and wire
// format.
void WriteJSON(base::JSONWriter& out, const ScanRootProgress& progress);
void WriteJSON(base::JSONWriter& out, const ScanStatus& status);
void WriteJSON(base::JSONWriter& out, const OrganizeRecord& record);

// What a visit of the catalog snapshot receives before the assets.
struct CatalogSnapshotHead {
  uint64_t generation = 0;
  RootMap roots;
  int64_t generated_at = 0;  // Unix seconds of the last finished scan
  std::vector<MissingRecord> missing;
  int64_t new_files = 0;
  // At least as many as the visit passes on: room to reserve.
  size_t asset_rows = 0;
  size_t member_rows = 0;
};

// Everything a manifest, its content index and their lookups need, read as
// one committed state of the catalog.
struct CatalogSnapshot {
  uint64_t generation = 0;
  RootMap roots;
  int64_t generated_at = 0;  // Unix seconds of the last finished scan
  std::vector<AssetRecord> assets;
  std::vector<ContentEntry> content_entries;
  std::vector<MissingRecord> missing;
  int64_t new_files = 0;
};

// The faces found in one asset at one revision. No faces: the asset was
// analysed and holds none.
struct FaceAnalysisItem {
  std::string asset_key;
  std::string revision;
  std::vector<face::FaceRecord> faces;
};

// Generation bumps this handle recorded, counted per source label.
struct GenerationWriteCount {
  int total = 0;
  std::map<std::string, int> by_label;
};

}  // namespace korvalin::state
