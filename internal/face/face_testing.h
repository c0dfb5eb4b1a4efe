#pragma once

// Tiny face models made at test time, and pictures and detector cells to go
// with them, for the face engine's tests, the face-probe tests and the
// benchmark. The models come from testdata/make_models.py (python3-onnx),
// run by the system's /usr/bin/python3; they are written into a directory
// under the name the engine looks for.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/face/engine.h"
#include "internal/face/face_internal.h"
#include "internal/thumbnails/image.h"
#include "testing/temp_dir.h"

namespace korvalin::face::fixtures {

// The ONNX Runtime library that scripts/setup fetched.
inline std::string ORTLibrary() { return KORVALIN_ORT_LIBRARY; }

// One detector cell that the tiny detector answers with.
struct Cell {
  int stride = 8;
  int index = 0;
  float cls = 1;
  float obj = 1;
  std::vector<double> bbox = {0, 0, 0, 0};
  std::vector<double> kps = std::vector<double>(10, 0);
};

// A face as the detector should report it: a box and five landmarks in
// pixels of the analysed image, and a score.
using Face = internal::DetectedFace;

// The template landmarks scaled by `k` and moved by (dx, dy): a face whose
// alignment is exact.
inline internal::Landmarks TemplateLandmarks(double k, double dx, double dy) {
  internal::Landmarks kps;
  for (size_t i = 0; i < kps.size(); ++i) {
    kps[i] = {dx + internal::kAlignmentTemplate[i].x * k,
              dy + internal::kAlignmentTemplate[i].y * k};
  }
  return kps;
}

// A face filling `box` whose landmarks follow the template across the
// box's width.
inline Face TemplateFace(internal::Box box, float score = 1) {
  const double k = (box.right - box.left) / internal::kCropSide;
  return {box, TemplateLandmarks(k, box.left, box.top), score};
}

// The stride-`stride` cell that decodes to `face` in an image of
// width x height: the inverse of the detector's decoding.
inline Cell CellFor(const Face& face, int width, int height, int stride = 8) {
  const double scale = std::min(640.0 / width, 640.0 / height);
  const int n = 640 / stride;
  const double cx = (face.box.left + face.box.right) / 2 * scale / stride;
  const double cy = (face.box.top + face.box.bottom) / 2 * scale / stride;
  const int col = std::clamp(static_cast<int>(cx), 0, n - 1);
  const int row = std::clamp(static_cast<int>(cy), 0, n - 1);
  Cell cell;
  cell.stride = stride;
  cell.index = row * n + col;
  // cls * obj = score^2.
  cell.cls = static_cast<float>(static_cast<double>(face.score) * face.score);
  cell.obj = 1;
  cell.bbox = {cx - col, cy - row, std::log((face.box.right - face.box.left) * scale / stride),
               std::log((face.box.bottom - face.box.top) * scale / stride)};
  for (size_t l = 0; l < face.kps.size(); ++l) {
    cell.kps[2 * l] = face.kps[l].x * scale / stride - col;
    cell.kps[2 * l + 1] = face.kps[l].y * scale / stride - row;
  }
  return cell;
}

// A 320 x 240 scene of five candidates, in score order: a face that
// passes, one too small, a second that passes, one with mirrored eyes, one
// beyond the left edge.
inline constexpr int kSceneWidth = 320, kSceneHeight = 240;
inline const Face kSceneFaceA = TemplateFace({40, 40, 120, 136}, 0.99f);
inline const Face kSceneFaceB = TemplateFace({200, 60, 264, 140}, 0.95f);

inline std::vector<Face> SceneFaces() {
  Face mirrored = TemplateFace({140, 140, 200, 210}, 0.93f);
  std::swap(mirrored.kps[0], mirrored.kps[1]);
  return {kSceneFaceA, TemplateFace({250, 180, 270, 200}, 0.97f), kSceneFaceB, mirrored,
          TemplateFace({-30, 150, 40, 230}, 0.91f)};
}

inline nlohmann::json ToJSON(const Cell& cell) {
  return {{"stride", cell.stride}, {"index", cell.index}, {"cls", cell.cls},
          {"obj", cell.obj},       {"bbox", cell.bbox},   {"kps", cell.kps}};
}

// What the tiny detector answers (see make_models.py).
struct DetectorSpec {
  std::vector<Cell> cells = {};
  nlohmann::json extra = nlohmann::json::object();  // output name -> extra values
  std::vector<std::string> doubles = {};            // outputs stored as float64
  std::vector<std::string> omit = {};
};

// How the tiny recogniser answers: the first 128 input values plus
// `offset`, or 129 values when some input value is above `fail_above`.
struct EmbedderSpec {
  double fail_above = 1e9;
  double offset = 0;
  bool as_double = false;
};

// The scene's detector, for a picture of the scene's size.
inline DetectorSpec SceneDetector() {
  DetectorSpec spec;
  for (const Face& face : SceneFaces()) {
    spec.cells.push_back(CellFor(face, kSceneWidth, kSceneHeight));
  }
  return spec;
}

// Writes the two models into `dir` under the engine's file names; either
// may be left out. Returns the generator's complaint, or "" on success.
inline std::string WriteModels(const std::string& dir, const DetectorSpec* detector,
                               const EmbedderSpec* embedder) {
  nlohmann::json spec = nlohmann::json::object();
  if (detector != nullptr) {
    nlohmann::json cells = nlohmann::json::array();
    for (const Cell& cell : detector->cells) cells.push_back(ToJSON(cell));
    spec["detector"] = {{"path", dir + "/" + std::string(kDetectorModelFile)},
                        {"cells", cells},
                        {"extra", detector->extra},
                        {"double", detector->doubles},
                        {"omit", detector->omit}};
  }
  if (embedder != nullptr) {
    spec["embedder"] = {{"path", dir + "/" + std::string(kRecognizerModelFile)},
                        {"fail_above", embedder->fail_above},
                        {"offset", embedder->offset},
                        {"double", embedder->as_double}};
  }
  base::ProcessOptions options;
  options.argv = {"/usr/bin/python3", KORVALIN_FACE_TESTDATA "/make_models.py"};
  options.stdin_data = spec.dump();
  options.timeout = std::chrono::minutes(1);
  auto result = base::RunProcess(options);
  if (!result) return result.error().Message();
  if (!result->Ok()) return result->error->Message() + ": " + result->err;
  return "";
}

// An opaque picture of one colour.
inline thumbnails::Image SolidImage(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  thumbnails::Image image = thumbnails::Image::Uninitialized(width, height);
  for (size_t i = 0; i < image.ByteSize(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = 255;
  }
  return image;
}

inline ImageView View(const thumbnails::Image& image) {
  return {image.width, image.height, image.Stride(), image.rgba.get()};
}

}  // namespace korvalin::face::fixtures
