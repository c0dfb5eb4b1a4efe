#include "internal/thumbnails/resample_passes.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "internal/thumbnails/resample.h"

// Vectors of four doubles are only ever local to the kernels below; the
// ABI note about passing them without AVX does not concern us.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvalin::thumbnails::internal {

// The row kernels, built twice. The compiler fuses no multiply with an add
// (the project compiles with -ffp-contract=off); only the single-precision
// kernels, whose sums are checked against a margin, fuse them by hand.
namespace sse2 {
#include "internal/thumbnails/resample_kernels.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define KORVALIN_RESAMPLE_AVX2
namespace avx2 {
#include "internal/thumbnails/resample_kernels.inc"
}  // namespace avx2
#undef KORVALIN_RESAMPLE_AVX2
#pragma GCC pop_options

namespace {

// -1: no choice made by a test.
std::atomic<int> isa_choice{-1};
// Negative: no margin chosen by a test.
std::atomic<float> margin_choice{-1};

double CatmullRomAt(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

double BiLinearAt(double t) { return 1 - t; }

}  // namespace

bool CpuHasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

Isa ChosenIsa() {
  const int choice = isa_choice.load(std::memory_order_relaxed);
  if (choice >= 0) return static_cast<Isa>(choice);
  return CpuHasAVX2() ? Isa::kAVX2 : Isa::kSSE2;
}

void ChooseIsaForTesting(std::optional<Isa> isa) {
  isa_choice.store(isa ? static_cast<int>(*isa) : -1, std::memory_order_relaxed);
}

void ChooseMarginForTesting(std::optional<float> margin) {
  margin_choice.store(margin.value_or(-1), std::memory_order_relaxed);
}

Neighbours NeighboursAt(int d, double scale, int source_size) {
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
    // The last pixel alone: all weight on it, whichever slot holds it.
    n = {source_size - 1, source_size - 1, 0, 1};
  }
  return n;
}

Distribution Distribute(KernelKind kind, int destination_size, int source_size) {
  const double support = kind == KernelKind::kCatmullRom ? 2 : 1;
  double (*at)(double) = kind == KernelKind::kCatmullRom ? CatmullRomAt : BiLinearAt;
  const double scale = static_cast<double>(source_size) / static_cast<double>(destination_size);
  double half_width = support;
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
      if (t >= support) continue;
      const double weight = at(t);
      if (weight == 0) continue;
      total += weight;
      d.contributions.push_back({coord, weight});
    }
    d.spans.push_back({begin, static_cast<int>(d.contributions.size()), 1 / total});
  }
  return d;
}

KernelPass::KernelPass(KernelKind kernel, int source_width, int source_height, int width,
                       int height, Isa isa)
    : isa_(isa),
      source_width_(source_width),
      width_(width),
      horizontal_(Distribute(kernel, width, source_width)),
      vertical_(Distribute(kernel, height, source_height)),
      result_(Image::Uninitialized(width, height)) {
  assert(source_width > 0 && source_height > 0 && width > 0 && height > 0);
  // Output row y is made once the last row any row up to y needs is in, so
  // rows are made in order; the ring holds every row from the first one a
  // pending output needs to the newest.
  ready_at_.resize(height);
  int ready = -1;
  for (int y = 0; y < height; ++y) {
    const Distribution::Span& s = vertical_.spans[y];
    if (s.end > s.begin) ready = std::max(ready, vertical_.contributions[s.end - 1].coord);
    ready_at_[y] = ready;
    if (s.end > s.begin) {
      ring_rows_ = std::max(ring_rows_, ready - vertical_.contributions[s.begin].coord + 1);
    }
  }
  ring_rows_ = std::min(ring_rows_, source_height);
  norms_.reserve(horizontal_.spans.size());
  for (const Distribution::Span& s : horizontal_.spans)
    norms_.push_back(s.inv_total_weight / 0xffff);
  FindHalving();
  if (halving_end_ > halving_begin_) StartSingle();
  if (!single_) {
    wide_.resize(static_cast<size_t>(source_width) * 4);
    ring_.resize(static_cast<size_t>(ring_rows_) * width * 4);
  }
}

