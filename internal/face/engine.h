#pragma once

// The face engine: finds the faces in one decoded image and returns, for each
// face it accepts, its box relative to the image, a quality and a 128-value
// embedding of unit length. When the models or the runtime are missing, a
// no-op engine stands in; it finds nothing and says it is unavailable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

// The engine this process should use: the no-op engine when the face models
// or the runtime are absent.
std::shared_ptr<const Engine> NewEngineFromEnv();

}  // namespace korvalin::face
