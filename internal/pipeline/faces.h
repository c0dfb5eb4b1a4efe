#pragma once

// The face phase: analysing the catalog's still images with the face
// engine, asset by asset and resumably, and publishing person clusters once
// every candidate is analysed. Used at the end of a scan run, by the
// server's background face runs and by the `face-reindex` command.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/face/engine.h"
#include "internal/pipeline/pipeline.h"
#include "internal/state/records.h"
#include "internal/state/store.h"

namespace korvalin::pipeline {

inline constexpr std::string_view kFaceEngineUnavailable =
    "人脸：引擎不可用，跳过（设置 KV_FACE_MODELS + ORT_SHARED_LIBRARY，并以 -tags faceonnx 构建）";

// An engine failing at the same revision this often ledgers the asset as
// having no faces, so one bad picture cannot hold publication back.
inline constexpr int64_t kFaceStrikeLimit = 3;

// How far face analysis has come.
struct FaceProgressInfo {
  std::string model;  // the engine's model version
  bool available = false;
  int64_t candidates = 0;
  int64_t analyzed = 0;
  int64_t pending = 0;  // analyzed + pending == candidates when available
};

// The configured engine, else the one the environment provides.
std::shared_ptr<const face::Engine> FaceEngine(const Config& config);

// Whether the asset takes part in face analysis: a displayable image that
// is neither a screenshot nor a utility shot.
bool IsFaceCandidate(const state::AssetRecord& asset);

// Progress on an open store.
base::Result<FaceProgressInfo> FaceProgressWith(state::Store& store, const face::Engine& engine);

// Progress through a store handle of its own on `state_path`. When the
// catalog cannot be opened, `model` still says the configured engine's model
// version (the error is carried beside it).
struct FaceProgressResult {
  FaceProgressInfo info;
  base::Result<void> status;
};
FaceProgressResult FaceProgress(const Config& config);

// Called before every batch of analysis, the first included; false stops
// the analysis without error.
using FaceKeepGoing = std::function<bool()>;

// Analyses the pending candidates in batches of `face_batch_size` (25),
// each batch saved in one transaction; returns how many assets this call
// ledgered. Up to `workers` (4) assets of a batch are analysed at once.
base::Result<int64_t> AnalyzeFaces(const FaceKeepGoing& keep_going, const Config& config);

// Clusters every stored detection and replaces the published face index;
// ErrFaceAnalysisIncomplete while candidates wait for analysis.
base::Result<void> PublishFaceClusters(const Config& config);

// Analysis without a stop callback, then publication; nothing when faces
// are skipped or no engine is available.
base::Result<void> RunFaceIndex(Config config);

// RunFaceIndex for the `face-reindex` command, once out_dir and state_path
// are known to be set.
base::Result<void> ReindexFaces(const Config& config);

namespace internal {

// "f:" and the first 10 bytes of SHA-256 over the asset key, the index
// modulo 256 as one byte and the box as "%.4f:%.4f:%.4f:%.4f".
std::string FaceIDFor(std::string_view asset_key, size_t index, float x, float y, float w, float h);

// The thumbnail of the asset's primary member, else of its first member
// that has one; empty when none. Names without a directory (Photos items)
// live in thumbnails/ of the data directory.
std::string PrimaryThumbPath(const std::string& out_dir, const state::AssetRecord& asset);

}  // namespace internal
}  // namespace korvalin::pipeline
