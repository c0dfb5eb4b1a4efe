// Black-box tests of the daemon's background face runs through
// GET /v1/face-status over HTTPS: without models, after the start-up run,
// while a run waits for the library to be idle, when it yields to a scan,
// when a client asks to bypass the wait, and when the daemon stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"
#include "internal/face/face_testing.h"

namespace korvalin::cli::blackbox {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class FaceStatusBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    face::fixtures::DetectorSpec detector = face::fixtures::SceneDetector();
    face::fixtures::EmbedderSpec embedder;
    ASSERT_EQ(face::fixtures::WriteModels(models_.Path(), &detector, &embedder), "");
    Picture("a.jpg", "gray90");
    Picture("b.jpg", "gray80");
    // A catalog scanned without models: both pictures wait for analysis.
    Outcome scan = RunKorvalind(tree_.ScanArgs({tree_.Photos()}));
    ASSERT_EQ(scan.status, 0) << scan.err;
  }

  void Picture(const std::string& rel, const std::string& colour) {
    RunTool({"convert", "-size", "320x240", "xc:" + colour, tree_.Path(rel)});
  }

  std::vector<std::string> Engine() const {
    return {"ORT_SHARED_LIBRARY=" + face::fixtures::ORTLibrary(),
            "KV_FACE_MODELS=" + models_.Path()};
  }

  void Start(const std::vector<std::string>& env) {
    port_ = FreePort();
    daemon_.emplace(ServeArgs(tree_, port_, {"--mdns=false"}), ServeEnv(env));
    ASSERT_TRUE(WaitForListener(port_));
  }

  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Err();
  }

  CurlAnswer Status() { return Get("https", port_, "/v1/face-status"); }

  // Polls the face status until `done` holds of it; returns the last one.
  json AwaitStatus(const std::function<bool(const json&)>& done, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const CurlAnswer got = Status();
      EXPECT_EQ(got.status, 200) << got.body;
      json status = json::parse(got.body, nullptr, false);
      if (done(status)) return status;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "never " << what << ": " << got.body;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  json AwaitScanDone() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      json status = json::parse(Get("https", port_, "/v1/scan-status").body, nullptr, false);
      if (status.value("done", false)) return status;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the scan never ended: " << status.dump();
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The published faces as (face id, cluster id) rows.
  std::vector<std::vector<std::string>> PublishedFaces() {
    return CatalogReader(tree_.StatePath())
        .Rows("SELECT face_id, cluster_id FROM faces ORDER BY face_id");
  }

  static bool Waiting(const json& s) {
    return s.value("phase", "") == "waiting" && s.value("running", false);
  }

  korvalin::fixtures::ScopedTempDir models_{"face_status_models"};
  PhotoTree tree_{"face_status"};
  int port_ = 0;
  std::optional<Child> daemon_;
};

TEST_F(FaceStatusBlackboxTest, WithoutModelsNothingRunsAndTheStatusSaysSo) {
  Start({"ORT_SHARED_LIBRARY=" + face::fixtures::ORTLibrary()});
  const CurlAnswer got = Status();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"analyzed":0,"available":false,"candidates":2,"model":"","pending":2,)"
                      R"("phase":"idle","running":false})"
                      "\n");
  const CurlAnswer post = Send("POST", "https", port_, "/v1/face-status");
  EXPECT_EQ(post.status, 405);
  Stop();
  EXPECT_THAT(daemon_->Err(), ::testing::Not(HasSubstr("人脸")));
  EXPECT_TRUE(PublishedFaces().empty());
}

TEST_F(FaceStatusBlackboxTest, BackgroundRunsWaitForIdleYieldToScansAndStopWithTheDaemon) {
  Start(Engine());
  // The start-up run finds the library idle (nobody browsed yet), analyses
  // both pictures and publishes.
  json after = AwaitStatus(
      [](const json& s) { return s.value("pending", -1) == 0 && !s.value("running", true); },
      "finished the start-up run");
  EXPECT_EQ(after.dump() + "\n",
            R"({"analyzed":2,"available":true,"candidates":2,"model":"yunet_sface_v1",)"
            R"("pending":0,"phase":"idle","running":false})"
            "\n");
  const auto published = PublishedFaces();
  ASSERT_EQ(published.size(), 4u);

  // A phone browses, a new picture comes and a scan adds it: the face run
  // that follows the scan waits for the quiet window.
  ASSERT_EQ(Get("https", port_, "/v1/manifest").status, 200);
  Picture("c.jpg", "gray70");
  ASSERT_EQ(Send("POST", "https", port_, "/v1/scan").status, 202);
  AwaitScanDone();
  json waiting = AwaitStatus(Waiting, "waited for idleness");
  EXPECT_EQ(waiting["candidates"], 3);
  EXPECT_EQ(waiting["pending"], 1);

  // A full scan pre-empts the waiting run; afterwards a new face run waits
  // again, and nothing was published in between.
  Picture("d.jpg", "gray60");
  ASSERT_EQ(Send("POST", "https", port_, "/v1/scan").status, 202);
  AwaitScanDone();
  waiting = AwaitStatus([](const json& s) { return Waiting(s) && s.value("candidates", 0) == 4; },
                        "waited again after the scan");
  EXPECT_EQ(waiting["pending"], 2);
  EXPECT_EQ(PublishedFaces(), published);

  // Asking for faces bypasses the wait: the run analyses and publishes.
  ASSERT_EQ(Send("POST", "https", port_, "/v1/scan?mode=faces").status, 202);
  after = AwaitStatus(
      [](const json& s) { return s.value("pending", -1) == 0 && !s.value("running", true); },
      "finished the bypassing run");
  EXPECT_EQ(after["analyzed"], 4);
  EXPECT_EQ(after["phase"], "idle");
  const auto republished = PublishedFaces();
  EXPECT_EQ(republished.size(), 8u);

  // A run waiting when the daemon stops ends without publishing.
  ASSERT_EQ(Get("https", port_, "/v1/manifest").status, 200);
  Picture("e.jpg", "gray50");
  ASSERT_EQ(Send("POST", "https", port_, "/v1/scan").status, 202);
  AwaitScanDone();
  AwaitStatus(Waiting, "waited before the stop");
  Stop();
  EXPECT_THAT(daemon_->Err(), HasSubstr("serve: 人脸仍有 1/5 待分析（本轮 +0），下次空闲继续"));
  EXPECT_EQ(PublishedFaces(), republished);
}

}  // namespace
}  // namespace korvalin::cli::blackbox
