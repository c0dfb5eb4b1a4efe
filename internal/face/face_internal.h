#pragma once

// The steps of the face engine, shared between its files, its tests and its
// benchmark: detector input and output decoding, suppression, the filters
// that screen candidates, alignment and the recogniser's input.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/face/engine.h"
#include "internal/thumbnails/image.h"

namespace korvalin::face::ort {
class Session;
}  // namespace korvalin::face::ort

namespace korvalin::face::internal {

// The detector sees 640 x 640, the recogniser 112 x 112; embeddings have
// 128 values.
inline constexpr int kDetectorSide = 640;
inline constexpr int kCropSide = 112;
inline constexpr size_t kEmbeddingSize = 128;
inline constexpr double kScoreThreshold = 0.9;
inline constexpr double kNMSThreshold = 0.3;
inline constexpr int kStrides[] = {8, 16, 32};

// Why a candidate is dropped, as the debug reasons name it.
inline constexpr std::string_view kRejectSize = "size/area/quality";
inline constexpr std::string_view kRejectBounds = "oob";
inline constexpr std::string_view kRejectLandmarks = "landmarks";
inline constexpr std::string_view kRejectAlign = "align";

struct Point {
  double x = 0;
  double y = 0;
};

// Left, top, right and bottom, in pixels of the analysed image.
struct Box {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// The eye on the image's left, the eye on its right, the nose tip, the mouth
// corner on the left, the mouth corner on the right.
using Landmarks = std::array<Point, 5>;

// One detector candidate, in pixels of the analysed image.
struct DetectedFace {
  Box box;
  Landmarks kps;
  float score = 0;
};

// Where the five landmarks sit in a 112 x 112 aligned crop.
inline constexpr Landmarks kAlignmentTemplate = {{{38.2946, 51.6963},
                                                  {73.5318, 51.5014},
                                                  {56.0252, 71.7366},
                                                  {41.5493, 92.3655},
                                                  {70.7299, 92.2041}}};

// x' = a*x - b*y + tx, y' = b*x + a*y + ty.
struct Similarity {
  double a = 0;
  double b = 0;
  double tx = 0;
  double ty = 0;
};

// An aligned face: 8-bit RGBA, not premultiplied, rows packed.
struct Crop {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The detector's outputs by name.
using Outputs = std::map<std::string, std::span<const float>, std::less<>>;

// The detector's input: the image scaled by `scale` into the top left
// corner of a [1, 3, 640, 640] tensor of blue, green and red planes.
struct DetectorInput {
  static constexpr size_t kSize = 3 * static_cast<size_t>(kDetectorSide) * kDetectorSide;
  double scale = 0;
  std::unique_ptr<float[]> values;  // kSize of them

  std::span<const float> Tensor() const { return {values.get(), kSize}; }
};

// The detector input for `image`, or nullopt when the image (or its scaled
// size) is empty and there is nothing to detect.
std::optional<DetectorInput> MakeDetectorInput(const ImageView& image);

// The candidates in the detector's outputs whose score reaches 0.9, after
// suppression. A missing output or one of the wrong length fails the image.
base::Result<std::vector<DetectedFace>> DecodeYuNet(const Outputs& outputs, double scale);

// Sorts by score (highest first, stable among equal scores) and keeps each
// candidate unless it overlaps an already kept one by at least `threshold`.
std::vector<DetectedFace> NMSSCRFD(std::vector<DetectedFace> candidates, double threshold);

// Intersection over union; 0 for boxes that do not overlap.
double BoxIoU(const Box& a, const Box& b);

// The quality of a face that covers `area_share` of the image.
float AreaQuality(double area_share);

// The outcome of screening one candidate: the empty reason when it passed,
// with its box relative to the image, its quality and its aligned crop.
struct Screened {
  std::string_view reason;
  Detection detection = {};  // without embedding
  Crop crop = {};
};

// Runs the size, area, quality, bounds, landmark and alignment tests, in
// that order, up to the first that fails.
Screened Screen(const ImageView& image, const DetectedFace& face);

bool LandmarksPlausible(const Landmarks& landmarks, const Box& box);

// The mean distance, in crop pixels, between the landmarks mapped onto the
// template and the template; nullopt when no similarity can be estimated.
std::optional<double> LandmarkTemplateResidual(const Landmarks& landmarks);

// The least-squares similarity (no reflection) that maps `from` onto `to`;
// nullopt unless both hold the same number of points, at least two, that
// are not all in one place.
std::optional<Similarity> EstimateSimilarity(std::span<const Point> from,
                                             std::span<const Point> to);

// The size x size crop in which the landmarks land on the template; nullopt
// when size is not positive or no similarity can be estimated.
std::optional<Crop> AlignFace(const ImageView& image, int size, const Landmarks& landmarks);

// The image at (x, y) by bilinear interpolation over 8-bit premultiplied
// values; neighbours outside the image count as transparent black.
std::array<uint8_t, 4> SampleBilinear(const ImageView& image, double x, double y);

// Copies the red, green and blue values of `image` into three float planes
// whose rows are `plane_width` values apart.
void PackPlanes(const thumbnails::Image& image, int plane_width, float* red, float* green,
                float* blue);

// The recogniser's input [1, 3, 112, 112]: red, green and blue planes of
// the crop composited over a transparent canvas, values 0 to 255.
std::vector<float> FaceToTensor(const Crop& crop);

// Scales `values` to unit length; a zero vector stays as it is.
void NormalizeEmbedding(std::vector<float>& values);

// A copy of `image` that the resamplers take.
thumbnails::Image CopyImage(const ImageView& image);

// The detector's and the recogniser's sessions, each created once per
// process with the models directory of the first caller (else
// KV_FACE_MODELS); a failed first attempt is what every later call returns.
base::Result<const ort::Session*> LoadDetectorSession(const std::string& models_dir);
base::Result<const ort::Session*> LoadEmbedSession(const std::string& models_dir);

// Runs the detector on `image`; the candidates after suppression.
base::Result<std::vector<DetectedFace>> Detect(const std::string& models_dir,
                                               const ImageView& image);

// Runs the recogniser on an aligned crop: 128 values of unit length.
base::Result<std::vector<float>> EmbedCrop(const std::string& models_dir, const Crop& crop);

}  // namespace korvalin::face::internal