// Each single-precision output takes at most n_h + n_v + 7 roundings of
// 2^-24 relative, of terms whose magnitudes add up to at most
// 0xffff * rho_h * rho_v (rho: a span's sum of absolute weights over its sum
// of weights); adding the 0.5 and the margin checks' own sums round by less
// than 2^-7 each. Outputs are settled within a quarter more than that.
void KernelPass::StartSingle() {
  const auto ratio = [](const Distribution& d, int* taps) {
    double worst = 0;
    for (const Distribution::Span& s : d.spans) {
      if (s.end <= s.begin || !std::isfinite(s.inv_total_weight)) return -1.0;
      double magnitude = 0;
      for (int k = s.begin; k < s.end; ++k) magnitude += std::abs(d.contributions[k].weight);
      worst = std::max(worst, magnitude * std::abs(s.inv_total_weight));
      *taps = std::max(*taps, s.end - s.begin);
    }
    return worst;
  };
  int across_taps = 0, down_taps = 0;
  const double rho_across = ratio(horizontal_, &across_taps);
  const double rho_down = ratio(vertical_, &down_taps);
  if (rho_across < 0 || rho_down < 0) return;
  const double roundings = across_taps + down_taps + 7;
  const double u = 0x1p-24;
  const double bound =
      0xffff * rho_across * rho_down * (roundings * u / (1 - roundings * u)) + 2 * 0x1p-7;
  const float chosen = margin_choice.load(std::memory_order_relaxed);
  single_margin_ = chosen >= 0 ? chosen : static_cast<float>(1.25 * bound);
  single_ = true;
  for (int k = 0; k < 8; ++k) single_weights_[k] = static_cast<float>(halving_weights_[k]);
  single_norm_ = static_cast<float>(halving_norm_);
  // A little over half a row: rows a whole number of pages long would all
  // fall into the same cache sets.
  half_ = static_cast<size_t>(source_width_ + 1) / 2 * 4 + 16;
  split_ring_.resize(static_cast<size_t>(ring_rows_) * 2 * half_);
  single_ring_.resize(static_cast<size_t>(ring_rows_) * width_ * 4);
  doubtful_.resize(width_);
}

// A pass that halves the width gives its inner outputs the same eight taps,
// shifted by two pixels from one output to the next: found here, exactly, so
// that those outputs are summed with the weights held once.
void KernelPass::FindHalving() {
  const std::vector<Distribution::Span>& spans = horizontal_.spans;
  const std::vector<Contribution>& c = horizontal_.contributions;
  const auto fits = [&](int x, int offset, const Contribution* like) {
    const Distribution::Span& s = spans[x];
    if (s.end - s.begin != 8) return false;
    for (int k = 0; k < 8; ++k) {
      if (c[s.begin + k].coord != 2 * x + offset + k) return false;
      if (like != nullptr && c[s.begin + k].weight != like[k].weight) return false;
    }
    return true;
  };
  for (int x = 0; x < width_; ++x) {
    const Distribution::Span& s = spans[x];
    if (s.end - s.begin != 8) continue;
    const int offset = c[s.begin].coord - 2 * x;
    if (!fits(x, offset, nullptr)) continue;
    int end = x + 1;
    while (end < width_ && fits(end, offset, &c[s.begin]) && norms_[end] == norms_[x]) ++end;
    // A few outputs are not worth a pass of their own.
    if (end - x >= 4) {
      halving_begin_ = x;
      halving_end_ = end;
      halving_offset_ = offset;
      for (int k = 0; k < 8; ++k) halving_weights_[k] = c[s.begin + k].weight;
      halving_norm_ = norms_[x];
    }
    return;
  }
}

void KernelPass::Push(const uint8_t* row) {
  if (single_) {
    if (isa_ == Isa::kAVX2) {
      avx2::WidenEvenOdd(row, source_width_, Even(), Odd());
    } else {
      sse2::WidenEvenOdd(row, source_width_, Even(), Odd());
    }
    PushSplit();
    return;
  }
  if (isa_ == Isa::kAVX2) {
    avx2::Widen(row, source_width_, wide_.data());
  } else {
    sse2::Widen(row, source_width_, wide_.data());
  }
  PushWide();
}

