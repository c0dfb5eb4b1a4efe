// The recogniser's side of the engine: the aligned crop as its input, and
// its output as a unit-length embedding.

#include <cmath>

#include "internal/face/face_internal.h"
#include "internal/face/ort.h"
#include "internal/thumbnails/resample.h"

namespace korvalin::face::internal {

namespace {

// Values in one colour plane of the tensor, and the distance from one plane to the next.
constexpr size_t kPlane = static_cast<size_t>(kCropSide) * kCropSide;
// One image of three whole planes, the layout that FaceToTensor fills.
constexpr int64_t kCropShape[] = {1, 3, kCropSide, kCropSide};

// The crop composited over a transparent canvas: its colour premultiplied
// by its alpha, on the 16-bit scale, then back to 8 bits.
thumbnails::Image Composite(const Crop& crop) {
  thumbnails::Image image = thumbnails::Image::Uninitialized(crop.width, crop.height);
  // The loop runs over the length of crop.rgba while the target is sized by width and height, so
  // the crop must hold exactly 4 * width * height bytes.
  const uint8_t* in = crop.rgba.data();
  uint8_t* out = image.rgba.get();
  for (size_t i = 0; i < crop.rgba.size(); i += 4) {
    // Times 0x101 spreads 0..255 over 0..65535. A colour of 200 at alpha 128 gives 200 * 32896 /
    // 255 = 25800, and >> 8 makes it 100; at alpha 255 the colour comes back unchanged.
    const uint32_t alpha = in[i + 3] * 0x101u;
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>((in[i + c] * alpha / 0xff) >> 8);
    out[i + 3] = in[i + 3];
  }
  return image;
}

}  // namespace

std::vector<float> FaceToTensor(const Crop& crop) {
  std::vector<float> tensor(3 * kPlane, 0.0f);
  // An empty crop is not an error here: it yields the all-zero tensor.
  if (crop.width <= 0 || crop.height <= 0) return tensor;
  thumbnails::Image image = Composite(crop);
  // A crop that already has the right size skips resampling, so its values reach the tensor
  // unblended.
  if (image.width != kCropSide || image.height != kCropSide) {
    image = thumbnails::ScaleBiLinear(image, kCropSide, kCropSide);
  }
  float* red = tensor.data();
  PackPlanes(image, kCropSide, red, red + kPlane, red + 2 * kPlane);
  return tensor;
}

void NormalizeEmbedding(std::vector<float>& values) {
  double sum = 0;
  for (const float v : values) sum += static_cast<double>(v * v);
  // An all-zero vector has no direction and stays zero, which also avoids dividing by 0. Otherwise
  // (3, 4) has the sum 25 and becomes (0.6, 0.8).
  if (sum == 0) return;
  const float inverse = static_cast<float>(1 / std::sqrt(sum));
  for (float& v : values) v *= inverse;
}

base::Result<std::vector<float>> EmbedCrop(const std::string& models_dir, const Crop& crop) {
  const ort::Session* session = TRY(LoadEmbedSession(models_dir));
  const std::vector<float> input = FaceToTensor(crop);
  // Only the model's first output is requested, so `values` has its one result at the front.
  auto values = session->Run(input, kCropShape, {session->OutputNames().front()});
  if (!values) return std::unexpected(base::Error::Wrap(values.error(), "face: onnx run"));
  const ort::Value& output = values->front();
  if (!output.IsFloatTensor()) return base::Fail("face: 输出不是 float32 tensor");
  const std::span<const float> data = output.Floats();
  if (data.size() != kEmbeddingSize) return base::Failf("face: embedding 长度 {}", data.size());
  // `data` is only a view, so the numbers are copied before they are scaled and returned.
  std::vector<float> embedding(data.begin(), data.end());
  NormalizeEmbedding(embedding);
  return embedding;
}

}  // namespace korvalin::face::internal
