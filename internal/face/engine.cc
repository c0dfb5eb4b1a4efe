#include "internal/face/engine.h"

namespace korvalin::face {

base::Result<std::vector<Detection>> NoopEngine::Analyze(const ImageView&) const {
  return std::vector<Detection>{};
}

std::shared_ptr<const Engine> NewEngineFromEnv() { return std::make_shared<NoopEngine>(); }

}  // namespace korvalin::face
