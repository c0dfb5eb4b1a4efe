#pragma once

// The face engine: finds the faces in one decoded image and returns, for each
// face it accepts, its box relative to the image, a quality and a 128-value
// embedding of unit length. When the models or the runtime are missing, a
// no-op engine stands in; it finds nothing and says it is unavailable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::face {

// A non-owning view of 8-bit RGBA pixels with premultiplied alpha, origin at
// the top left, `stride` bytes from one row to the next.
struct ImageView {
  int width = 0;
  int height = 0;
  size_t stride = 0;
  const uint8_t* rgba = nullptr;
};

// One accepted face. The box is a fraction of the analysed image's width (X,
// W) and height (Y, H).
struct Detection {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  float quality = 0;             // 0 to 1
  std::vector<float> embedding;  // 128 values of unit length (or all zero)
};

// Engine is the interface of a face engine. Implementations hold no mutable
// state, so one engine may be shared by any number of threads.
class Engine {
 public:
  virtual ~Engine() = default;

  // The faces of `image`. An error means the image could not be analysed; an
  // empty list without error means no face was accepted.
  virtual base::Result<std::vector<Detection>> Analyze(const ImageView& image) const = 0;
  virtual bool Available() const = 0;
  // The label under which the catalog stores this engine's results.
  virtual std::string ModelVersion() const = 0;
};

// NoopEngine finds nothing and is never available.
class NoopEngine final : public Engine {
 public:
  base::Result<std::vector<Detection>> Analyze(const ImageView& image) const override;
  bool Available() const override { return false; }
  std::string ModelVersion() const override { return ""; }
};

// The model files, both in one models directory, and the label under which
// the catalog stores this engine's results.
inline constexpr std::string_view kDetectorModelFile = "face_detection_yunet_2023mar.onnx";
inline constexpr std::string_view kRecognizerModelFile = "face_recognition_sface_2021dec.onnx";
inline constexpr std::string_view kModelVersion = "yunet_sface_v1";

// YuNetSFaceEngine detects faces with the YuNet model and embeds them with
// the SFace model, both run by ONNX Runtime. Creating one loads nothing: the
// runtime and one session per model are loaded on first use and kept for the
// rest of the process (the models directory of the first use wins), and a
// failed first load is what every later use returns.
class YuNetSFaceEngine final : public Engine {
 public:
  // An empty `models_dir` means KV_FACE_MODELS, read at each use.
  explicit YuNetSFaceEngine(std::string models_dir = {}) : models_dir_(std::move(models_dir)) {}

  // Fails with "face: engine not available" when Available is false. A
  // failure to embed any accepted face fails the whole image.
  base::Result<std::vector<Detection>> Analyze(const ImageView& image) const override;
  // True when ONNXAvailable holds and the detector model is in the models
  // directory. Only looks at files.
  bool Available() const override;
  std::string ModelVersion() const override { return std::string(kModelVersion); }

  // Diagnostics, without checking Available and without embedding: the
  // score of every candidate after suppression, and for the same candidates
  // the reason Analyze would drop each ("size/area/quality", "oob",
  // "landmarks", "align"; empty when it passes).
  base::Result<std::vector<float>> DebugDetectScores(const ImageView& image) const;
  base::Result<std::vector<std::string>> DebugRejectReasons(const ImageView& image) const;

 private:
  std::string models_dir_;
};

// Whether the runtime can be used with `models_dir` (else KV_FACE_MODELS):
// the directory and ORT_SHARED_LIBRARY are not blank, the library exists and
// the recogniser model is in the directory. Only looks at files.
bool ONNXAvailable(const std::string& models_dir);

// Loads ONNX Runtime from `library_path` (else ORT_SHARED_LIBRARY) once per
// process; the first outcome is returned to every later caller.
base::Result<void> InitORT(const std::string& library_path);

// The engine this process should use: a YuNetSFaceEngine over
// KV_FACE_MODELS when it is available, else the no-op engine.
std::shared_ptr<const Engine> NewEngineFromEnv();

}  // namespace korvalin::face
