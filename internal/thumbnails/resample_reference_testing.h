#pragma once

// The resampler as it was before its passes streamed rows and worked on four
// channels at once: scalar, whole images, one intermediate buffer. Kept only
// for the tests, which hold the current passes to its bytes.

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/thumbnails/image.h"

namespace korvalin::thumbnails::reference {

// One axis of approximate bilinear sampling: the two neighbours of a
// destination pixel's centre and the weight of each. The perceptual
// fingerprint's gray scaler samples with the very same rule, edges included
// (a centre before the first pixel takes the first alone, one whose upper
// neighbour lies past the last pixel takes the last alone). The two are kept
// apart on purpose: phones cache these thumbnail bytes and catalogs store
// those fingerprints, so neither may change when the other does.
struct Neighbours {
  int low = 0;
  int high = 0;
  double low_weight = 1;
  double high_weight = 0;
};

inline Neighbours NeighboursAt(int d, double scale, int source_size) {
  const double s = (static_cast<double>(d) + 0.5) * scale - 0.5;
  Neighbours n;
  // Truncation toward zero is fine: a negative coordinate is clamped below.
  n.low = static_cast<int>(s);
  n.high_weight = s - static_cast<double>(n.low);
  n.low_weight = 1 - n.high_weight;
  n.high = n.low + 1;
  if (s < 0) {
    n = {0, 0, 1, 0};
  } else if (n.high > source_size - 1) {
    n = {source_size - 1, source_size - 1, 0, 1};
    // The last pixel alone: all weight on it, whichever slot holds it.
    n.low_weight = 0;
    n.high_weight = 1;
  }
  return n;
}

struct Kernel {
  double support;
  double (*at)(double t);
};

inline double CatmullRomAt(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

inline double BiLinearAt(double t) { return 1 - t; }

constexpr Kernel kCatmullRom{2, CatmullRomAt};
constexpr Kernel kBiLinear{1, BiLinearAt};

struct Contribution {
  int coord;
  double weight;
};

// For each destination pixel along one axis, the source pixels that
// contribute and the normalisation of their weights.
struct Distribution {
  struct Span {
    int begin;
    int end;
    double inv_total_weight;
  };
  std::vector<Span> spans;
  std::vector<Contribution> contributions;
};

inline Distribution Distribute(const Kernel& kernel, int destination_size, int source_size) {
  const double scale = static_cast<double>(source_size) / static_cast<double>(destination_size);
  double half_width = kernel.support;
  double argument_scale = 1.0;
  // Shrinking widens the kernel so that every source pixel is visited.
  if (scale > 1) {
    half_width *= scale;
    argument_scale = 1 / scale;
  }
  Distribution d;
  d.spans.reserve(destination_size);
  for (int x = 0; x < destination_size; ++x) {
    const double center = (static_cast<double>(x) + 0.5) * scale - 0.5;
    const int i = std::max(0, static_cast<int>(std::floor(center - half_width)));
    const int j =
        std::max(i, std::min(source_size, static_cast<int>(std::ceil(center + half_width))));
    const int begin = static_cast<int>(d.contributions.size());
    double total = 0;
    for (int coord = i; coord < j; ++coord) {
      const double t = std::abs((center - static_cast<double>(coord)) * argument_scale);
      if (t >= kernel.support) continue;
      const double weight = kernel.at(t);
      if (weight == 0) continue;
      total += weight;
      d.contributions.push_back({coord, weight});
    }
    d.spans.push_back({begin, static_cast<int>(d.contributions.size()), 1 / total});
  }
  return d;
}

// A value in 0..1 (of the 16-bit range) to 16 bits, rounded and clamped.
inline uint32_t ToU16(double f) {
  const int32_t i = static_cast<int32_t>(0xffff * f + 0.5);
  if (i > 0xffff) return 0xffff;
  return i > 0 ? static_cast<uint32_t>(i) : 0;
}

// Each 8-bit value as its 16-bit equivalent (v * 0x101) in a double: a
// lookup is cheaper than converting on every tap, and gives the same value.
inline const std::array<double, 256>& Wide() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t;
    for (int v = 0; v < 256; ++v) t[v] = static_cast<double>(v * 0x101u);
    return t;
  }();
  return table;
}

