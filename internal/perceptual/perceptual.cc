#include "internal/perceptual/perceptual.h"

#include <cassert>
#include <cstddef>

#include "internal/perceptual/perceptual_internal.h"

namespace korvalin::perceptual {
namespace internal {
namespace {

// The neighbours of one destination coordinate along one axis and the weight
// of each. Fingerprints are stored, so every floating-point step below keeps
// the same operations in the same order; changing one changes hashes. The
// thumbnails' approximate bilinear pass samples with the very same rule,
// edges included; it is kept apart on purpose, as phones cache its output
// and neither may change when the other does.
struct Axis {
  int low = 0;
  int high = 0;
  double low_weight = 1;
  double high_weight = 0;
};

Axis Neighbours(int dest, double scale, int source_length) {
  const double coord = (static_cast<double>(dest) + 0.5) * scale - 0.5;
  Axis axis;
  if (coord < 0) return axis;  // the first pixel alone
  axis.low = static_cast<int>(coord);
  axis.high = axis.low + 1;
  axis.high_weight = coord - static_cast<double>(axis.low);
  axis.low_weight = 1 - axis.high_weight;
  if (axis.high > source_length - 1) {  // the last pixel alone
    axis.low = axis.high = source_length - 1;
    axis.high_weight = 1;
    axis.low_weight = 0;
  }
  return axis;
}

// The 16-bit premultiplied channels of an 8-bit pixel, as doubles.
struct RGBA16 {
  double r, g, b, a;
};

RGBA16 PixelAt(const ImageView& image, int x, int y) {
  const uint8_t* p =
      image.rgba + static_cast<size_t>(y) * image.stride + static_cast<size_t>(x) * 4;
  return {p[0] * 257.0, p[1] * 257.0, p[2] * 257.0, p[3] * 257.0};
}

double Blend(double low_weight, double low, double high_weight, double high) {
  return low_weight * low + high_weight * high;
}

uint8_t Luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + (1u << 15)) >> 24);
}

}  // namespace

std::optional<std::vector<uint8_t>> ScaleGray(ImageView image, int width, int height) {
  if (image.Empty() || width <= 0 || height <= 0) return std::nullopt;
  assert(image.stride >= static_cast<size_t>(image.width) * 4);
  // The scale is divided out once and then multiplied, not (x + 0.5) * sw / w
  // per pixel: the two round differently, and fingerprints are stored.
  const double x_scale = static_cast<double>(image.width) / static_cast<double>(width);
  const double y_scale = static_cast<double>(image.height) / static_cast<double>(height);

  std::vector<uint8_t> gray(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const Axis ya = Neighbours(y, y_scale, image.height);
    for (int x = 0; x < width; ++x) {
      const Axis xa = Neighbours(x, x_scale, image.width);
      const RGBA16 p00 = PixelAt(image, xa.low, ya.low);
      const RGBA16 p10 = PixelAt(image, xa.high, ya.low);
      const RGBA16 p01 = PixelAt(image, xa.low, ya.high);
      const RGBA16 p11 = PixelAt(image, xa.high, ya.high);
      // Across each row first, then between the two rows.
      auto channel = [&](double RGBA16::*c) {
        const double top = Blend(xa.low_weight, p00.*c, xa.high_weight, p10.*c);
        const double bottom = Blend(xa.low_weight, p01.*c, xa.high_weight, p11.*c);
        return static_cast<uint32_t>(Blend(ya.low_weight, top, ya.high_weight, bottom));
      };
      // Alpha is blended too but the gray value takes only the premultiplied
      // colour, so transparent pixels count as black.
      gray[static_cast<size_t>(y) * width + x] =
          Luma(channel(&RGBA16::r), channel(&RGBA16::g), channel(&RGBA16::b));
    }
  }
  return gray;
}

uint64_t AverageHash(std::span<const uint8_t> gray, int row_length) {
  std::array<uint8_t, 64> samples;
  uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const uint8_t v = gray[static_cast<size_t>(4 * i) * row_length + 4 * j];
      samples[8 * i + j] = v;
      sum += v;
    }
  }
  const uint32_t mean = sum / 64;
  uint64_t hash = 0;
  for (int k = 0; k < 64; ++k) {
    if (samples[k] >= mean) hash |= uint64_t{1} << (63 - k);
  }
  return hash;
}

uint64_t DifferenceHash(std::span<const uint8_t> gray) {
  assert(gray.size() >= 9 * 8);
  uint64_t hash = 0;
  int bit = 63;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j, --bit) {
      if (gray[9 * i + j] < gray[9 * i + j + 1]) hash |= uint64_t{1} << bit;
    }
  }
  return hash;
}

std::array<uint8_t, 64> BlockMeans(std::span<const uint8_t> gray, int row_length) {
  std::array<uint8_t, 64> means{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      uint32_t sum = 0;
      for (int y = 4 * i; y < 4 * i + 4; ++y) {
        for (int x = 4 * j; x < 4 * j + 4; ++x)
          sum += gray[static_cast<size_t>(y) * row_length + x];
      }
      means[8 * i + j] = static_cast<uint8_t>(sum / 16);
    }
  }
  return means;
}

}  // namespace internal

Signature Compute(ImageView image) {
  if (image.Empty()) return {};
  auto gray = internal::ScaleGray(image, 32, 32);
  if (!gray) return {};

  Signature signature;
  signature.average_hash = internal::AverageHash(*gray, 32);
  signature.block_means = internal::BlockMeans(*gray, 32);
  if (auto small = internal::ScaleGray(image, 9, 8)) {
    signature.difference_hash = internal::DifferenceHash(*small);
  }
  return signature;
}

}  // namespace korvalin::perceptual
