#pragma once

// The resampling passes behind resample.h, fed row by row so that neither a
// full-size intermediate nor (for a streaming decoder) a full-size source has
// to exist. The double-precision passes work on a pixel's four channels at
// once, every lane doing the scalar operations of the original passes in
// their order, with no multiply fused to an add. The single-precision
// kernels (the halving and approximate passes below) do fuse them, by hand:
// their sums are only trusted outside a margin around each step between two
// bytes, and the outputs inside it are made again in double precision. Either
// way the bytes stay those of the scalar code on every CPU.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/thumbnails/image.h"

namespace korvalin::thumbnails::internal {

// The instruction sets the passes come in.
enum class Isa { kSSE2, kAVX2 };

// AVX2 (with FMA) where the CPU has it, else SSE2, unless a test chose.
Isa ChosenIsa();
bool CpuHasAVX2();
void ChooseIsaForTesting(std::optional<Isa> isa);

// One axis of approximate bilinear sampling: the two neighbours of a
// destination pixel's centre and the weight of each.
struct Neighbours {
  int low = 0;
  int high = 0;
  double low_weight = 1;
  double high_weight = 0;
};

Neighbours NeighboursAt(int d, double scale, int source_size);

enum class KernelKind { kCatmullRom, kBiLinear };

struct Contribution {
  int coord;
  double weight;
};

// For each destination pixel along one axis, the source pixels that
// contribute (in ascending order) and the normalisation of their weights.
struct Distribution {
  struct Span {
    int begin;
    int end;
    double inv_total_weight;
  };
  std::vector<Span> spans;
  std::vector<Contribution> contributions;
};

Distribution Distribute(KernelKind kernel, int destination_size, int source_size);

// The kernel resampler (horizontal pass, then vertical), taking source rows in
// order and keeping only a ring of horizontally resampled rows.
//
// A pass that halves the width (the second of a two-pass downscale) runs in
// single precision, two pixels to a vector. Its sums are within a bound of
// the double ones that the constructor works out from the weights; an output
// byte whose sum lies within that bound (and a quarter more) of a step
// between two bytes is made again in double precision, as the scalar pass
// made it.
class KernelPass {
 public:
  KernelPass(KernelKind kernel, int source_width, int source_height, int width, int height,
             Isa isa);

  // The next source row (4 * source_width bytes), read during the call only.
  void Push(const uint8_t* row);

  // Whether the pass runs in single precision; then the next source row can
  // be written at 16-bit scale into Even() (its even pixels) and Odd() (its
  // odd ones) and pushed, else at 16-bit scale into WideRow() and pushed.
  bool Single() const { return single_; }
  float* Even() {
    return split_ring_.data() + static_cast<size_t>(pushed_ % ring_rows_) * 2 * half_;
  }
  float* Odd() { return Even() + half_; }
  void PushSplit();
  double* WideRow() { return wide_.data(); }
  void PushWide();

  // The result, once every source row was pushed.
  Image Take() { return std::move(result_); }

 private:
  void Emit(int y);
  void EmitSingle(int y);
  void FindHalving();
  void StartSingle();

