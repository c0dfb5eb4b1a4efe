#pragma once

// The face phase at the end of a scan run. Private to the pipeline component.

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/face/engine.h"
#include "internal/pipeline/pipeline.h"

namespace korvalin::pipeline {

inline constexpr std::string_view kFaceEngineUnavailable =
    "人脸：引擎不可用，跳过（设置 KV_FACE_MODELS + ORT_SHARED_LIBRARY，并以 -tags faceonnx 构建）";

// Face analysis with an available engine is not part of this build yet.
inline const base::Error ErrFaceAnalysisNotBuilt =
    base::Error::Fixed("face: analysis with an available engine is not built");

// The configured engine, else the one the environment provides.
std::shared_ptr<const face::Engine> FaceEngine(const Config& config);

// Analyses and publishes faces; nothing when faces are skipped, and only a
// log line when no engine is available.
base::Result<void> RunFaceIndex(const Config& config);

}  // namespace korvalin::pipeline
