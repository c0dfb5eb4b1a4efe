#pragma once

// Image resampling and orientation written by us, so that a thumbnail made
// twice from the same source comes out bit for bit the same on every build.

#include <utility>

#include "internal/thumbnails/image.h"

namespace korvalin::thumbnails {

// The whole of `source` scaled to width x height with approximate bilinear
// interpolation (the two nearest source pixels on each axis). Cheap; used for
// large reductions before a better pass.
Image ScaleApproxBiLinear(const Image& source, int width, int height);

// The whole of `source` scaled to width x height with a Catmull-Rom kernel
// (support 2, widened by the reduction factor when shrinking).
Image ScaleCatmullRom(const Image& source, int width, int height);

// The same kernel resampler with the bilinear (tent) kernel of support 1.
Image ScaleBiLinear(const Image& source, int width, int height);

// The size a width x height image takes when its longer edge is brought to
// `max_edge`: each side is trunc(r * side + 0.5) as one fused multiply-add
// with r = max_edge / longer side, at least 1. Images that already fit (or
// are empty) keep their size.
std::pair<int, int> TargetSize(int width, int height, int max_edge);

// Shrinks `image` so that its longer edge is `max_edge`; never enlarges.
// Reductions of at least 2x on both axes take an approximate bilinear pass
// to twice the target size, then a Catmull-Rom pass; others Catmull-Rom only.
Image Downscale(Image image, int max_edge);

// Downscale for a source that was decoded at reduced size (a JPEG scaled in
// the DCT domain): the target comes from the full size, and `image` stands in
// for the full-size source in the passes.
Image DownscaleFrom(Image image, int full_width, int full_height, int max_edge);

// Turns `image` upright by its EXIF orientation (2 to 8); other values return
// it unchanged.
Image Orient(Image image, int orientation);

}  // namespace korvalin::thumbnails
