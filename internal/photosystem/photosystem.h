#pragma once

// The system Photos library in the catalog: imports its items through the
// PhotoKit tool korvalind-photoskit (a child process speaking JSON on its
// standard streams), and gives the daemon the tool's originals and
// deletions. It never touches the Photos library itself. Imported items live
// under catalog keys and paths beginning with "photosystem/".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace korvalin::base {
class PipedProcess;
}

namespace korvalin::state {
class Store;
}

namespace korvalin::photosystem {

// The catalog prefix of every imported item's key and path.
inline constexpr std::string_view kPathPrefix = "photosystem/";

// The context of an import ended.
inline const base::Error ErrCanceled = base::Error::Fixed("context canceled");
// An export of an item that is kept only in the cloud, with the network
// off limits; the import skips such an item.
inline const base::Error ErrNotLocal = base::Error::Fixed("not local");

// One line of the tool's `list` output. Wire format: the keys are
// "localIdentifier", "mediaType", "pixelWidth", "pixelHeight",
// "creationDate", "modificationDate" (Unix seconds, 0 when unknown),
// "isFavorite" and "durationMillis"; other keys are ignored.
struct ListedAsset {
  std::string local_identifier = {};
  std::string media_type = {};  // "image" or "video"
  int64_t pixel_width = 0;
  int64_t pixel_height = 0;
  int64_t creation_date = 0;
  int64_t modification_date = 0;
  bool is_favorite = false;
  int64_t duration_millis = 0;

  // "video" for videos, else "image".
  std::string Kind() const;
  // The modification date when positive, else the creation date, else 0
  // (Unix seconds).
  int64_t ModTime() const;
  // The creation date when positive, else the modification date.
  int64_t TakenAtUnix() const;
};

// The tool's path: `preferred` (trimmed) when not blank, else
// KORVALIN_PHOTOSKIT_HELPER (trimmed, not checked further), else
// "korvalind-photoskit" beside the daemon's own executable when it is a
// file; else "".
std::string FindHelper(std::string_view preferred);

class JPEGSession;

// How to run the tool. A value; copies are independent. Each call runs its
// own process, so calls may run concurrently.
struct Helper {
  std::string bin = {};
  // One run of list, export-original or delete; not positive: 600 s.
  std::chrono::milliseconds timeout{0};

  // Every listed item with a local identifier, in the tool's order (by
  // creation date, oldest first).
  base::Result<std::vector<ListedAsset>> List(const base::CancelToken& context) const;

  // Starts one export process for many renditions; it lives until Close or
  // until `context` ends (the timeout does not apply).
  base::Result<std::unique_ptr<JPEGSession>> OpenJPEGSession(
      const base::CancelToken& context) const;

  // Writes the item's original file to `out` (non-empty on success).
  base::Result<void> ExportOriginal(const base::CancelToken& context, std::string_view id,
                                    const std::string& out) const;

  // Deletes the items in one run; blank identifiers are dropped, and with
  // none left nothing runs.
  base::Result<void> Delete(const base::CancelToken& context,
                            const std::vector<std::string>& ids) const;
};

// A running export process: one request at a time, each answered before the
// next is written. Not thread-safe.
class JPEGSession {
 public:
  explicit JPEGSession(std::unique_ptr<base::PipedProcess> process);
  ~JPEGSession();
  JPEGSession(const JPEGSession&) = delete;
  JPEGSession& operator=(const JPEGSession&) = delete;

  // Renders item `id` as a JPEG at `out` whose longer edge is at most
  // `max_edge` (not positive: 1024); `out` is non-empty on success.
  base::Result<void> Export(std::string_view id, const std::string& out, int max_edge);

  // Ends the tool's input and waits for it to end; a second call does
  // nothing.
  base::Result<void> Close();

 private:
  std::unique_ptr<base::PipedProcess> process_;  // null once closed
};

// The settings of one import.
struct SyncOptions {
  state::Store* store = nullptr;
  Helper helper = {};
  std::string thumb_dir = {};
  std::string staging_dir = {};  // empty: "photosystem-staging" beside thumb_dir
  int export_max_edge = 0;       // not positive: 1024
  int thumb_max_edge = 0;        // not positive: 384
  std::function<void(int64_t done, int64_t total)> progress = {};  // may be empty
  bool stills_only = false;                                        // leave listed videos out
};

// The counts of one import, and how it ended.
struct [[nodiscard]] SyncResult {
  int64_t listed = 0;
  int64_t upserted = 0;
  int64_t thumb_ok = 0;   // always equal to upserted
  int64_t thumb_err = 0;  // failed for another reason than being only in the cloud
  int64_t skipped = 0;    // videos left out, current items, items only in the cloud
  std::optional<base::Error> error = {};

  bool Ok() const { return !error.has_value(); }
};

// Imports the Photos library into the catalog: lists the items, skips those
// whose revision ("pk-" + ModTime) is current, exports a rendition of each
// other one through one export process, makes its thumbnail and writes its
// file record and one-member asset. One failing item never ends the import;
// a missing store or directory, a failed listing or session start, and the
// end of `context` do (with the counts so far). The staging directory is
// removed whatever the outcome. Items no longer listed stay in the catalog.
SyncResult Sync(const base::CancelToken& context, const SyncOptions& options);

// The local identifier inside a catalog path, when the path is
// "photosystem/" + unpadded base64url of a non-empty identifier.
std::optional<std::string> LocalIDFromPath(std::string_view path);

// The first 16 bytes, as 32 lower-case hexadecimal digits, of SHA-256 over
// "korvalin-photosystem-v1", a zero byte and `local_id` as listed. Stored:
// must never change.
std::string FileID(std::string_view local_id);

// `local_id` trimmed of white space, in unpadded base64url.
std::string EncodeLocalID(std::string_view local_id);

}  // namespace korvalin::photosystem
