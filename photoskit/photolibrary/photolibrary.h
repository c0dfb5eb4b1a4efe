#pragma once

// A Photos library of our own making, standing in for the system Photos
// library where there is none: a directory whose files anyone can write, and
// the calls that the Photos tool and the companion make of a Photos library.
// Its files (a format others write too, so it must not change):
//
//   authorization           the raw read-write status as one digit 0-4; absent: 0
//   assets.jsonl            one asset per line, as JSON objects (see Asset)
//   recently-deleted.jsonl  the lines of deleted assets, appended
//   resource files          named by the assets' resources
//
// Writers hold flock(2) on the directory and replace assets.jsonl in one
// rename, so readers never lock. Nothing is cached: every call reads the
// files afresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::photolibrary {

// The read-write authorisation status; the numbers are those of the file.
enum class AuthorizationStatus {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3,
  kLimited = 4,
};

// "image", "video" and "audio" in the file; anything else is unknown.
enum class MediaType { kUnknown = 0, kImage = 1, kVideo = 2, kAudio = 3 };

// Resource type numbers, as the system framework numbers them.
inline constexpr int kResourcePhoto = 1;
inline constexpr int kResourceVideo = 2;
inline constexpr int kResourceAudio = 3;
inline constexpr int kResourceAlternatePhoto = 4;
inline constexpr int kResourceFullSizePhoto = 5;
inline constexpr int kResourceFullSizeVideo = 6;
inline constexpr int kResourceAdjustmentData = 7;
inline constexpr int kResourceAdjustmentBasePhoto = 8;
inline constexpr int kResourcePairedVideo = 9;
inline constexpr int kResourceFullSizePairedVideo = 10;

// One stored file of an asset.
struct Resource {
  int type = 0;
  std::string file = {};  // absolute: a relative "file" is taken from the library directory
};

// What a deletion change does with an asset: "allow", "deny" (the change
// reports an error, as when the user declines) or "silent" (it never answers).
enum class DeletePolicy { kAllow, kDeny, kSilent };

// One line of assets.jsonl. Keys: "localIdentifier" (text), "mediaType",
// "pixelWidth", "pixelHeight" (integers), "creationDate", "modificationDate"
// (Unix seconds, fractions allowed, or null), "isFavorite", "duration"
// (seconds), "hidden", "cloudOnly" (booleans), "resources" (list of {"type":
// number, "file": path}); test knobs "renderDelayMs", "renderError",
// "degradedFirst", "deletePolicy". Absent keys take the zero values below;
// unknown keys are ignored.
struct Asset {
  std::string local_identifier;
  MediaType media_type = MediaType::kUnknown;
  int64_t pixel_width = 0;
  int64_t pixel_height = 0;
  std::optional<double> creation_date;
  std::optional<double> modification_date;
  bool is_favorite = false;
  double duration = 0;
  bool hidden = false;
  // The resources are only in the cloud: without network access an image
  // request gets no image and a resource cannot be written.
  bool cloud_only = false;
  std::vector<Resource> resources;

  // Test knobs.
  int64_t render_delay_ms = 0;  // an image request answers after this long
  std::string render_error;     // an image request fails with this text
  bool degraded_first = false;  // a smaller, degraded image comes before the full one
  DeletePolicy delete_policy = DeletePolicy::kAllow;
};

// A line of assets.jsonl that is not an asset: "assets.jsonl:<line>: <why>".
inline const base::Error ErrBadAssetLine = base::Error::Fixed("photos library: bad asset line");
// No asset line is anywhere near this long; a longer one is a bad line, read
// no further than this.
inline constexpr size_t kMaxAssetLineBytes = 1 << 20;

// What an image request delivers: the asset's picture fitted into a square of
// `max_edge` pixels, aspect kept, never enlarged. Its pixels come from
// `source` when it is encoded; a frame taken from a video lives in a
// temporary file that goes away with the last copy of the image.
struct Image {
  std::string source = {};
  int max_edge = 0;
  std::shared_ptr<const void> keep_alive = {};
};

// The info that comes with each delivery of an image request.
struct ImageInfo {
  bool cancelled = false;
  std::optional<base::Error> error = {};
  bool degraded = false;
  bool in_cloud = false;
};

// Called once per delivery: a degraded image may come before the final one.
// Runs on a thread of the library's own.
using ImageHandler = std::function<void(std::optional<Image> image, const ImageInfo& info)>;
using ImageRequestID = int64_t;

// Completion of a resource write: the error, or none after success.
using WriteCompletion = std::function<void(std::optional<base::Error> error)>;
// Completion of a deletion change: success, and an error when it failed.
using ChangeCompletion = std::function<void(bool success, std::optional<base::Error> error)>;

// Library is one Photos library directory. Every asynchronous call answers on
// a thread of its own, which holds only copies: a call that never ends (a
// resource that is never readable) does not hold the library's destruction,
// and an image request still waiting when the library goes never answers.
// Thread-safe.
class Library {
 public:
  explicit Library(std::string directory);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // KORVALIN_PHOTOS_LIBRARY when set, else "KorvalinPhotos" in
  // $XDG_DATA_HOME (when absolute) or ~/.local/share.
  static std::string DefaultDirectory();

  const std::string& Directory() const { return directory_; }

  // Read afresh each time; a missing, unreadable or malformed file is 0.
  AuthorizationStatus ReadWriteAuthorizationStatus() const;

  // Every asset, hidden ones left out, sorted by creation date ascending
  // (assets without one first; ties keep the file's order). A missing
  // assets.jsonl is an empty library; a malformed line fails with
  // ErrBadAssetLine.
  base::Result<std::vector<Asset>> FetchAssets() const;
  // The assets with these identifiers, hidden ones included, in the file's
  // order; identifiers that match nothing are ignored.
  base::Result<std::vector<Asset>> FetchAssets(const std::vector<std::string>& identifiers) const;

  // Asks for the asset's picture fitted into a square of `target_edge`
  // pixels. The handler gets: the image (after a degraded one for
  // "degradedFirst"); no image with `in_cloud` for a cloud-only asset
  // without network access; no image with an error for "renderError" or an
  // unreadable video; no image at all when the asset has no picture.
  ImageRequestID RequestImage(const Asset& asset, int target_edge, bool network_access_allowed,
                              ImageHandler handler);
  // A request that has not answered yet answers with `cancelled` instead.
  void CancelImageRequest(ImageRequestID id);

  // Writes the resource's bytes to a new file at `path` (an existing file is
  // an error); the file appears whole, by one rename.
  void WriteResourceData(const Asset& asset, const Resource& resource, const std::string& path,
                         bool network_access_allowed, WriteCompletion completion);

  // Deletes the assets in one change: their lines move from assets.jsonl to
  // the end of recently-deleted.jsonl. Any "deny" asset fails the change
  // without deleting anything; otherwise any "silent" asset keeps the change
  // from ever answering (nothing is deleted).
  void PerformDeletion(const std::vector<Asset>& assets, ChangeCompletion completion);

 private:
  struct Requests;
  std::string directory_;
  std::shared_ptr<Requests> requests_;
};

}  // namespace korvalin::photolibrary
