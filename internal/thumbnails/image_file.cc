/*
 * Opens an image file and decodes it whole, choosing the decoder from the first bytes of the
 * content, not from the file name. Open reads no format, so unrecognised or damaged content is
 * reported by Decode.
 */
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails {

base::Result<ImageFile> ImageFile::Open(const std::string& path) {
  return ImageFile(TRY(internal::Source::Open(path, 0)));
}

ImageFile::ImageFile(std::unique_ptr<internal::Source> source) : source_(std::move(source)) {}
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;
ImageFile::~ImageFile() = default;

// Moving source_ into a local uses the object up: the source is released on every return path, and
// an ImageFile can be decoded once.
base::Result<Image> ImageFile::Decode() && {
  const std::unique_ptr<internal::Source> source = std::move(source_);
  const Format format = SniffBytes(TRY(source->Head(32)));
  internal::Decoded decoded =
      TRY(internal::DecodeStill(*source, format, {.pixel_limit = kScanPixelLimit}));
  return std::move(decoded.image);
}

}  // namespace korvalin::thumbnails
