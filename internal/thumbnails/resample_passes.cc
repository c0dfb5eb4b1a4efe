#include "internal/thumbnails/resample_passes.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>

#include "internal/thumbnails/resample.h"

// Vectors of four doubles are only ever local to the kernels below; the
// ABI note about passing them without AVX does not concern us.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvalin::thumbnails::internal {

// The row kernels, built twice. Neither build may fuse a multiply and an add
// (the project compiles with -ffp-contract=off, and "avx2" brings no FMA).
namespace sse2 {
#include "internal/thumbnails/resample_kernels.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
#define KORVALIN_RESAMPLE_AVX2
namespace avx2 {
#include "internal/thumbnails/resample_kernels.inc"
}  // namespace avx2
#undef KORVALIN_RESAMPLE_AVX2
#pragma GCC pop_options

namespace {

// -1: no choice made by a test.
std::atomic<int> isa_choice{-1};

double CatmullRomAt(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

double BiLinearAt(double t) { return 1 - t; }

}  // namespace

bool CpuHasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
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
  wide_.resize(static_cast<size_t>(source_width) * 4);
  ring_.resize(static_cast<size_t>(ring_rows_) * width * 4);
  FindHalving();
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
      width_(width),
      height_(height),
      y_scale_(static_cast<double>(source_height) / static_cast<double>(height)),
      source_height_(source_height),
      next_(next) {
  assert(source_width > 0 && source_height > 0 && width > 0 && height > 0);
  const double x_scale = static_cast<double>(source_width) / static_cast<double>(width);
  columns_.resize(width);
  for (int x = 0; x < width; ++x) columns_[x] = NeighboursAt(x, x_scale, source_width);
  for (std::vector<double>& row : across_) row.resize(static_cast<size_t>(width) * 4);
  if (next_ == nullptr) result_ = Image::Uninitialized(width, height);
}

// Source row `source_row` (its pixels at `bytes`) sampled across, from the
// slot that holds it or, sampled now, in the slot other than `keep_slot` (or
// in the older slot when there is none to keep).
const double* ApproxPass::Across(int source_row, const uint8_t* bytes, int keep_slot, int* slot) {
  for (int i = 0; i < 2; ++i) {
    if (across_row_[i] == source_row) {
      *slot = i;
      return across_[i].data();
    }
  }
  if (keep_slot < 0) keep_slot = across_row_[0] < across_row_[1] ? 1 : 0;
  *slot = keep_slot == 0 ? 1 : 0;
  double* out = across_[*slot].data();
  if (isa_ == Isa::kAVX2) {
    avx2::ApproxAcross(columns_.data(), width_, bytes, out);
  } else {
    sse2::ApproxAcross(columns_.data(), width_, bytes, out);
  }
  across_row_[*slot] = source_row;
  return out;
}

void ApproxPass::Push(const uint8_t* row) {
  const int newest = pushed_++;
  // Both neighbours only move forward, so an output row needs at most the
  // newest row and the one before it.
  while (emitted_ < height_) {
    const Neighbours ny = NeighboursAt(emitted_, y_scale_, source_height_);
    if (ny.high > newest) break;
    int low_slot = -1, high_slot = -1;
    const double* upper = Across(ny.low, ny.low == newest ? row : previous_, -1, &low_slot);
    const double* lower =
        Across(ny.high, ny.high == newest ? row : previous_, low_slot, &high_slot);
    if (next_ != nullptr) {
      if (isa_ == Isa::kAVX2) {
        avx2::ApproxDownWide(ny, upper, lower, width_, next_->WideRow());
      } else {
        sse2::ApproxDownWide(ny, upper, lower, width_, next_->WideRow());
      }
      next_->PushWide();
    } else if (isa_ == Isa::kAVX2) {
      avx2::ApproxDown(ny, upper, lower, width_, result_.Row(emitted_));
    } else {
      sse2::ApproxDown(ny, upper, lower, width_, result_.Row(emitted_));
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