void KernelPass::PushWide() {
  double* out = ring_.data() + static_cast<size_t>(pushed_ % ring_rows_) * width_ * 4;
  const double* wide = wide_.data();
  if (isa_ == Isa::kAVX2) {
    avx2::Horizontal(horizontal_, norms_.data(), wide, 0, halving_begin_, out);
    avx2::HorizontalHalving(halving_weights_, halving_norm_, halving_offset_, wide, halving_begin_,
                            halving_end_, out);
    avx2::Horizontal(horizontal_, norms_.data(), wide, halving_end_, width_, out);
  } else {
    sse2::Horizontal(horizontal_, norms_.data(), wide, 0, halving_begin_, out);
    sse2::HorizontalHalving(halving_weights_, halving_norm_, halving_offset_, wide, halving_begin_,
                            halving_end_, out);
    sse2::Horizontal(horizontal_, norms_.data(), wide, halving_end_, width_, out);
  }
  const int newest = pushed_++;
  while (emitted_ < result_.height && ready_at_[emitted_] <= newest) Emit(emitted_++);
}

void KernelPass::PushSplit() {
  const float* even = Even();
  const float* odd = Odd();
  float* out = single_ring_.data() + static_cast<size_t>(pushed_ % ring_rows_) * width_ * 4;
  if (isa_ == Isa::kAVX2) {
    avx2::AcrossRounded(horizontal_, norms_.data(), even, half_, 0, halving_begin_, out);
    avx2::HorizontalHalvingSingle(single_weights_, single_norm_, halving_offset_, even, odd,
                                  halving_begin_, halving_end_, out);
    avx2::AcrossRounded(horizontal_, norms_.data(), even, half_, halving_end_, width_, out);
  } else {
    sse2::AcrossRounded(horizontal_, norms_.data(), even, half_, 0, halving_begin_, out);
    sse2::HorizontalHalvingSingle(single_weights_, single_norm_, halving_offset_, even, odd,
                                  halving_begin_, halving_end_, out);
    sse2::AcrossRounded(horizontal_, norms_.data(), even, half_, halving_end_, width_, out);
  }
  const int newest = pushed_++;
  while (emitted_ < result_.height && ready_at_[emitted_] <= newest) EmitSingle(emitted_++);
}

void KernelPass::EmitSingle(int y) {
  const Distribution::Span& s = vertical_.spans[y];
  single_taps_.clear();
  split_taps_.clear();
  tap_weights_.clear();
  for (int k = s.begin; k < s.end; ++k) {
    const size_t slot = static_cast<size_t>(vertical_.contributions[k].coord % ring_rows_);
    single_taps_.push_back(single_ring_.data() + slot * width_ * 4);
    split_taps_.push_back(split_ring_.data() + slot * 2 * half_);
    tap_weights_.push_back(static_cast<float>(vertical_.contributions[k].weight));
  }
  const Contribution* taps = vertical_.contributions.data() + s.begin;
  uint8_t* dst = result_.Row(y);
  const int n = s.end - s.begin;
  const float inv_total_weight = static_cast<float>(s.inv_total_weight);
  const int doubtful =
      isa_ == Isa::kAVX2
          ? avx2::VerticalSingle(tap_weights_.data(), single_taps_.data(), n, inv_total_weight,
                                 single_margin_, width_, dst, doubtful_.data())
          : sse2::VerticalSingle(tap_weights_.data(), single_taps_.data(), n, inv_total_weight,
                                 single_margin_, width_, dst, doubtful_.data());
  // The rows a doubtful output takes were made a while ago and may have left
  // the nearer caches: ask for all of them before summing any.
  for (int i = 0; i < doubtful; ++i) {
    const Distribution::Span& across = horizontal_.spans[doubtful_[i]];
    const size_t first = static_cast<size_t>(horizontal_.contributions[across.begin].coord / 2) * 4;
    const size_t last =
        static_cast<size_t>(horizontal_.contributions[across.end - 1].coord / 2) * 4;
    for (const float* row : split_taps_) {
      for (const float* half : {row, row + half_}) {
        __builtin_prefetch(half + first);
        __builtin_prefetch(half + last);
      }
    }
  }
  if (isa_ == Isa::kAVX2) {
    for (int i = 0; i < doubtful; ++i) {
      avx2::ExactKernelPixel(horizontal_, norms_.data(), s, taps, split_taps_.data(), half_,
                             doubtful_[i], dst);
    }
  } else {
    for (int i = 0; i < doubtful; ++i) {
      sse2::ExactKernelPixel(horizontal_, norms_.data(), s, taps, split_taps_.data(), half_,
                             doubtful_[i], dst);
    }
  }
}

