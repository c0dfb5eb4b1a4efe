// The face phase over a real catalog made by real scans of generated JPEGs,
// with an in-process engine that recognises people by colour, so every
// detection is known in advance.

#include "internal/pipeline/faces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/face/cluster.h"
#include "internal/face/cluster_internal.h"
#include "internal/pipeline/run_test_support.h"
#include "internal/state/store.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fx = thumbnails::fixtures;

std::vector<float> Axis(int i) {
  std::vector<float> v(128, 0.0f);
  v[i] = 1;
  return v;
}

// Red pictures show person A at the left, blue ones person B at the right,
// purple ones both; green ones make the engine fail; grey ones hold nobody.
class ColourEngine final : public face::Engine {
 public:
  base::Result<std::vector<face::Detection>> Analyze(const face::ImageView& image) const override {
    calls_.fetch_add(1);
    const uint8_t* p = image.rgba + (image.height / 2) * image.stride + (image.width / 2) * 4;
    const bool red = p[0] > 150, green = p[1] > 150, blue = p[2] > 150;
    if (green && !red && !blue) return base::Fail("engine failed");
    std::vector<face::Detection> out;
    if (red && !green) out.push_back({0.1f, 0.2f, 0.3f, 0.4f, 0.9f, Axis(0)});
    if (blue && !green) out.push_back({0.6f, 0.2f, 0.3f, 0.4f, 0.8f, Axis(1)});
    // A detection without a usable embedding never becomes a face.
    if (red && blue && !green) out.push_back({0.4f, 0.5f, 0.1f, 0.1f, 0.5f, {}});
    return out;
  }
  bool Available() const override { return true; }
  std::string ModelVersion() const override { return "yunet_sface_v1"; }
  int Calls() const { return calls_.load(); }

 private:
  mutable std::atomic<int> calls_{0};
};

class FacePhaseTest : public ::testing::Test {
 protected:
  // A fixed zone, read once here: the scan's tasks read the local zone at
  // once, and a zone left to the system's default is re-read on every call.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  void Picture(const std::string& rel, uint8_t r, uint8_t g, uint8_t b) {
    thumbnails::Image image = thumbnails::Image::Uninitialized(64, 48);
    for (size_t i = 0; i < image.ByteSize(); i += 4) {
      image.rgba[i] = r;
      image.rgba[i + 1] = g;
      image.rgba[i + 2] = b;
      image.rgba[i + 3] = 255;
    }
    fx::WriteJPEG(tree_.Path(rel), image);
  }

  Config Scan() {
    Config config = tree_.Anonymous();
    config.skip_faces = true;
    auto manifest = pipeline::Run(config);
    EXPECT_TRUE(manifest.has_value()) << manifest.error().Message();
    config.skip_faces = false;
    config.face = engine_;
    return config;
  }

  std::unique_ptr<state::Store> Open() {
    auto store = state::Store::Open(tree_.StatePath());
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }

  FaceProgressInfo Progress(const Config& config) {
    FaceProgressResult r = FaceProgress(config);
    EXPECT_TRUE(r.status.has_value()) << r.status.error().Message();
    return r.info;
  }

  // Cluster id of every published face, by asset.
  std::map<std::string, std::string> Published() {
    auto faces = Open()->AllFaces();
    EXPECT_TRUE(faces.has_value());
    std::map<std::string, std::string> out;
    for (const face::FaceRecord& f : *faces)
      out[f.asset_key + "@" + std::to_string(f.x)] = f.cluster_id;
    return out;
  }

  fixtures::Tree tree_;
  std::shared_ptr<ColourEngine> engine_ = std::make_shared<ColourEngine>();
};

TEST(FaceIDTest, HashesKeyIndexAndBox) {
  EXPECT_EQ(internal::FaceIDFor("photos/a.jpg", 0, 0.125f, 0.25f, 0.1f, 0.1333f),
            "f:517cbf9791708dd42c23");
  // The index counts modulo 256.
  EXPECT_EQ(internal::FaceIDFor("photos/a.jpg", 257, 0.125f, 0.25f, 0.1f, 0.1333f),
            "f:fb345fc0c061c2afe0c7");
}

