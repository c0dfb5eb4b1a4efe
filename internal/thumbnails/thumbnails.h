#pragma once

// Still thumbnails: turns a still image file (JPEG, PNG, GIF, WebP, TIFF,
// HEIC, AVIF) into a small upright JPEG, names thumbnail files, and tells the
// scan which files are stills, videos or undecodable.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/perceptual/perceptual.h"
#include "internal/thumbnails/image.h"

namespace korvalin::thumbnails {

// The source cannot be read or decoded, or has changed.
inline const base::Error ErrDecodeSource = base::Error::Fixed("thumbnails: decode source");
// A format this component does not decode, or a source beyond a limit.
inline const base::Error ErrUnsupportedFormat =
    base::Error::Fixed("thumbnails: unsupported image format");

// What a file's first bytes say it is.
enum class Format { kJPEG, kPNG, kGif, kWebp, kTiff, kHEIC, kAvif, kRaw, kVideo, kUnknown };

// "jpeg", "png", "gif", "webp", "tiff", "heic", "avif", "raw", "video", "unknown".
std::string_view FormatName(Format format);

// Whether the platform HEIF decoder (HEIC and AVIF) is registered; it is in
// every build that links the system image bridge.
bool HeifDecoderRegistered();

// True for JPEG, PNG, GIF, WebP and TIFF, and for HEIC and AVIF while the
// HEIF decoder is registered.
bool Decodable(Format format);

// Catalog thumbnails: longer edge 384 pixels, quality 80.
inline constexpr int kThumbnailMaxEdge = 384;
inline constexpr int kThumbnailQuality = 80;
// Stills beyond this many pixels (from their header) are refused before
// decoding, so a decompression bomb costs a thumbnail error, not the daemon.
inline constexpr int64_t kScanPixelLimit = 250'000'000;
// Limits of the server's renditions.
inline constexpr int kRenditionQuality = 90;
inline constexpr int64_t kRenditionByteLimit = 134'217'728;
inline constexpr int64_t kRenditionPixelLimit = 64'000'000;

// The outcome of one thumbnail. The digest is set whenever all of the
// source's bytes were read, also when a later step failed; width and height
// (the decoded size, before any orientation) only once decoding succeeded.
struct EncodeResult {
  std::string digest;  // SHA-256 of the source, 64 lower-case hex digits
  int width = 0;
  int height = 0;
  std::optional<base::Error> error;

  bool Ok() const { return !error.has_value(); }
};

// Limits of EncodeWithQualityLimit; zero or empty means none.
struct EncodeLimits {
  int quality = kThumbnailQuality;
  int64_t byte_limit = 0;
  std::string expected_digest = {};
  // The catalog's size of the source; stands in for the header of HEIC/AVIF.
  int known_width = 0;
  int known_height = 0;
  int64_t pixel_limit = 0;
};

// Catalog thumbnail of `source` at `destination`: EncodeWithQuality at 80.
EncodeResult EncodeWithResult(const std::string& source, const std::string& destination,
                              int max_edge);

// A thumbnail at the given JPEG quality (1 to 100), with the scan's pixel
// limit.
EncodeResult EncodeWithQuality(const std::string& source, const std::string& destination,
                               int max_edge, int quality);

// A rendition for the server: quality 90, a 128 MiB byte limit, the 64
// megapixel limit and a check that the source still has `expected_digest`.
EncodeResult EncodeVerifiedRendition(const std::string& source, const std::string& destination,
                                     int max_edge, std::string_view expected_digest, int width,
                                     int height);

// The encoder behind the three above. The destination is replaced by one
// rename, only on success; a failure leaves it untouched.
EncodeResult EncodeWithQualityLimit(const std::string& source, const std::string& destination,
                                    int max_edge, const EncodeLimits& limits);

// A catalog thumbnail as EncodeWithResult makes it, placed at the path
// `destination` gives for the source's digest: a name that holds the digest
// is taken at once, with no temporary name in between.
EncodeResult EncodeNamedByDigest(
    const std::string& source,
    const std::function<std::string(std::string_view digest)>& destination, int max_edge);

// The format of the file at `path` from its first bytes. A file that cannot
// be opened or read gives an error (its format counts as unknown).
base::Result<Format> SniffFormat(const std::string& path);

// The format of a file's first bytes (up to 32 are looked at).
Format SniffBytes(std::string_view head);

// Thumbnail names. A still's revision is also the member's thumbnail
// revision in the manifest: "orientation-v1-" + digest.
std::string StillRevision(std::string_view digest);
// file id + "-" + StillRevision(digest) + ".jpg".
std::string StillFilename(std::string_view file_id, std::string_view digest);
// Appends StillFilename(file_id, digest) to `out`.
void AppendStillFilename(std::string& out, std::string_view file_id, std::string_view digest);
// name == StillFilename(file_id, digest), without making the name.
bool IsStillFilename(std::string_view name, std::string_view file_id, std::string_view digest);

namespace internal {
class Source;
}

// ImageFile is a still image file opened to be decoded whole, by its
// content, for callers that analyse the picture itself (the face engine's
// probe and the face phase). Move-only; the file closes when it is decoded
// or dropped.
class ImageFile {
 public:
  // Opens `path`; the error is the OS error alone ("open <path>: ...").
  static base::Result<ImageFile> Open(const std::string& path);
  ImageFile(ImageFile&&) noexcept;
  ImageFile& operator=(ImageFile&&) noexcept;
  ~ImageFile();

  // The picture at full size, as stored (no EXIF orientation applied), in
  // any format Decodable accepts, within the scan's pixel limit. Closes the
  // file.
  base::Result<Image> Decode() &&;

 private:
  explicit ImageFile(std::unique_ptr<internal::Source> source);
  std::unique_ptr<internal::Source> source_;
};
// "<file id>.jpg.<random>.still": where a still thumbnail is encoded before
// it takes its final name.
std::string StillTempFilename(std::string_view file_id);

// Whether `name` is a temporary file of a thumbnail writer: a still being
// encoded ("<id>.jpg.<random>.still"), a file being placed
// (".<name>.<random>.tmp") or a cover being extracted
// ("<name>.<random>.tmp.jpg"). Finished thumbnails never are.
bool IsTemporaryName(std::string_view name);

// Removes the temporary files that writers killed mid-way left in the
// thumbnail directory `dir`; returns how many. Only for a caller that knows
// no writer is at work there. A missing directory holds none.
base::Result<int> RemoveTemporaries(const std::string& dir);

// The perceptual fingerprint of an image file (a thumbnail), or nullopt when
// the file cannot be opened or decoded or its signature is not valid.
std::optional<perceptual::Signature> PHashOfFile(const std::string& path);

}  // namespace korvalin::thumbnails