  Isa isa_;
  int source_width_;
  int width_;
  Distribution horizontal_;
  Distribution vertical_;
  std::vector<double> norms_;  // each horizontal span's inv_total_weight / 0xffff
  // The outputs [halving_begin_, halving_end_) of a halving pass: each takes
  // the eight pixels from 2x + halving_offset_ with halving_weights_ and
  // halving_norm_ (none when halving_begin_ == halving_end_).
  int halving_begin_ = 0;
  int halving_end_ = 0;
  int halving_offset_ = 0;
  double halving_weights_[8] = {};
  double halving_norm_ = 0;
  std::vector<int> ready_at_;  // the source row after which each output row can be made
  int ring_rows_ = 1;
  std::vector<double> wide_;  // the pushed row as 16-bit-scale values
  std::vector<double> ring_;  // ring_rows_ horizontally resampled rows
  std::vector<const double*> taps_;
  // Single precision: the last ring_rows_ source rows at 16-bit scale, each
  // its even pixels and then (half_ floats on) its odd ones, and those rows
  // across.
  bool single_ = false;
  float single_margin_ = 0;
  float single_weights_[8] = {};
  float single_norm_ = 0;
  size_t half_ = 0;
  std::vector<float> split_ring_;
  std::vector<float> single_ring_;
  std::vector<const float*> single_taps_;
  std::vector<const float*> split_taps_;
  std::vector<float> tap_weights_;
  std::vector<int> doubtful_;
  int pushed_ = 0;
  int emitted_ = 0;
  Image result_;
};

// The approximate bilinear pass, taking source rows in order. Output rows go
// to `next` when given, else into an image of their own.
//
// Its sums run in single precision, two pixels to a vector. Each output byte
// is the 16-bit-scale sum shifted right by 8, and the single-precision sum is
// within 0.024 of the double one (six roundings of 2^-24 relative, over
// non-negative terms that add up to less than 65536). So a sum further than
// kApproxMargin from every multiple of 256 gives the byte of the double sum;
// the few others are made again in double precision, as the scalar pass made
// them.
class ApproxPass {
 public:
  ApproxPass(int source_width, int source_height, int width, int height, Isa isa, KernelPass* next);

  // The next source row (4 * source_width bytes). It must stay readable until
  // the following Push returns: an output row may need it and its successor.
  void Push(const uint8_t* row);

  Image Take() { return std::move(result_); }

 private:
  Isa isa_;
  int source_width_;
  int width_;
  int height_;
  double y_scale_;
  int source_height_;
  float margin_;
  std::vector<Neighbours> columns_;
  // Each column's neighbours as a pair of pixels side by side from pairs_[x],
  // with their weights times 257, four to a column.
  std::vector<int> pairs_;
  std::vector<float> low_weights_;
  std::vector<float> high_weights_;
  std::vector<int> doubtful_;
  KernelPass* next_;
  const uint8_t* previous_ = nullptr;
  int pushed_ = 0;
  int emitted_ = 0;
  // The last two source rows sampled across (each serves up to two output
  // rows), and which source row each holds.
  std::vector<float> across_[2];
  int across_row_[2] = {-1, -1};
  Image result_;

  const float* Across(int source_row, const uint8_t* bytes, int keep_slot, int* slot);
  template <typename Out>
  void Down(const Neighbours& ny, const uint8_t* upper_row, const uint8_t* lower_row,
            const float* upper, const float* lower, Out* out, float* odd);
};

// How far from a step between bytes a single-precision sum of the
// approximate pass must be to be taken as it is.
inline constexpr float kApproxMargin = 0.0625f;

// The margin both passes use from now on instead of their own (none: their
// own again).
void ChooseMarginForTesting(std::optional<float> margin);

// DownscaleRows shrinks a source_width x source_height image, standing in
// for full_width x full_height (a JPEG decoded at reduced scale), to
// max_edge as Downscale does, from rows pushed in order. When nothing is to
// be shrunk the rows are kept as they are.
class DownscaleRows {
 public:
  DownscaleRows(int source_width, int source_height, int full_width, int full_height, int max_edge,
                Isa isa = ChosenIsa());
  DownscaleRows(const DownscaleRows&) = delete;
  DownscaleRows& operator=(const DownscaleRows&) = delete;

  // Whether the rows are resampled (else they are only copied).
  bool Shrinks() const { return shrinks_; }

  // The next row (4 * source_width bytes); it must stay readable until the
  // following Push returns.
  void Push(const uint8_t* row);

  // The image once every row was pushed.
  Image Take();

 private:
  bool shrinks_ = false;
  int pushed_ = 0;
  std::optional<KernelPass> kernel_;
  std::optional<ApproxPass> approx_;
  Image copy_;
};

// The whole of `view` through DownscaleRows.
Image DownscaleFrom(const ImageView& view, int full_width, int full_height, int max_edge,
                    Isa isa = ChosenIsa());

}  // namespace korvalin::thumbnails::internal