TEST(FaceCandidateTest, PrimaryThumbnailAndCandidates) {
  state::AssetRecord a;
  a.kind = "image";
  a.primary_file_id = "p";
  state::MemberRecord raw, still;
  raw.file_id = "r";
  raw.thumbnail = "thumbnails/r.jpg";
  still.file_id = "p";
  still.thumbnail = "thumbnails/p.jpg";
  a.members = {raw, still};
  EXPECT_EQ(internal::PrimaryThumbPath("/d", a), "/d/thumbnails/p.jpg");
  a.members[1].thumbnail = "";
  EXPECT_EQ(internal::PrimaryThumbPath("/d", a), "/d/thumbnails/r.jpg");
  // A Photos item stores the bare name.
  a.members[0].thumbnail = "r-orientation-v1-x.jpg";
  EXPECT_EQ(internal::PrimaryThumbPath("/d", a), "/d/thumbnails/r-orientation-v1-x.jpg");
  a.members[0].thumbnail = "";
  EXPECT_EQ(internal::PrimaryThumbPath("/d", a), "");

  EXPECT_TRUE(IsFaceCandidate(a));
  for (auto change : std::vector<void (*)(state::AssetRecord&)>{
           [](state::AssetRecord& r) { r.kind = "video"; },
           [](state::AssetRecord& r) { r.display_issue = "unsupported"; },
           [](state::AssetRecord& r) { r.content_kind = "screenCapture"; },
           [](state::AssetRecord& r) { r.content_kind = "utilityShot"; }}) {
    state::AssetRecord b = a;
    change(b);
    EXPECT_FALSE(IsFaceCandidate(b));
  }
}

TEST_F(FacePhaseTest, AnalysesInBatchesAndPublishesOnlyWhenComplete) {
  Picture("a.jpg", 230, 20, 20);
  Picture("b.jpg", 20, 20, 230);
  Picture("c.jpg", 230, 20, 230);
  Picture("d.jpg", 128, 128, 128);
  Config config = Scan();
  config.face_batch_size = 2;

  FaceProgressInfo p = Progress(config);
  EXPECT_EQ(p.model, "yunet_sface_v1");
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.candidates, 4);
  EXPECT_EQ(p.pending, 4);

  // Stop before the second batch: two assets ledgered, publication refused.
  int batches = 0;
  auto first = AnalyzeFaces([&] { return ++batches < 2; }, config);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(Progress(config).pending, 2);
  auto refused = PublishFaceClusters(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "face analysis incomplete: 2/4 待分析");
  EXPECT_TRUE(base::Is(refused.error(), ErrFaceAnalysisIncomplete));
  EXPECT_TRUE(Open()->FaceClusters()->empty());

  // The rest, then publication: two people, A in a and c, B in b and c.
  auto rest = AnalyzeFaces({}, config);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 2);
  EXPECT_EQ(Progress(config).analyzed, 4);
  ASSERT_TRUE(PublishFaceClusters(config).has_value());
  auto clusters = Open()->FaceClusters();
  ASSERT_TRUE(clusters.has_value());
  ASSERT_EQ(clusters->size(), 2u);
  EXPECT_EQ((*clusters)[0].face_count, 2);
  EXPECT_EQ((*clusters)[1].face_count, 2);
  // Each person's cluster is named after its first face in face id order.
  const std::string a_seed = std::min(internal::FaceIDFor("a", 0, 0.1f, 0.2f, 0.3f, 0.4f),
                                      internal::FaceIDFor("c", 0, 0.1f, 0.2f, 0.3f, 0.4f));
  const std::string b_seed = std::min(internal::FaceIDFor("b", 0, 0.6f, 0.2f, 0.3f, 0.4f),
                                      internal::FaceIDFor("c", 1, 0.6f, 0.2f, 0.3f, 0.4f));
  auto faces = Open()->AllFaces();
  ASSERT_EQ(faces->size(), 4u);
  for (const face::FaceRecord& f : *faces) {
    const bool is_a = f.x < 0.5f;
    const size_t index = (!is_a && f.asset_key == "c") ? 1 : 0;
    EXPECT_EQ(f.face_id, internal::FaceIDFor(f.asset_key, index, f.x, f.y, f.w, f.h));
    EXPECT_EQ(f.cluster_id, is_a ? face::internal::NewClusterID(a_seed, Axis(0))
                                 : face::internal::NewClusterID(b_seed, Axis(1)));
  }

  // Nothing is pending, so another run analyses nothing.
  const int calls = engine_->Calls();
  auto again = AnalyzeFaces({}, config);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(engine_->Calls(), calls);
}