inline Image ScaleWithKernel(const Kernel& kernel, const Image& source, int width, int height) {
  assert(!source.Empty() && width > 0 && height > 0);
  const Distribution horizontal = Distribute(kernel, width, source.width);
  const Distribution vertical = Distribute(kernel, height, source.height);
  const std::array<double, 256>& wide = Wide();

  // Horizontal pass into a width x source.height buffer of 16-bit-scale
  // values normalised to 0..1, then the vertical pass into the destination.
  // Every sum runs over its taps in order, so the bits do not depend on how
  // the loops are arranged.
  const size_t row_values = static_cast<size_t>(width) * 4;
  std::vector<double> tmp(row_values * source.height);
  std::vector<double> row(static_cast<size_t>(source.width) * 4);
  for (int y = 0; y < source.height; ++y) {
    const uint8_t* in = source.Row(y);
    for (size_t i = 0; i < row.size(); ++i) row[i] = wide[in[i]];
    double* out = tmp.data() + static_cast<size_t>(y) * row_values;
    for (int x = 0; x < width; ++x) {
      const Distribution::Span& s = horizontal.spans[x];
      double r = 0, g = 0, b = 0, a = 0;
      for (int k = s.begin; k < s.end; ++k) {
        const Contribution& c = horizontal.contributions[k];
        const double* p = row.data() + static_cast<size_t>(c.coord) * 4;
        r += p[0] * c.weight;
        g += p[1] * c.weight;
        b += p[2] * c.weight;
        a += p[3] * c.weight;
      }
      const double norm = s.inv_total_weight / 0xffff;
      out[x * 4 + 0] = r * norm;
      out[x * 4 + 1] = g * norm;
      out[x * 4 + 2] = b * norm;
      out[x * 4 + 3] = a * norm;
    }
  }

  Image result = Image::Uninitialized(width, height);
  std::vector<double> sum(row_values);
  for (int y = 0; y < height; ++y) {
    const Distribution::Span& s = vertical.spans[y];
    std::fill(sum.begin(), sum.end(), 0.0);
    for (int k = s.begin; k < s.end; ++k) {
      const Contribution& c = vertical.contributions[k];
      const double* p = tmp.data() + static_cast<size_t>(c.coord) * row_values;
      for (size_t i = 0; i < row_values; ++i) sum[i] += p[i] * c.weight;
    }
    uint8_t* dst = result.Row(y);
    for (int x = 0; x < width; ++x) {
      const double* v = sum.data() + static_cast<size_t>(x) * 4;
      const double a = v[3];
      // Negative lobes can push colour above alpha; premultiplied colour
      // never exceeds it.
      dst[x * 4 + 0] = static_cast<uint8_t>(ToU16(std::min(v[0], a) * s.inv_total_weight) >> 8);
      dst[x * 4 + 1] = static_cast<uint8_t>(ToU16(std::min(v[1], a) * s.inv_total_weight) >> 8);
      dst[x * 4 + 2] = static_cast<uint8_t>(ToU16(std::min(v[2], a) * s.inv_total_weight) >> 8);
      dst[x * 4 + 3] = static_cast<uint8_t>(ToU16(a * s.inv_total_weight) >> 8);
    }
  }
  return result;
}

inline Image ScaleApproxBiLinear(const Image& source, int width, int height) {
  assert(!source.Empty() && width > 0 && height > 0);
  const double x_scale = static_cast<double>(source.width) / static_cast<double>(width);
  const double y_scale = static_cast<double>(source.height) / static_cast<double>(height);
  std::vector<Neighbours> columns(width);
  for (int x = 0; x < width; ++x) columns[x] = NeighboursAt(x, x_scale, source.width);

  const std::array<double, 256>& wide = Wide();
  Image result = Image::Uninitialized(width, height);
  for (int y = 0; y < height; ++y) {
    const Neighbours ny = NeighboursAt(y, y_scale, source.height);
    const uint8_t* row0 = source.Row(ny.low);
    const uint8_t* row1 = source.Row(ny.high);
    uint8_t* dst = result.Row(y);
    for (int x = 0; x < width; ++x) {
      const Neighbours& nx = columns[x];
      const uint8_t* p00 = row0 + static_cast<size_t>(nx.low) * 4;
      const uint8_t* p10 = row0 + static_cast<size_t>(nx.high) * 4;
      const uint8_t* p01 = row1 + static_cast<size_t>(nx.low) * 4;
      const uint8_t* p11 = row1 + static_cast<size_t>(nx.high) * 4;
      for (int c = 0; c < 4; ++c) {
        // Across each row first, then between the rows, on 16-bit values.
        const double top = nx.low_weight * wide[p00[c]] + nx.high_weight * wide[p10[c]];
        const double bottom = nx.low_weight * wide[p01[c]] + nx.high_weight * wide[p11[c]];
        const uint32_t v = static_cast<uint32_t>(ny.low_weight * top + ny.high_weight * bottom);
        dst[x * 4 + c] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  return result;
}

inline Image ScaleCatmullRom(const Image& source, int width, int height) {
  return ScaleWithKernel(kCatmullRom, source, width, height);
}

inline Image ScaleBiLinear(const Image& source, int width, int height) {
  return ScaleWithKernel(kBiLinear, source, width, height);
}

inline std::pair<int, int> TargetSize(int width, int height, int max_edge) {
  const int longer = std::max(width, height);
  if (width <= 0 || height <= 0 || max_edge >= longer) return {width, height};
  const double r = static_cast<double>(max_edge) / static_cast<double>(longer);
  auto side = [r](int s) {
    return std::max(1, static_cast<int>(std::fma(r, static_cast<double>(s), 0.5)));
  };
  return {side(width), side(height)};
}

inline Image DownscaleFrom(Image image, int full_width, int full_height, int max_edge) {
  if (image.Empty() || full_width <= 0 || full_height <= 0 ||
      max_edge >= std::max(full_width, full_height)) {
    return image;
  }
  const auto [tw, th] = reference::TargetSize(full_width, full_height, max_edge);
  if (full_width >= 2 * tw && full_height >= 2 * th) {
    Image half = reference::ScaleApproxBiLinear(image, 2 * tw, 2 * th);
    return reference::ScaleCatmullRom(half, tw, th);
  }
  return reference::ScaleCatmullRom(image, tw, th);
}

}  // namespace korvalin::thumbnails::reference
