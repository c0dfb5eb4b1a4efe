/*
 * Face analysis runs here in the background while status requests report on it. A run moves a
 * shared stage through analyzing, waiting and clustering, and publishes clusters only when no
 * candidate is left pending. Status readers get that stage together with a briefly cached progress
 * reading, which is dropped when a run ends and before the server decides whether a run is needed.
 */
#include "internal/serve/face_runs.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/state/store.h"

namespace korvalin::serve {

namespace {
constexpr auto kFaceProgressTTL = std::chrono::seconds(2);
}  // namespace

std::string_view FacePhaseName(int32_t stage) {
  switch (stage) {
    case kFaceWaiting:
      return "waiting";
    case kFaceAnalyzing:
      return "analyzing";
    case kFaceClustering:
      return "clustering";
    default:
      return "idle";
  }
}

base::Result<pipeline::FaceProgressInfo> FaceStatus::Progress() {
  std::lock_guard lock(mu_);
  const auto now = clock_.Steady();
  // The age must be strictly below the limit: a reading is reused at 1999 ms and replaced at 2000
  // ms. The lock stays held through the read below, which is what makes other callers wait for its
  // result.
  if (at_ && now - *at_ < kFaceProgressTTL) return info_;
  pipeline::FaceProgressInfo info = TRY(pipeline::FaceProgressWith(store_, *engine_));
  info_ = info;
  // `now` was taken before the read, so the time spent reading counts towards the age.
  at_ = now;
  return info;
}

void FaceStatus::Invalidate() {
  std::lock_guard lock(mu_);
  // Only the time is cleared; `info_` keeps its old value but is never returned without a time.
  at_.reset();
}

base::Result<bool> ServerFaceRuns::Pending() {
  // Asked when a scan or reconciliation has just changed the catalog: a
  // reading cached before it could hide the assets it added.
  status_.Invalidate();
  pipeline::FaceProgressInfo info = TRY(status_.Progress());
  return info.available && info.pending > 0;
}

void ServerFaceRuns::Run(const ScanRun& run, const state::RootMap& roots) {
  const pipeline::Config config = maintenance_.PipelineConfig(roots);
  status_.SetStage(kFaceAnalyzing);
  // Whatever way the run ends, the next status read counts afresh.
  struct Finish {
    FaceStatus& status;
    ~Finish() {
      status.Invalidate();
      status.SetStage(kFaceIdle);
    }
  } finish{status_};

  // Idle gate handed to the analysis. If the wait fails, the stage stays at waiting until
  // clustering begins or `finish` resets it.
  auto keep_going = [&] {
    if (run.BypassIdle()) return true;
    status_.SetStage(kFaceWaiting);
    const bool idle = maintenance_.WaitForIdle(run, std::nullopt);
    if (idle) status_.SetStage(kFaceAnalyzing);
    return idle;
  };
  auto analysed = pipeline::AnalyzeFaces(keep_going, config);
  if (!analysed) {
    base::Logf("serve: 人脸分析失败: {}", analysed.error());
    return;
  }
  status_.SetStage(kFaceClustering);
  pipeline::FaceProgressResult progress = pipeline::FaceProgress(config);
  if (!progress.status) {
    base::Logf("serve: 读取人脸进度失败: {}", progress.status.error());
    return;
  }
  // Clusters are published only from a complete analysis. With files still pending, the run ends
  // here and leaves them to a later one.
  if (progress.info.pending > 0) {
    base::Logf("serve: 人脸仍有 {}/{} 待分析（本轮 +{}），下次空闲继续", progress.info.pending,
               progress.info.candidates, *analysed);
    return;
  }
  if (auto published = pipeline::PublishFaceClusters(config); !published) {
    base::Logf("serve: 人脸分簇发布失败: {}", published.error());
  }
}

void ServerImpl::HandleFaceStatus(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    w.Headers().Set("Allow", "GET, HEAD");
    httpx::WriteError(w, "method not allowed", 405);
    return;
  }
  auto progress = face_status_->Progress();
  if (!progress) {
    httpx::WriteError(w, progress.error().Message(), 500);
    return;
  }
  // Whether a run is active comes from the maintenance object, not from the stage, so the two are
  // reported as separate fields.
  const bool running = maintenance_->FaceRunActive();
  base::JSONWriter json;
  // A map-built object: keys in byte order.
  json.BeginObject()
      .Field("analyzed", progress->analyzed)
      .Field("available", progress->available)
      .Field("candidates", progress->candidates)
      .Field("model", progress->model)
      .Field("pending", progress->pending)
      .Field("phase", FacePhaseName(face_status_->Stage()))
      .Field("running", running)
      .EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
