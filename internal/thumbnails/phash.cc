/*
 * Computes the perceptual signature of an image file, returning nullopt for every failure it
 * detects, so a caller cannot tell a missing file from an undecodable one. The format is checked
 * from the first 32 bytes before the costly full decode.
 */
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails {

std::optional<perceptual::Signature> PHashOfFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto source = internal::Source::Open(path, 0);
  if (!source) return std::nullopt;
  auto head = (*source)->Head(32);
  if (!head) return std::nullopt;
  const Format format = SniffBytes(*head);
  if (!Decodable(format)) return std::nullopt;
  auto decoded =
      internal::DecodeStill(**source, format, {.pixel_limit = kScanPixelLimit, .max_edge = 0});
  if (!decoded) return std::nullopt;
  const Image& image = decoded->image;
  // The view only borrows the pixels, so `decoded` has to outlive this call.
  const perceptual::Signature signature = perceptual::Compute(
      perceptual::ImageView{image.width, image.height, image.Stride(), image.rgba.get()});
  if (!signature.Valid()) return std::nullopt;
  return signature;
}

}  // namespace korvalin::thumbnails