void KernelPass::Emit(int y) {
  const Distribution::Span& s = vertical_.spans[y];
  taps_.clear();
  for (int k = s.begin; k < s.end; ++k) {
    const int slot = vertical_.contributions[k].coord % ring_rows_;
    taps_.push_back(ring_.data() + static_cast<size_t>(slot) * width_ * 4);
  }
  const Contribution* taps = vertical_.contributions.data() + s.begin;
  if (isa_ == Isa::kAVX2) {
    avx2::Vertical(s, taps, taps_.data(), width_, result_.Row(y));
  } else {
    sse2::Vertical(s, taps, taps_.data(), width_, result_.Row(y));
  }
}

ApproxPass::ApproxPass(int source_width, int source_height, int width, int height, Isa isa,
                       KernelPass* next)
    : isa_(isa),
      source_width_(source_width),
      width_(width),
      height_(height),
      y_scale_(static_cast<double>(source_height) / static_cast<double>(height)),
      source_height_(source_height),
      margin_(margin_choice.load(std::memory_order_relaxed)),
      next_(next) {
  assert(source_width > 0 && source_height > 0 && width > 0 && height > 0);
  if (margin_ < 0) margin_ = kApproxMargin;
  const double x_scale = static_cast<double>(source_width) / static_cast<double>(width);
  columns_.resize(width);
  pairs_.resize(width);
  low_weights_.resize(static_cast<size_t>(width) * 4);
  high_weights_.resize(static_cast<size_t>(width) * 4);
  for (int x = 0; x < width; ++x) {
    const Neighbours n = NeighboursAt(x, x_scale, source_width);
    columns_[x] = n;
    double low = n.low_weight, high = n.high_weight;
    int pair = n.low;
    if (n.high == n.low) {
      // An edge: one pixel takes both weights, and its neighbour in the pair
      // none. A one-pixel row is read from a copy that holds it twice.
      if (n.low + 1 < source_width) {
        low += high, high = 0;
      } else {
        high += low, low = 0;
        pair = std::max(n.low - 1, 0);
      }
    }
    pairs_[x] = pair;
    for (int c = 0; c < 4; ++c) {
      low_weights_[static_cast<size_t>(x) * 4 + c] = static_cast<float>(low * 257);
      high_weights_[static_cast<size_t>(x) * 4 + c] = static_cast<float>(high * 257);
    }
  }
  doubtful_.resize(width);
  for (std::vector<float>& row : across_) row.resize(static_cast<size_t>(width) * 4);
  if (next_ == nullptr) result_ = Image::Uninitialized(width, height);
}

// Source row `source_row` (its pixels at `bytes`) sampled across, from the
// slot that holds it or, sampled now, in the slot other than `keep_slot` (or
// in the older slot when there is none to keep).
const float* ApproxPass::Across(int source_row, const uint8_t* bytes, int keep_slot, int* slot) {
  for (int i = 0; i < 2; ++i) {
    if (across_row_[i] == source_row) {
      *slot = i;
      return across_[i].data();
    }
  }
  if (keep_slot < 0) keep_slot = across_row_[0] < across_row_[1] ? 1 : 0;
  *slot = keep_slot == 0 ? 1 : 0;
  float* out = across_[*slot].data();
  uint8_t twice[8];
  if (source_width_ == 1) {
    std::memcpy(twice, bytes, 4);
    std::memcpy(twice + 4, bytes, 4);
    bytes = twice;
  }
  if (isa_ == Isa::kAVX2) {
    avx2::ApproxAcrossSingle(pairs_.data(), low_weights_.data(), high_weights_.data(), width_,
                             bytes, out);
  } else {
    sse2::ApproxAcrossSingle(pairs_.data(), low_weights_.data(), high_weights_.data(), width_,
                             bytes, out);
  }
  across_row_[*slot] = source_row;
  return out;
}

