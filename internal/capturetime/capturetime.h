#pragma once

// Capture times: when a file was taken (EXIF for photos, the container's
// creation time for videos, the file's modification time otherwise), and the
// rules by which a scan decides an asset's time and time source, reuses what
// it decided before, and judges which times are reliable enough to pair a
// live video with its still.
//
// Nothing here keeps state between calls; every function may be called from
// many asset tasks at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/exif/exif.h"
#include "internal/scan/scan.h"
#include "internal/state/records.h"
#include "internal/thumbnails/video.h"

namespace korvalin::capturetime {

// The version of these rules, stored under the meta key "time.algorithm".
// Asset facts stored under any other version are never reused.
inline constexpr std::string_view kAlgorithmVersion = "exif-v4";

// Sources of a file's capture time (Result::source).
inline constexpr std::string_view kSourceExif = "exif";
inline constexpr std::string_view kSourceContainer = "container";
inline constexpr std::string_view kSourceMtime = "mtime";

// Time sources of an asset, as the catalog and the manifest store them.
// "exif" and "container" are shared with the file sources above.
inline constexpr std::string_view kTimeSourcePhotoKit = "photokit";
inline constexpr std::string_view kTimeSourceBackupDate = "backup-date";
inline constexpr std::string_view kTimeSourceMtimeGuess = "mtime-guess";
// Set only by the Photos library import for the items it creates.
inline constexpr std::string_view kTimeSourcePhotoSystem = "photosystem";

struct Camera {
  std::string make = {};
  std::string model = {};
  std::string lens = {};
  std::string software = {};

  bool operator==(const Camera&) const = default;
};

// What one file says about its capture.
struct Result {
  exif::Time time = {};     // zero when unknown
  std::string source = {};  // kSourceExif, kSourceContainer or kSourceMtime
  Camera camera = {};
  std::optional<exif::Point> location = {};
};

// A capture reader: Capture, or a run's replacement for it. Must allow calls
// from several threads at once.
using CaptureFunc = std::function<Result(const std::string& path)>;

// The capture time, camera facts and location of the file at the absolute
// `path`. Never fails: what cannot be read stays empty, and a file whose
// status cannot be read gets the zero time with kSourceMtime.
Result Capture(const std::string& path);

// The lower-cased extension of the last path element, dot included ("" when
// it has no dot).
std::string LowerExtension(std::string_view path);
// The 19 photo extensions whose EXIF is read, and the 3 video extensions
// whose container date is read (lower-cased, dot included).
bool IsPhotoExtension(std::string_view lower_ext);
bool IsVideoExtension(std::string_view lower_ext);

// Reads a video's container creation time: the platform reader first, then
// the ffprobe program. A value type; every function may be replaced (tests)
// and defaults when empty.
struct VideoTimeReader {
  // Whole seconds since 1970 of the container's creation date, when found.
  // Default: the system media bridge.
  std::function<std::optional<int64_t>(const std::string& path)> capture_date = {};
  // Default: the search path.
  thumbnails::LookPathFunc look_path = {};
  // Runs a program for its standard output. Default: runs it with a deadline
  // of thumbnails::kFFprobeTimeout; a time-out is a failure.
  thumbnails::OutputFunc output = {};

  // The creation time of the video at `path`, in the local zone when it came
  // from the platform reader; nullopt when neither source has one.
  std::optional<exif::Time> CreationTime(const std::string& path) const;
};

// Reads ffprobe's answer: an RFC 3339 time ("Z" or a numeric offset,
// fractional seconds allowed). Blank, "N/A", unparsable or the zero time:
// nullopt.
std::optional<exif::Time> ParseFFprobeCreationTime(std::string_view output);

// Noon of the date that names the directory holding the file at
// `catalog_path` ("2023-07-14/x.png"): that day's 00:00 local time plus 12
// hours, in Unix seconds. Nullopt when the directory name is not such a date.
std::optional<int64_t> BackupDateFromRel(std::string_view catalog_path);

// The time, source and camera facts decided for one asset.
struct AssetTime {
  int64_t taken_at = 0;          // Unix seconds
  std::string time_source = {};  // one of the asset time sources above
  state::CameraFacts camera = {};
};

// The primary member of an asset as the walk found it.
struct PrimaryFile {
  std::string catalog_path = {};
  std::string file_id = {};
  int64_t mod_time = 0;  // Unix seconds, from the walk
};

// A capture time fit for pairing and shot clustering.
struct ReliableTime {
  scan::CaptureTime time{};  // the epoch (no time) unless `reliable`
  bool reliable = false;
};

// A live video's clock: its duration and reliable capture time.
struct MotionClock {
  std::chrono::nanoseconds duration{0};  // 0 when unknown
  ReliableTime capture = {};
};

// The asset-level rules of one scan, over the run's tables. Holds pointers
// into tables the caller keeps alive and unchanged while the rules are used;
// const methods may run from several threads at once.
struct Rules {
  // Catalog path -> the absolute source path, or the error that ends the
  // asset's build. Required.
  std::function<base::Result<std::string>(std::string_view catalog_path)> resolve = {};
  // The run's capture reader; empty: Capture.
  CaptureFunc capture = {};
  // Content digest -> claimed capture time (Unix seconds); null: no claims.
  const std::map<std::string, int64_t>* claims = nullptr;
  // File id -> results stored by earlier scans; only the digest is read.
  const std::map<std::string, state::ProcessedMember>* processed = nullptr;
  // File id -> the digest stored by earlier scans (empty when none); asked
  // when `processed` is null.
  std::function<std::string(std::string_view file_id)> stored_digest = {};
  // The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits; empty:
  // files without a stored digest never match a claim.
  std::function<base::Result<std::string>(const std::string& path)> file_digest = {};
  // Reads the durations of live videos.
  thumbnails::VideoProber durations = {};

  // Decides the asset's time. `stored` holds the asset's facts from the
  // previous scan (null when there are none under kAlgorithmVersion);
  // `reusable` says whether the primary file is unchanged. Fails only when a
  // fresh reading cannot resolve the primary's path.
  base::Result<AssetTime> DecideAssetTime(const PrimaryFile& primary,
                                          const state::AssetFacts* stored, bool reusable) const;

  // The capture time of the file at `catalog_path` when it came from EXIF or
  // a container (never a file time).
  ReliableTime ReliableCapture(std::string_view catalog_path) const;

  // The clock of the asset's live video (the first member with the live
  // video role); a zero clock when there is none.
  MotionClock MotionClockOf(const scan::LogicalAsset& asset) const;

  // The capture time a phone claimed for the content of file `file_id` at
  // the absolute `path`, when the claim is above 0. The file is hashed only
  // when claims exist and no digest is stored for it.
  std::optional<int64_t> ClaimTakenAt(const std::string& file_id, const std::string& path) const;

 private:
  base::Result<std::string> Resolve(std::string_view catalog_path) const;
  Result Read(const std::string& source) const;  // `capture`, else Capture
};

// The scan's form of a capture time; times beyond what it can hold are
// clamped to its range.
scan::CaptureTime ToCaptureTime(const exif::Time& time);

namespace internal {

// The arguments ffprobe gets to print the creation time of `path`; exposed
// for tests.
std::vector<std::string> FFprobeCreationTimeArgs(const std::string& path);

}  // namespace internal

}  // namespace korvalin::capturetime
