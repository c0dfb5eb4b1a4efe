#pragma once

// Face analysis as background work of the server: the stage a face run is
// in, the face progress cached for status readers, and the face part of
// "faces" and "maintenance" runs. Private to serve.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/face/engine.h"
#include "internal/pipeline/faces.h"
#include "internal/serve/maintenance.h"

namespace korvalin::state {
class Store;
}

namespace korvalin::serve {

// Stages of a face run, as the face status shows them.
enum FaceStage : int32_t {
  kFaceIdle = 0,
  kFaceWaiting = 1,
  kFaceAnalyzing = 2,
  kFaceClustering = 3,
};

// "waiting", "analyzing", "clustering", else "idle".
std::string_view FacePhaseName(int32_t stage);

// The face stage and the cached face progress of one server. Thread-safe.
class FaceStatus {
 public:
  FaceStatus(state::Store& store, std::shared_ptr<const face::Engine> engine, base::Clock& clock)
      : store_(store), engine_(std::move(engine)), clock_(clock) {}

  void SetStage(int32_t stage) { stage_.store(stage); }
  int32_t Stage() const { return stage_.load(); }

  // The progress read from the server's catalog, cached for 2 seconds; a
  // failed read leaves the cache as it was. Concurrent callers wait for
  // one reading.
  base::Result<pipeline::FaceProgressInfo> Progress();
  // Drops the cached reading.
  void Invalidate();

 private:
  state::Store& store_;
  const std::shared_ptr<const face::Engine> engine_;
  base::Clock& clock_;
  std::atomic<int32_t> stage_{kFaceIdle};
  std::mutex mu_;
  pipeline::FaceProgressInfo info_;                          // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> at_;  // guarded by mu_; none: no reading
};

// The face part of the server's runs: analysis in batches, each after an
// idle wait unless the run bypasses it, then publication once nothing is
// pending.
class ServerFaceRuns final : public FaceRuns {
 public:
  ServerFaceRuns(Maintenance& maintenance, FaceStatus& status)
      : maintenance_(maintenance), status_(status) {}
  base::Result<bool> Pending() override;
  void Run(const ScanRun& run, const state::RootMap& roots) override;

 private:
  Maintenance& maintenance_;
  FaceStatus& status_;
};

}  // namespace korvalin::serve
