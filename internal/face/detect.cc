// The detector's side of the engine: its input tensor, its outputs decoded
// into candidates, and the suppression of overlapping candidates.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "internal/face/face_internal.h"
#include "internal/face/ort.h"
#include "internal/thumbnails/resample.h"

namespace korvalin::face::internal {

namespace {

constexpr size_t kPlane = static_cast<size_t>(kDetectorSide) * kDetectorSide;
// Batch, channels, rows, columns. The channel order is that of the planes in MakeDetectorInput:
// blue, green, red.
constexpr int64_t kDetectorShape[] = {1, 3, kDetectorSide, kDetectorSide};

double Clamp01(double v) {
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;  // NaN stays NaN and never reaches the threshold
}

// A missing output comes back as an empty span, which then fails the size check in DecodeYuNet.
// The span only views the tensor and does not keep it alive.
std::span<const float> Output(const Outputs& outputs, std::string_view kind, int stride) {
  auto it = outputs.find(std::string(kind) + "_" + std::to_string(stride));
  return it == outputs.end() ? std::span<const float>() : it->second;
}

}  // namespace

// Copies row by row because the rows of the view may be padded. Each source row must hold at least
// copy.Stride() bytes.
thumbnails::Image CopyImage(const ImageView& image) {
  thumbnails::Image copy = thumbnails::Image::Uninitialized(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(copy.Row(y), image.rgba + image.stride * static_cast<size_t>(y), copy.Stride());
  }
  return copy;
}

// Values stay in 0 to 255 and the fourth byte of a pixel is skipped. `plane_width` must be at
// least the image width; the rest of each plane row is left untouched, so the caller has to fill
// it.
void PackPlanes(const thumbnails::Image& image, int plane_width, float* red, float* green,
                float* blue) {
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* p = image.Row(y);
    const size_t row = static_cast<size_t>(y) * plane_width;
    for (int x = 0; x < image.width; ++x, p += 4) {
      red[row + x] = p[0];
      green[row + x] = p[1];
      blue[row + x] = p[2];
    }
  }
}

std::optional<DetectorInput> MakeDetectorInput(const ImageView& image) {
  const int width = image.width;
  const int height = image.height;
  if (width <= 0 || height <= 0) return std::nullopt;
  const double scale = std::min(static_cast<double>(kDetectorSide) / width,
                                static_cast<double>(kDetectorSide) / height);
  // The product is within an ulp of 640 on the longer side, which rounds
  // to 640; the bound only guards the buffer.
  const int scaled_width =
      static_cast<int>(std::min<double>(kDetectorSide, std::round(scale * width)));
  const int scaled_height =
      static_cast<int>(std::min<double>(kDetectorSide, std::round(scale * height)));
  // A very long, thin picture can round to nothing: 4000 x 2 has scale 0.16 and a height of
  // round(0.32) = 0. A 1280 x 720 picture has scale 0.5 and becomes 640 x 360.
  if (scaled_width <= 0 || scaled_height <= 0) return std::nullopt;

  const thumbnails::Image scaled =
      thumbnails::ScaleBiLinear(CopyImage(image), scaled_width, scaled_height);
  // Only the margins right of and below the picture need zeros.
  DetectorInput input{scale, std::make_unique_for_overwrite<float[]>(DetectorInput::kSize)};
  // The buffer starts uninitialised. The fills below write the margins and PackPlanes the picture
  // itself, so together they must cover all three planes.
  float* blue = input.values.get();
  float* green = blue + kPlane;
  float* red = green + kPlane;
  const size_t margin_right = kDetectorSide - scaled_width;
  const size_t below = static_cast<size_t>(scaled_height) * kDetectorSide;
  for (float* plane : {blue, green, red}) {
    for (int y = 0; y < scaled_height; ++y) {
      std::fill_n(plane + static_cast<size_t>(y) * kDetectorSide + scaled_width, margin_right,
                  0.0f);
    }
    std::fill(plane + below, plane + kPlane, 0.0f);
  }
  PackPlanes(scaled, kDetectorSide, red, green, blue);
  return input;
}

