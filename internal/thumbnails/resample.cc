/*
 * Scales whole images by feeding their rows through the streaming passes, and turns images by
 * orientation. The Scale functions check their sizes by assert alone, so callers must pass a
 * non-empty source and a positive target. Downscale is DownscaleFrom with the image's own size as
 * the full size.
 */
#include "internal/thumbnails/resample.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "internal/thumbnails/resample_passes.h"

namespace korvalin::thumbnails {

using internal::ApproxPass;
using internal::ChosenIsa;
using internal::KernelKind;
using internal::KernelPass;

namespace {

Image ScaleWithKernel(KernelKind kernel, const Image& source, int width, int height) {
  assert(!source.Empty() && width > 0 && height > 0);
  KernelPass pass(kernel, source.width, source.height, width, height, ChosenIsa());
  // The pass emits each output row once the last source row it needs is in, so every row must be
  // pushed, top to bottom, before Take.
  for (int y = 0; y < source.height; ++y) pass.Push(source.Row(y));
  return pass.Take();
}

}  // namespace

Image ScaleApproxBiLinear(const Image& source, int width, int height) {
  assert(!source.Empty() && width > 0 && height > 0);
  // With no next pass given, the result is written as bytes into the pass's own image.
  ApproxPass pass(source.width, source.height, width, height, ChosenIsa(), nullptr);
  for (int y = 0; y < source.height; ++y) pass.Push(source.Row(y));
  return pass.Take();
}

Image ScaleCatmullRom(const Image& source, int width, int height) {
  return ScaleWithKernel(KernelKind::kCatmullRom, source, width, height);
}

Image ScaleBiLinear(const Image& source, int width, int height) {
  return ScaleWithKernel(KernelKind::kBiLinear, source, width, height);
}

std::pair<int, int> TargetSize(int width, int height, int max_edge) {
  const int longer = std::max(width, height);
  if (width <= 0 || height <= 0 || max_edge >= longer) return {width, height};
  const double r = static_cast<double>(max_edge) / static_cast<double>(longer);
  auto side = [r](int s) {
    // For 4000 x 3000 and an edge of 384, r is 0.096 and the sides become 384 and 288. For 3000 x
    // 1 the short side comes to 0.628, truncates to 0 and is raised to 1.
    return std::max(1, static_cast<int>(std::fma(r, static_cast<double>(s), 0.5)));
  };
  return {side(width), side(height)};
}

Image DownscaleFrom(Image image, int full_width, int full_height, int max_edge) {
  // Fit is judged by the full size, not by the size of `image`. Returning here hands the same
  // pixels back, where the internal version would copy them row by row.
  if (image.Empty() || full_width <= 0 || full_height <= 0 ||
      max_edge >= std::max(full_width, full_height)) {
    return image;
  }
  return internal::DownscaleFrom(ImageView::Of(image), full_width, full_height, max_edge);
}

Image Downscale(Image image, int max_edge) {
  const int width = image.width;
  const int height = image.height;
  return DownscaleFrom(std::move(image), width, height, max_edge);
}

// Walks the output and looks up the source pixel for each position, so every output pixel is
// written exactly once. Orientations 5 to 8 exchange width and height. With orientation 6, a 40 x
// 20 source gives 20 x 40: output (0, 0) comes from source (0, 19), the bottom left, and output
// (19, 0) from source (0, 0), a clockwise quarter turn.
Image Orient(Image image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.Empty()) return image;
  const int sw = image.width;
  const int sh = image.height;
  const bool swap = orientation >= 5;
  Image out = Image::Uninitialized(swap ? sh : sw, swap ? sw : sh);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(image.rgba.get());
  for (int y = 0; y < out.height; ++y) {
    uint32_t* dst = reinterpret_cast<uint32_t*>(out.Row(y));
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = sw - 1 - x;
          sy = y;
          break;
        case 3:
          sx = sw - 1 - x;
          sy = sh - 1 - y;
          break;
        case 4:
          sx = x;
          sy = sh - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = sh - 1 - x;
          break;
        case 7:
          sx = sw - 1 - y;
          sy = sh - 1 - x;
          break;
        case 8:
          sx = sw - 1 - y;
          sy = x;
          break;
      }
      // Widening sy first keeps the product out of int range limits; the index relies on rows
      // being packed without padding.
      dst[x] = src[static_cast<size_t>(sy) * sw + sx];
    }
  }
  return out;
}

}  // namespace korvalin::thumbnails
