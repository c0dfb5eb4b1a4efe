#pragma once

// The manifest: the one JSON document in which phones download the catalog.
// The scan writes it to manifest.json and the server rebuilds and serves it;
// both use these records, so this is the single definition of its format.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace korvalin::manifest {

// Where an asset's capture time came from ("exif", "container", "photokit",
// ..., "photosystem" for Photos items).
using TimeSource = std::string;

// A member's part in its asset: "still", "raw", "liveVideo" or "video".
using MemberRole = std::string;

// Every record below is sent to phones and stored in manifest.json: field
// order is key order, and the JSON keys and omit rules must not change.
// Plain values; none of them is shared between threads while being changed.

// A named scan root.
struct RootInfo {
  std::string name;  // "name"
  std::string path;  // "path": the root's directory
};

// Where an asset comes from. No field is ever left out.
struct AssetRef {
  std::string source_id;       // "sourceID": the daemon's device id
  std::string source_item_id;  // "sourceItemID": the asset's primary file id
  std::string revision;        // "revision"
};

// Each field is left out when empty; the whole record is left out when all
// three are.
struct Camera {
  std::string make;   // "make"
  std::string model;  // "model"
  std::string lens;   // "lens"

  bool Empty() const { return make.empty() && model.empty() && lens.empty(); }
};

// Degrees; never left out. Non-finite values cannot be encoded.
struct GeoPoint {
  double latitude = 0;   // "latitude"
  double longitude = 0;  // "longitude"
};

struct Member {
  std::string file_id;             // "fileId"
  std::string path;                // "path": catalog-relative
  MemberRole role;                 // "role", left out when empty
  int64_t size = 0;                // "size": bytes
  int64_t mod_time = 0;            // "modTime": Unix seconds
  std::string thumbnail;           // "thumbnail", left out when empty
  std::string content_sha256;      // "sha256", left out when empty
  int64_t width = 0;               // "width", left out when 0
  int64_t height = 0;              // "height", left out when 0
  int64_t duration_millis = 0;     // "durationMillis", left out when 0
  std::string thumb_error;         // "thumbError", left out when empty
  std::string thumbnail_revision;  // "thumbnailRevision", left out when empty
};

struct Asset {
  AssetRef ref;                     // "ref"
  std::string key;                  // "key"
  std::string kind;                 // "kind": "image" or "video"
  std::string display_issue;        // "displayIssue", left out when empty
  std::vector<std::string> groups;  // "groups", always an array
  bool is_live_photo = false;       // "isLivePhoto", left out when false
  int64_t time = 0;                 // "time": capture time, Unix seconds
  TimeSource time_source;           // "timeSource"
  std::optional<Camera> camera;     // "camera", left out when absent or empty
  std::optional<GeoPoint> gps;      // "gps", left out when absent
  std::string content_kind;         // "contentKind", left out when empty
  bool screen_recording = false;    // "screenRecording", left out when false
  std::vector<Member> members;      // "members", always an array
};

// Counts; never left out.
struct Summary {
  int64_t total = 0;         // "total"
  int64_t images = 0;        // "images"
  int64_t videos = 0;        // "videos"
  int64_t thumbnails = 0;    // "thumbnails"
  int64_t no_thumbnail = 0;  // "noThumbnail"
  int64_t new_files = 0;     // "new"
  int64_t missing = 0;       // "missing"
};

// A catalogued file found missing on disk.
struct Missing {
  std::string file_id;  // "fileId"
  std::string path;     // "path"
};

// The document.
struct Manifest {
  int64_t generated_at = 0;      // "generatedAt": Unix seconds
  std::string root;              // "root": the anonymous root's directory, or empty
  std::vector<RootInfo> roots;   // "roots", left out when empty
  std::string device_id;         // "deviceID"
  std::vector<Asset> assets;     // "assets", always an array
  Summary summary;               // "summary"
  std::vector<Missing> missing;  // "missing", left out when empty
};

// Writes `asset` as one JSON object value into `out` (after a key, inside an
// array, or as a whole document). A non-finite coordinate turns out.Ok()
// false.
void EncodeAsset(base::JSONWriter& out, const Asset& asset);

// The manifest as JSON: compact, or with two blanks of indentation per level
// when `indent`. No line feed follows the closing brace; writers of files add
// their own. Fails only for a non-finite coordinate, with the text
// "json: unsupported value: NaN" (or +Inf, -Inf).
base::Result<std::string> EncodeManifest(const Manifest& manifest, bool indent);

// EncodeManifest in pieces of about a megabyte handed to `sink` as they are
// made, so the document is never held whole. The same bytes; fails as
// EncodeManifest does (after some pieces went out) or with the sink's error.
// With `threads` above 1, that many threads encode the assets, a few pieces
// at a time, and the pieces still go to `sink` in order.
base::Result<void> EncodeManifestTo(const Manifest& manifest, bool indent,
                                    const std::function<base::Result<void>(std::string_view)>& sink,
                                    int threads = 1);

// A manifest's assets made as they are encoded, a piece at a time, so that a
// large library's are never all held at once.
struct AssetSource {
  size_t count = 0;
  // Appends to `out` the assets [begin, end) of `count`, in order. They may
  // live in `scratch`, which is the caller's until its next call with it.
  // Called on several threads at once, each with its own scratch. An error
  // ends the encoding with it.
  std::function<base::Result<void>(size_t begin, size_t end, std::vector<Asset>& scratch,
                                   std::vector<const Asset*>& out)>
      fill;
};

// EncodeManifestTo with the assets of `assets` in place of manifest.assets.
base::Result<void> EncodeManifestTo(const Manifest& manifest, const AssetSource& assets,
                                    bool indent,
                                    const std::function<base::Result<void>(std::string_view)>& sink,
                                    int threads = 1);

}  // namespace korvalin::manifest
