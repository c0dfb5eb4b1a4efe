// Per-image cost of the face engine around inference, on a 384-pixel JPEG
// thumbnail as the face phase feeds it: decoding the thumbnail, scaling it
// to 640 x 640 and packing the detector's tensor, decoding the detector's
// outputs, screening and aligning the candidates, and packing each face for
// the recogniser. Goal: at most 5 ms per image for all of it together
// (BM_PerImageWithoutInference). BM_AnalyzeTinyModels adds inference
// through ONNX Runtime with the tiny test models and reports images/s; the
// real models' inference cost is theirs, not measured here.
//
// Run: face_bench [--benchmark_filter=...]. Needs /usr/bin/python3 with
// python3-onnx and the ONNX Runtime that scripts/setup fetched.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/face/engine.h"
#include "internal/face/face_internal.h"
#include "internal/face/face_testing.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::face {
namespace {

constexpr int kThumbWidth = 384, kThumbHeight = 288;

// The test scene enlarged to the thumbnail's size: two faces that pass and
// three candidates that the filters drop.
std::vector<fixtures::Face> ThumbnailFaces() {
  const double k = static_cast<double>(kThumbWidth) / fixtures::kSceneWidth;
  std::vector<fixtures::Face> faces = fixtures::SceneFaces();
  for (fixtures::Face& face : faces) {
    face.box = {face.box.left * k, face.box.top * k, face.box.right * k, face.box.bottom * k};
    for (internal::Point& p : face.kps) p = {p.x * k, p.y * k};
  }
  return faces;
}

// Detector outputs like a real run's: every cell scored low, the scene's
// faces scored high.
class DetectorOutputs {
 public:
  DetectorOutputs() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> low(0, 0.5f), any(-1, 1);
    for (const int stride : internal::kStrides) {
      const size_t cells = static_cast<size_t>(640 / stride) * (640 / stride);
      const std::string s = std::to_string(stride);
      for (const auto& [kind, width] :
           {std::pair{"cls_", 1}, {"obj_", 1}, {"bbox_", 4}, {"kps_", 10}}) {
        std::vector<float>& v = values_[kind + s];
        v.resize(cells * width);
        for (float& x : v)
          x = kind == std::string("bbox_") || kind == std::string("kps_") ? any(rng) : low(rng);
      }
    }
    for (const fixtures::Face& face : ThumbnailFaces()) {
      const fixtures::Cell cell = fixtures::CellFor(face, kThumbWidth, kThumbHeight);
      const std::string s = std::to_string(cell.stride);
      values_["cls_" + s][cell.index] = cell.cls;
      values_["obj_" + s][cell.index] = cell.obj;
      for (size_t i = 0; i < 4; ++i) values_["bbox_" + s][4 * cell.index + i] = cell.bbox[i];
      for (size_t i = 0; i < 10; ++i) values_["kps_" + s][10 * cell.index + i] = cell.kps[i];
    }
    for (const auto& [name, v] : values_) outputs_.emplace(name, v);
  }

  const internal::Outputs& Get() const { return outputs_; }

 private:
  std::map<std::string, std::vector<float>> values_;
  internal::Outputs outputs_;
};

// The thumbnail file, made once.
const std::string& ThumbnailPath() {
  static korvalin::fixtures::ScopedTempDir dir("face_bench",
                                               std::filesystem::temp_directory_path().string());
  static const std::string path = [] {
    const std::string p = dir.File("thumb.jpg");
    thumbnails::fixtures::WriteJPEG(
        p, thumbnails::fixtures::PhotoLikeImage(kThumbWidth, kThumbHeight), 0, 80);
    return p;
  }();
  return path;
}

thumbnails::Image DecodeThumbnail() {
  auto file = thumbnails::ImageFile::Open(ThumbnailPath());
  if (!file) std::abort();
  auto image = std::move(*file).Decode();
  if (!image) std::abort();
  return std::move(*image);
}

ImageView View(const thumbnails::Image& image) {
  return {image.width, image.height, image.Stride(), image.rgba.get()};
}