base::Result<std::vector<DetectedFace>> DecodeYuNet(const Outputs& outputs, double scale) {
  std::vector<DetectedFace> found;
  for (const int stride : kStrides) {
    const size_t n = static_cast<size_t>(kDetectorSide / stride);
    const size_t cells = n * n;
    const std::span<const float> cls = Output(outputs, "cls", stride);
    const std::span<const float> obj = Output(outputs, "obj", stride);
    const std::span<const float> bbox = Output(outputs, "bbox", stride);
    const std::span<const float> kps = Output(outputs, "kps", stride);
    // The loop below indexes up to 4 * k + 3 and 10 * k + 9 without further checks, so the sizes
    // must match exactly.
    if (cls.size() != cells || obj.size() != cells || bbox.size() != 4 * cells ||
        kps.size() != 10 * cells) {
      return base::Failf("face: invalid yunet output for stride {}", stride);
    }
    const double s = stride;
    for (size_t k = 0; k < cells; ++k) {
      // The geometric mean of both outputs: 0.9 and 0.4 give the root of 0.36, which is 0.6.
      const double score = std::sqrt(Clamp01(cls[k]) * Clamp01(obj[k]));
      if (!(score >= kScoreThreshold)) continue;
      const size_t row = k / n;
      const double r = static_cast<double>(row);
      const double c = static_cast<double>(k - row * n);
      // Offsets count in cells from the cell's own column and row. With stride 8, column 10 and
      // offset 0.5 the centre is at 84 in the detector's input; at scale 0.5 that is 168 in the
      // original picture.
      const double cx = (bbox[4 * k] + c) * s;
      const double cy = (bbox[4 * k + 1] + r) * s;
      const double bw = std::exp(static_cast<double>(bbox[4 * k + 2])) * s;
      const double bh = std::exp(static_cast<double>(bbox[4 * k + 3])) * s;
      // The sizes are stored as logarithms, so a large output can overflow to infinity; such a
      // candidate is dropped, as is one with a NaN size.
      if (!std::isfinite(bw) || !std::isfinite(bh)) continue;
      DetectedFace& face = found.emplace_back();
      face.box = {(cx - bw / 2) / scale, (cy - bh / 2) / scale, (cx + bw / 2) / scale,
                  (cy + bh / 2) / scale};
      for (size_t l = 0; l < face.kps.size(); ++l) {
        face.kps[l] = {(kps[10 * k + 2 * l] + c) * s / scale,
                       (kps[10 * k + 2 * l + 1] + r) * s / scale};
      }
      face.score = static_cast<float>(score);
    }
  }
  // Suppression runs over the candidates of all strides together, since one face can be found at
  // several of them.
  return NMSSCRFD(std::move(found), kNMSThreshold);
}

std::vector<DetectedFace> NMSSCRFD(std::vector<DetectedFace> candidates, double threshold) {
  if (candidates.size() < 2) return candidates;
  // Insertion sort: a candidate moves only past strictly lower scores, so
  // among equal scores the one decoded first stays first.
  for (size_t i = 1; i < candidates.size(); ++i) {
    for (size_t j = i; j > 0 && candidates[j - 1].score < candidates[j].score; --j) {
      std::swap(candidates[j - 1], candidates[j]);
    }
  }
  std::vector<DetectedFace> kept;
  // Candidates are compared with kept ones only. If A overlaps B and B overlaps C, but A does not
  // overlap C, then B goes and both A and C stay.
  for (DetectedFace& candidate : candidates) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const DetectedFace& k) {
      return BoxIoU(candidate.box, k.box) >= threshold;
    });
    if (!overlaps) kept.push_back(std::move(candidate));
  }
  return kept;
}

double BoxIoU(const Box& a, const Box& b) {
  double inter_width = std::min(a.right, b.right) - std::max(a.left, b.left);
  // Clamped per axis: for boxes apart in both directions, two negative extents would multiply to a
  // positive area. The negated test turns NaN into 0 as well.
  if (!(inter_width > 0)) inter_width = 0;
  double inter_height = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (!(inter_height > 0)) inter_height = 0;
  const double intersection = inter_width * inter_height;
  const double area_a = (a.right - a.left) * (a.bottom - a.top);
  const double area_b = (b.right - b.left) * (b.bottom - b.top);
  const double union_area = area_a + area_b - intersection;
  if (!(union_area > 0)) return 0;
  return intersection / union_area;
}

base::Result<std::vector<DetectedFace>> Detect(const std::string& models_dir,
                                               const ImageView& image) {
  const ort::Session* session = TRY(LoadDetectorSession(models_dir));
  const std::optional<DetectorInput> input = MakeDetectorInput(image);
  // A picture that gives no detector input has no faces; that is an empty result, not an error.
  if (!input) return std::vector<DetectedFace>{};

  const std::vector<std::string>& names = session->OutputNames();
  auto values = session->Run(input->Tensor(), kDetectorShape, names);
  if (!values) return std::unexpected(base::Error::Wrap(values.error(), "face: yunet run"));
  Outputs outputs;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!(*values)[i].IsFloatTensor()) {
      return base::Failf("face: yunet output {} is not float32", names[i]);
    }
    // The spans point into the tensors held by `values`, which must therefore outlive the
    // decoding.
    outputs.emplace(names[i], (*values)[i].Floats());
  }
  return DecodeYuNet(outputs, input->scale);
}

}  // namespace korvalin::face::internal
