// The face progress cache of the server and the names of the face stages,
// over a real catalog and a fake clock.

#include "internal/serve/face_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "internal/state/store.h"
#include "testing/temp_dir.h"

namespace korvalin::serve {
namespace {

// An engine whose availability the test switches; it never analyses.
class SwitchEngine final : public face::Engine {
 public:
  base::Result<std::vector<face::Detection>> Analyze(const face::ImageView&) const override {
    return base::Fail("not used");
  }
  bool Available() const override { return available.load(); }
  std::string ModelVersion() const override { return "yunet_sface_v1"; }
  std::atomic<bool> available{false};
};

TEST(FaceStatusTest, ProgressIsCachedForTwoSecondsUntilInvalidated) {
  korvalin::fixtures::ScopedTempDir dir{"face_status"};
  auto store = state::Store::Open(dir.File("state.db"));
  ASSERT_TRUE(store.has_value());
  auto engine = std::make_shared<SwitchEngine>();
  base::FakeClock clock;
  FaceStatus status(**store, engine, clock);

  auto available = [&] {
    auto p = status.Progress();
    EXPECT_TRUE(p.has_value());
    return p && p->available;
  };
  EXPECT_FALSE(available());
  engine->available = true;
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(available()) << "a reading younger than 2 s is reused";
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(available());
  engine->available = false;
  status.Invalidate();
  EXPECT_FALSE(available()) << "an invalidated reading is read afresh";

  // A stale reading is not served when the catalog cannot be read.
  engine->available = true;
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE((*store)->Close().has_value());
  EXPECT_FALSE(status.Progress().has_value());
}

TEST(FaceStatusTest, StageNames) {
  EXPECT_EQ(FacePhaseName(kFaceIdle), "idle");
  EXPECT_EQ(FacePhaseName(kFaceWaiting), "waiting");
  EXPECT_EQ(FacePhaseName(kFaceAnalyzing), "analyzing");
  EXPECT_EQ(FacePhaseName(kFaceClustering), "clustering");
  EXPECT_EQ(FacePhaseName(7), "idle");
}

}  // namespace
}  // namespace korvalin::serve
