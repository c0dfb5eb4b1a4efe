#pragma once

// Pieces of the thumbnails component shared between its files and tests.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/thumbnails/image.h"
#include "internal/thumbnails/systembridge/bitmap.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::thumbnails::internal {

// "<err's text>: <detail>", keeping `err` in the chain (a Go "%w: %s").
base::Error WrapAs(const base::Error& err, std::string_view detail);

// ErrUnsupportedFormat wrapped with the description of `format`.
base::Error ErrUnsupported(Format format);

// The user-facing description of a format in unsupported-format errors.
std::string Describe(Format format);

// A platform bridge's bitmap as an Image; both hold packed RGBA rows, so the
// pixels move over without a copy.
inline Image FromBitmap(systembridge::Bitmap bitmap) {
  Image image;
  image.width = bitmap.width;
  image.height = bitmap.height;
  image.rgba = std::move(bitmap.pixels);
  return image;
}

// Whether the last path segment has one of the RAW extensions.
bool IsRawExtension(std::string_view path);

// The switch behind HeifDecoderRegistered; tests turn it off to see a build
// without the bridge.
std::atomic<bool>& HeifDecoderFlag();

// Source reads a file exactly once, front to back, and hashes every byte as
// it passes, so the digest is of the very bytes the decoder saw and the file
// is never held whole unless a decoder needs random access. Not thread-safe.
class Source {
 public:
  // Opens `path`. A byte limit above 0 refuses files that are (or grow)
  // larger. Errors are the OS error alone.
  static base::Result<std::unique_ptr<Source>> Open(const std::string& path, int64_t byte_limit);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& Path() const { return path_; }

  // The first `n` bytes (fewer only when the file is shorter). Only valid
  // before anything was consumed.
  base::Result<std::string_view> Head(size_t n);

  // The next unconsumed bytes, now consumed; empty at the end of the file.
  base::Result<std::span<const uint8_t>> Next();

  // Everything not yet consumed, read into memory.
  base::Result<std::string> ReadRest();

  // Reads what is left and returns the SHA-256 of the whole file as 64
  // lower-case hexadecimal digits.
  base::Result<std::string> Digest();

 private:
  Source(int fd, std::string path, int64_t byte_limit);
  base::Result<size_t> Fill(size_t at);  // reads into buffer_[at...]; 0 at end of file

  int fd_;
  std::string path_;
  int64_t byte_limit_;
  int64_t total_ = 0;
  size_t size_hint_ = 0;  // the size when opened, for ReadRest's buffer
  bool eof_ = false;
  std::string digest_;   // set once Digest() has finished
  void* sha_ = nullptr;  // EVP_MD_CTX
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // unconsumed bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

// Refuses a width x height image beyond `limit` pixels (0 = no limit), or
// with a side of 0 or less, with "image exceeds pixel limit".
base::Result<void> CheckPixelLimit(int64_t width, int64_t height, int64_t limit);

struct DecodeOptions {
  // Refuse images with more pixels (from the header) than this; 0 = none.
  int64_t pixel_limit = 0;
  // HEIC/AVIF: the caller's known size, checked instead of the header's.
  int known_width = 0;
  int known_height = 0;
  // Above 0: the image is to be shrunk to this edge. A JPEG is then decoded
  // at a reduced size in the DCT domain, and JPEG and HEIF images come back
  // already shrunk (Decoded::downscaled).
  int max_edge = 0;
};

struct Decoded {
  Image image;    // possibly reduced (see DecodeOptions::max_edge)
  int width = 0;  // the full decoded size
  int height = 0;
  // Whether `image` was already brought to DecodeOptions::max_edge (JPEG and
  // HEIF resample as they decode); else the caller still shrinks it.
  bool downscaled = false;
  int orientation = 0;  // EXIF orientation of JPEG, PNG and TIFF sources; 0 when absent
};

base::Result<Decoded> DecodeJPEG(Source& source, const DecodeOptions& options);

// Decodes the still in `source` (of sniffed `format`). A pixel limit failure
// wraps ErrUnsupportedFormat; every other failure is the decoder's own text.
base::Result<Decoded> DecodeStill(Source& source, Format format, const DecodeOptions& options);

// The DCT scale numerator (of 8) a JPEG of width x height is decoded at when
// the caller shrinks it to `max_edge`: the smallest whose result still
// covers the first resampling pass.
int JPEGScaleNumerator(int width, int height, int max_edge);

// Encodes `image` (alpha composited onto black, as premultiplied colour is)
// as a baseline JPEG with fixed settings, so the same pixels always give the
// same bytes.
base::Result<std::string> EncodeJPEG(const Image& image, int quality);

// Writes `bytes` to a unique temporary sibling of `destination` (mode 0666
// before the umask) and renames it into place; the temporary file is removed
// on every failure.
base::Result<void> PlaceFile(const std::string& destination, std::string_view bytes);

}  // namespace korvalin::thumbnails::internal