// Everything but the two model runs, for one image. Returns the number of
// faces packed for the recogniser.
size_t WithoutInference(const DetectorOutputs& outputs) {
  const thumbnails::Image image = DecodeThumbnail();
  const ImageView view = View(image);
  std::optional<internal::DetectorInput> input = internal::MakeDetectorInput(view);
  benchmark::DoNotOptimize(input->values.get());
  auto candidates = internal::DecodeYuNet(outputs.Get(), input->scale);
  size_t packed = 0;
  for (const internal::DetectedFace& candidate : *candidates) {
    internal::Screened screened = internal::Screen(view, candidate);
    if (!screened.reason.empty()) continue;
    std::vector<float> tensor = internal::FaceToTensor(screened.crop);
    benchmark::DoNotOptimize(tensor.data());
    ++packed;
  }
  return packed;
}

void BM_PerImageWithoutInference(benchmark::State& state) {
  const DetectorOutputs outputs;
  if (WithoutInference(outputs) != 2) state.SkipWithError("expected two faces");
  for (auto _ : state) benchmark::DoNotOptimize(WithoutInference(outputs));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PerImageWithoutInference)->Unit(benchmark::kMillisecond);

void BM_DecodeThumbnail(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeThumbnail().rgba.get());
}
BENCHMARK(BM_DecodeThumbnail)->Unit(benchmark::kMillisecond);

void BM_DetectorInput(benchmark::State& state) {
  const thumbnails::Image image = DecodeThumbnail();
  for (auto _ : state) {
    benchmark::DoNotOptimize(internal::MakeDetectorInput(View(image))->values.get());
  }
}
BENCHMARK(BM_DetectorInput)->Unit(benchmark::kMillisecond);

void BM_DecodeDetectorOutputs(benchmark::State& state) {
  const DetectorOutputs outputs;
  const double scale = 640.0 / kThumbWidth;
  for (auto _ : state) benchmark::DoNotOptimize(internal::DecodeYuNet(outputs.Get(), scale));
}
BENCHMARK(BM_DecodeDetectorOutputs)->Unit(benchmark::kMicrosecond);

void BM_ScreenAlignAndPack(benchmark::State& state) {
  const thumbnails::Image image = DecodeThumbnail();
  const DetectorOutputs outputs;
  const auto candidates = internal::DecodeYuNet(outputs.Get(), 640.0 / kThumbWidth);
  for (auto _ : state) {
    for (const internal::DetectedFace& candidate : *candidates) {
      internal::Screened screened = internal::Screen(View(image), candidate);
      if (screened.reason.empty()) {
        benchmark::DoNotOptimize(internal::FaceToTensor(screened.crop).data());
      }
    }
  }
}
BENCHMARK(BM_ScreenAlignAndPack)->Unit(benchmark::kMicrosecond);

// Decode and Analyze through ONNX Runtime with the tiny models.
void BM_AnalyzeTinyModels(benchmark::State& state) {
  static korvalin::fixtures::ScopedTempDir models("face_bench_models",
                                                  std::filesystem::temp_directory_path().string());
  static const std::string complaint = [] {
    fixtures::DetectorSpec detector;
    for (const fixtures::Face& face : ThumbnailFaces()) {
      detector.cells.push_back(fixtures::CellFor(face, kThumbWidth, kThumbHeight));
    }
    const fixtures::EmbedderSpec embedder;
    return fixtures::WriteModels(models.Path(), &detector, &embedder);
  }();
  if (!complaint.empty()) return state.SkipWithError(complaint.c_str());
  ::setenv("ORT_SHARED_LIBRARY", fixtures::ORTLibrary().c_str(), 1);
  const YuNetSFaceEngine engine(models.Path());
  {
    auto first = engine.Analyze(View(DecodeThumbnail()));  // loads the sessions
    if (!first || first->size() != 2) return state.SkipWithError("expected two faces");
  }
  for (auto _ : state) {
    const thumbnails::Image image = DecodeThumbnail();
    benchmark::DoNotOptimize(engine.Analyze(View(image)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyzeTinyModels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::face

BENCHMARK_MAIN();