template <typename Out>
void ApproxPass::Down(const Neighbours& ny, const uint8_t* upper_row, const uint8_t* lower_row,
                      const float* upper, const float* lower, Out* out, float* odd) {
  const float low_weight = static_cast<float>(ny.low_weight);
  const float high_weight = static_cast<float>(ny.high_weight);
  const int doubtful = isa_ == Isa::kAVX2
                           ? avx2::ApproxDownSingle(low_weight, high_weight, upper, lower, width_,
                                                    margin_, out, odd, doubtful_.data())
                           : sse2::ApproxDownSingle(low_weight, high_weight, upper, lower, width_,
                                                    margin_, out, odd, doubtful_.data());
  for (int i = 0; i < doubtful; ++i) {
    const int x = doubtful_[i];
    int32_t bytes[4];
    if (isa_ == Isa::kAVX2) {
      avx2::ExactApprox(columns_[x], ny, upper_row, lower_row, bytes);
    } else {
      sse2::ExactApprox(columns_[x], ny, upper_row, lower_row, bytes);
    }
    for (int c = 0; c < 4; ++c) {
      if constexpr (std::is_same_v<Out, double>) {
        out[static_cast<size_t>(x) * 4 + c] = static_cast<double>(bytes[c] * 0x101);
      } else if constexpr (std::is_same_v<Out, float>) {
        (x % 2 == 0 ? out : odd)[static_cast<size_t>(x / 2) * 4 + c] =
            static_cast<float>(bytes[c] * 0x101);
      } else {
        out[static_cast<size_t>(x) * 4 + c] = static_cast<uint8_t>(bytes[c]);
      }
    }
  }
}

void ApproxPass::Push(const uint8_t* row) {
  const int newest = pushed_++;
  // Both neighbours only move forward, so an output row needs at most the
  // newest row and the one before it.
  while (emitted_ < height_) {
    const Neighbours ny = NeighboursAt(emitted_, y_scale_, source_height_);
    if (ny.high > newest) break;
    const uint8_t* upper_row = ny.low == newest ? row : previous_;
    const uint8_t* lower_row = ny.high == newest ? row : previous_;
    int low_slot = -1, high_slot = -1;
    const float* upper = Across(ny.low, upper_row, -1, &low_slot);
    const float* lower = Across(ny.high, lower_row, low_slot, &high_slot);
    if (next_ != nullptr && next_->Single()) {
      Down(ny, upper_row, lower_row, upper, lower, next_->Even(), next_->Odd());
      next_->PushSplit();
    } else if (next_ != nullptr) {
      Down(ny, upper_row, lower_row, upper, lower, next_->WideRow(), nullptr);
      next_->PushWide();
    } else {
      Down(ny, upper_row, lower_row, upper, lower, result_.Row(emitted_), nullptr);
    }
    ++emitted_;
  }
  previous_ = row;
}

DownscaleRows::DownscaleRows(int source_width, int source_height, int full_width, int full_height,
                             int max_edge, Isa isa) {
  shrinks_ = source_width > 0 && source_height > 0 && full_width > 0 && full_height > 0 &&
             max_edge < std::max(full_width, full_height);
  if (!shrinks_) {
    copy_ = Image::Uninitialized(std::max(source_width, 0), std::max(source_height, 0));
    return;
  }
  const auto [tw, th] = TargetSize(full_width, full_height, max_edge);
  if (full_width >= 2 * tw && full_height >= 2 * th) {
    kernel_.emplace(KernelKind::kCatmullRom, 2 * tw, 2 * th, tw, th, isa);
    approx_.emplace(source_width, source_height, 2 * tw, 2 * th, isa, &*kernel_);
  } else {
    kernel_.emplace(KernelKind::kCatmullRom, source_width, source_height, tw, th, isa);
  }
}

void DownscaleRows::Push(const uint8_t* row) {
  if (!shrinks_) {
    std::memcpy(copy_.Row(pushed_++), row, copy_.Stride());
  } else if (approx_) {
    approx_->Push(row);
  } else {
    kernel_->Push(row);
  }
}

Image DownscaleRows::Take() {
  if (!shrinks_) return std::move(copy_);
  return kernel_->Take();
}

Image DownscaleFrom(const ImageView& view, int full_width, int full_height, int max_edge, Isa isa) {
  DownscaleRows rows(view.width, view.height, full_width, full_height, max_edge, isa);
  for (int y = 0; y < view.height; ++y) rows.Push(view.Row(y));
  return rows.Take();
}

}  // namespace korvalin::thumbnails::internal