TEST_F(FacePhaseTest, ThreeFailuresLedgerTheAssetWithoutFaces) {
  Picture("a.jpg", 230, 20, 20);
  Picture("g.jpg", 20, 230, 20);
  Config config = Scan();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    auto n = AnalyzeFaces({}, config);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, run == 1 ? 1 : run == 3 ? 1 : 0);
    EXPECT_EQ(Progress(config).pending, run < 3 ? 1 : 0);
    EXPECT_EQ(PublishFaceClusters(config).has_value(), run == 3);
  }
  EXPECT_EQ(Open()->AllFaces()->size(), 1u);
}

TEST_F(FacePhaseTest, ClusterIDsSurviveReanalysis) {
  Picture("a.jpg", 230, 20, 20);
  Picture("b.jpg", 230, 20, 20);
  Picture("c.jpg", 230, 20, 20);
  Picture("z.jpg", 20, 20, 230);
  Config config = Scan();
  ASSERT_TRUE(RunFaceIndex(config).has_value());
  const auto before = Published();
  ASSERT_EQ(before.size(), 4u);

  // The picture whose face named A's cluster now shows B, and a new
  // picture of A comes: A's cluster keeps its identifier through the faces
  // of the pictures that did not change, and B's keeps its own.
  std::map<std::string, std::string> ids;
  for (const char* key : {"a", "b", "c"}) {
    ids[internal::FaceIDFor(key, 0, 0.1f, 0.2f, 0.3f, 0.4f)] = key;
  }
  const std::string seed_key = ids.begin()->second;
  const std::string a_cluster = before.at(seed_key + "@" + std::to_string(0.1f));
  const std::string b_cluster = before.at("z@" + std::to_string(0.6f));
  Picture(seed_key + ".jpg", 20, 20, 231);
  Picture("d.jpg", 231, 21, 21);
  Config rescan = Scan();
  ASSERT_TRUE(RunFaceIndex(rescan).has_value());
  const auto after = Published();
  ASSERT_EQ(after.size(), 5u) << testing::PrintToString(after);
  for (const auto& [face, cluster] : after) {
    EXPECT_EQ(cluster, face.ends_with("@" + std::to_string(0.6f)) ? b_cluster : a_cluster) << face;
  }
  // Without continuity A's cluster would be named after another face.
  std::string new_seed = internal::FaceIDFor("d", 0, 0.1f, 0.2f, 0.3f, 0.4f);
  for (auto it = std::next(ids.begin()); it != ids.end(); ++it) {
    new_seed = std::min(new_seed, it->first);
  }
  EXPECT_NE(a_cluster, face::internal::NewClusterID(new_seed, Axis(0)));
}

TEST_F(FacePhaseTest, WithoutAnEngineNothingHappens) {
  Picture("a.jpg", 230, 20, 20);
  Config config = Scan();
  config.face = std::make_shared<face::NoopEngine>();
  FaceProgressInfo p = Progress(config);
  EXPECT_FALSE(p.available);
  EXPECT_EQ(p.candidates, 1);
  EXPECT_EQ(p.pending, 1);
  EXPECT_EQ(AnalyzeFaces({}, config).value_or(-1), 0);
  EXPECT_TRUE(RunFaceIndex(config).has_value());
  EXPECT_TRUE(Open()->FaceAnalysisLedger("yunet_sface_v1")->empty());

  // Directories are checked once an engine is there.
  Config bare;
  bare.face = engine_;
  auto refused = AnalyzeFaces({}, bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "OutDir 与 StatePath 不能为空");
  EXPECT_EQ(ReindexFaces(Config{}).error().Message(), "OutDir 与 StatePath 不能为空");

  // A catalog that cannot be opened still names the model.
  Config broken = config;
  broken.face = engine_;
  broken.state_path = "/proc/none/state.db";
  FaceProgressResult r = FaceProgress(broken);
  EXPECT_FALSE(r.status.has_value());
  EXPECT_EQ(r.info.model, "yunet_sface_v1");
}

}  // namespace
}  // namespace korvalin::pipeline
