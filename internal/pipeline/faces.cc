#include "internal/pipeline/faces.h"

#include "internal/base/log.h"

namespace korvalin::pipeline {

std::shared_ptr<const face::Engine> FaceEngine(const Config& config) {
  return config.face ? config.face : face::NewEngineFromEnv();
}

base::Result<void> RunFaceIndex(const Config& config) {
  if (config.skip_faces) return {};
  std::shared_ptr<const face::Engine> engine = FaceEngine(config);
  if (!engine->Available()) {
    base::LogLine(kFaceEngineUnavailable);
    return {};
  }
  return std::unexpected(ErrFaceAnalysisNotBuilt);
}

}  // namespace korvalin::pipeline
