/*
 * Exercises the store's face data from analysis to published index, checking the store's own reads
 * as well as the rows beneath them through raw SQL. Analyse feeds detections and a per-model
 * ledger of asset revisions; Publish replaces the index of clusters and faces and moves rows of
 * other models to the history. Continuity references tie the two stages together, as they draw on
 * published faces, ledger rows and asset revisions. Publishing raises the generation; analysis and
 * failure counting leave it alone.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using fixtures::Asset;
using fixtures::MakeTempDir;
using fixtures::Member;
using fixtures::Must;
using fixtures::OpenStore;
using fixtures::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kOldModel = "yunet_v0";

// The default embedding has one value because a detection without any is not stored. The model
// stays empty for detections, which take theirs from the SaveFaceAnalysis call; published faces
// are given one explicitly.
face::FaceRecord Face(std::string id, std::string asset_key, std::vector<float> embedding = {0.5f},
                      float quality = 0.9f, std::string cluster = "", std::string model = "") {
  return {.face_id = std::move(id),
          .asset_key = std::move(asset_key),
          .cluster_id = std::move(cluster),
          .x = 0.25f,
          .y = 0.125f,
          .w = 0.1f,
          .h = 0.2f,
          .quality = quality,
          .embedding = std::move(embedding),
          .model = std::move(model)};
}

// The count is whatever the test passes and is not tied to the faces published with it.
face::Cluster Cluster(std::string id, int64_t count, std::string model = "yunet_sface_v1") {
  return {.id = std::move(id),
          .centroid = {0.6f, 0.8f},
          .face_count = count,
          .cover_face_id = "",
          .model = std::move(model)};
}

std::vector<std::string> IDs(const std::vector<face::FaceRecord>& faces) {
  std::vector<std::string> ids;
  for (const face::FaceRecord& f : faces) ids.push_back(f.face_id);
  return ids;
}

class FacesTest : public fixtures::StoreFixture {
 protected:
  // The ASSERT ends only this helper, not the calling test: a failed save is recorded and the test
  // runs on.
  void Analyse(std::string_view model, std::vector<FaceAnalysisItem> items) {
    auto done = store_->SaveFaceAnalysis(model, items);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  void Publish(const std::vector<face::Cluster>& clusters,
               const std::vector<face::FaceRecord>& faces) {
    auto done = store_->ReplaceFaceIndex(clusters, faces);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // An asset at revision `revision`.
  void AddAsset(const std::string& key, const std::string& revision) {
    AssetRecord asset = Asset(key, {Member("m-" + key)});
    asset.revision = revision;
    ASSERT_TRUE(store_->UpsertAsset(asset).has_value());
  }

  uint64_t Generation() { return Must(store_->ReadGeneration()); }
};

TEST_F(FacesTest, AnalysisReplacesDetectionsAndAlwaysWritesTheLedger) {
  // Taken before the first write, in whole seconds, so that even the earliest analyzed_at can be
  // no smaller.
  const int64_t start = std::time(nullptr);
  Analyse(kCurrentFaceModel,
          {{.asset_key = "a", .revision = "r1", .faces = {Face("f1", "a"), Face("f2", "a")}},
           {.asset_key = "b", .revision = "r1", .faces = {Face("f3", "b")}}});

  // Asset a again without faces; b with one face lacking an embedding and one
  // lacking an id: neither is stored, both ledger rows are.
  Analyse(kCurrentFaceModel, {{.asset_key = "a", .revision = "r2", .faces = {}},
                              {.asset_key = "b",
                               .revision = "r2",
                               .faces = {Face("f4", "b", {}), Face("", "b"), Face("f5", "b")}},
                              {.asset_key = "", .revision = "r9", .faces = {Face("f6", "")}}});

  // Of seven faces only f5 is left: f1 and f2 went when a was analysed again without faces, f3 was
  // replaced with the rest of b, and f4, the face without an id and f6 were not stored at all.
  EXPECT_THAT(IDs(Must(store_->FaceDetections(kCurrentFaceModel))), ElementsAre("f5"));
  // The row of a moved from r1 to r2 although it has no detections left. The item with an empty
  // asset key leaves no ledger row, so r9 is absent.
  EXPECT_THAT(Must(store_->FaceAnalysisLedger(kCurrentFaceModel)),
              ElementsAre(Pair("a", "r2"), Pair("b", "r2")));
  EXPECT_THAT(Must(store_->FaceAnalysisLedger(kOldModel)), IsEmpty());
  EXPECT_GE(raw_->Int("SELECT min(analyzed_at) FROM face_analysis"), start);
  EXPECT_EQ(Generation(), 0u);
}

TEST_F(FacesTest, ADuplicateFaceIDFailsTheWholeCall) {
  Analyse(kCurrentFaceModel, {{.asset_key = "a", .revision = "r1", .faces = {Face("f1", "a")}}});

  // Asset b is valid and comes first, so its rows would remain if the call were not one
  // transaction. The clash is c claiming f1, which a still holds because a is not part of this
  // call.
  auto done = store_->SaveFaceAnalysis(
      kCurrentFaceModel, {{.asset_key = "b", .revision = "r1", .faces = {Face("f2", "b")}},
                          {.asset_key = "c", .revision = "r1", .faces = {Face("f1", "c")}}});

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "UNIQUE constraint failed: face_detections.face_id");
  EXPECT_THAT(raw_->Rows("SELECT face_id, asset_key FROM face_detections"), ElementsAre("f1|a"));
  EXPECT_THAT(raw_->Rows("SELECT asset_key FROM face_analysis"), ElementsAre("a"));
}

TEST_F(FacesTest, EmbeddingsAreLittleEndianFloat32Blobs) {
  const float kTiny = std::numeric_limits<float>::denorm_min();
  Analyse("m", {{.asset_key = "a",
                 .revision = "r",
                 .faces = {Face("f1", "a", {1.0f, -0.0f, kTiny}, 0.75f)}}});

  // Each float is four bytes, lowest first: 1.0f is 3F800000 and becomes 0000803F, negative zero
  // is 80000000 and becomes 00000080, and the smallest denormal is 00000001 and becomes 01000000.
  EXPECT_EQ(raw_->Text("SELECT hex(embedding) FROM face_detections"), "0000803F0000008001000000");
  auto faces = Must(store_->FaceDetections("m"));
  ASSERT_EQ(faces.size(), 1u);
  ASSERT_EQ(faces[0].embedding.size(), 3u);
  EXPECT_EQ(faces[0].embedding[0], 1.0f);
  // Negative zero compares equal to zero, so only the sign bit shows that it came back unchanged.
  EXPECT_TRUE(std::signbit(faces[0].embedding[1]));
  EXPECT_EQ(faces[0].embedding[2], kTiny);
  EXPECT_EQ(faces[0].x, 0.25f);
  EXPECT_EQ(faces[0].w, 0.1f);
  EXPECT_EQ(faces[0].quality, 0.75f);
  EXPECT_EQ(faces[0].model, "m");
  EXPECT_EQ(faces[0].cluster_id, "");

  struct Case {
    std::string name, blob;
  };
  // Each blob is a SQL literal. Ten bytes would hold two and a half floats, and the read gives
  // back an empty embedding rather than the first two.
  for (const Case& c : {Case{"ten bytes", "x'00112233445566778899'"}, Case{"empty", "x''"},
                        Case{"three bytes", "x'000080'"}}) {
    SCOPED_TRACE(c.name);
    raw_->Exec(fmt::format("UPDATE face_detections SET embedding = {}", c.blob));
    EXPECT_THAT(Must(store_->FaceDetections("m"))[0].embedding, IsEmpty());
  }
}

TEST_F(FacesTest, EmptyEmbeddingsAndCentroidsAreZeroLengthBlobs) {
  face::Cluster cluster = Cluster("c1", 1);
  cluster.centroid.clear();

  Publish({cluster}, {Face("f1", "a", {}, 0.5f, "c1", "yunet_sface_v1")});

  // The type is checked along with the length because an empty vector on reading would not tell a
  // zero-length blob from NULL.
  EXPECT_THAT(raw_->Rows("SELECT typeof(embedding), length(embedding) FROM faces"),
              ElementsAre("blob|0"));
  EXPECT_THAT(raw_->Rows("SELECT typeof(centroid), length(centroid) FROM face_clusters"),
              ElementsAre("blob|0"));
  EXPECT_THAT(Must(store_->AllFaces())[0].embedding, IsEmpty());
  EXPECT_THAT(Must(store_->FaceClusters())[0].centroid, IsEmpty());
}

TEST_F(FacesTest, FailureCountsRestartWithANewRevision) {
  std::vector<int64_t> counts;
  // The count belongs to one revision: three failures at r1 give 1, 2, 3, and the first at r2
  // starts again at 1.
  for (std::string_view revision : {"r1", "r1", "r1", "r2", "r2"}) {
    counts.push_back(Must(store_->RecordFaceFailure(kCurrentFaceModel, "a", revision)));
  }
  ASSERT_TRUE(store_->RecordFaceFailure(kOldModel, "b", "r1").has_value());

  EXPECT_THAT(counts, ElementsAre(1, 2, 3, 1, 2));
  EXPECT_THAT(Must(store_->FaceFailureKeys(kCurrentFaceModel)), ElementsAre("a"));
  EXPECT_THAT(Must(store_->FaceFailureKeys(kOldModel)), ElementsAre("b"));
  ASSERT_TRUE(store_->ClearFaceFailure("a").has_value());
  EXPECT_THAT(Must(store_->FaceFailureKeys(kCurrentFaceModel)), IsEmpty());
  // Clearing forgets the count and not just the listing: without it this third failure at r2 would
  // return 3.
  EXPECT_EQ(Must(store_->RecordFaceFailure(kCurrentFaceModel, "a", "r2")), 1);
  EXPECT_EQ(Generation(), 0u);
}

TEST_F(FacesTest, PublishingMovesOtherModelsToTheHistoryAndAlwaysBumps) {
  Publish({Cluster("c1", 2, std::string(kOldModel))},
          {Face("f1", "a", {0.5f}, 0.9f, "c1", std::string(kOldModel)),
           Face("f2", "a", {0.5f}, 0.8f, "c1", std::string(kOldModel))});
  EXPECT_THAT(raw_->Rows("SELECT count(*) FROM faces_history"), ElementsAre("0"));
  const uint64_t before = Generation();

  Publish({Cluster("c2", 1)}, {Face("f3", "a", {0.5f}, 0.9f, "c2", "yunet_sface_v1")});
  // The same index again changes no content, yet must bump a second time. It replaces rows of its
  // own model, and those do not go to the history.
  Publish({Cluster("c2", 1)}, {Face("f3", "a", {0.5f}, 0.9f, "c2", "yunet_sface_v1")});

  EXPECT_EQ(Generation(), before + 2);
  EXPECT_EQ(store_->GenerationWriteSummary(before, before + 2).by_label["replaceFaceIndex"], 2);
  EXPECT_THAT(raw_->Rows("SELECT model, cluster_id, face_count FROM face_clusters_history"),
              ElementsAre("yunet_v0|c1|2"));
  EXPECT_THAT(raw_->Rows("SELECT model, face_id, cluster_id FROM faces_history ORDER BY face_id"),
              ElementsAre("yunet_v0|f1|c1", "yunet_v0|f2|c1"));
  EXPECT_THAT(IDs(Must(store_->AllFaces())), ElementsAre("f3"));
  EXPECT_THAT(raw_->Rows("SELECT cluster_id, model FROM face_clusters"),
              ElementsAre("c2|yunet_sface_v1"));
}

TEST_F(FacesTest, PublishedIndexReadsInItsOrders) {
  Publish({Cluster("c-b", 9), Cluster("c-c", 5), Cluster("c-a", 9)},
          {Face("f2", "a", {1, 2}, 0.5f, "c-a", "yunet_sface_v1"),
           Face("f1", "a", {3}, 0.5f, "c-a", "yunet_sface_v1"),
           Face("f3", "b", {4}, 0.7f, "c-a", "yunet_sface_v1"),
           Face("f0", "b", {5}, 0.9f, "c-b", "yunet_sface_v1")});

  std::vector<std::string> clusters;
  for (const face::Cluster& c : Must(store_->FaceClusters())) {
    clusters.push_back(fmt::format("{}:{}:{}", c.id, c.face_count, c.centroid.size()));
  }
  // Larger counts come first and the id breaks ties: c-a and c-b both have 9, then c-c has 5. The
  // trailing 2 is the centroid's length.
  EXPECT_THAT(clusters, ElementsAre("c-a:9:2", "c-b:9:2", "c-c:5:2"));
  auto in_a = Must(store_->FacesForCluster("c-a"));
  // Best quality first, then id: f3 has 0.7, while f1 and f2 share 0.5. f0 is missing because it
  // belongs to c-b.
  EXPECT_THAT(IDs(in_a), ElementsAre("f3", "f1", "f2"));
  for (const face::FaceRecord& f : in_a) EXPECT_THAT(f.embedding, IsEmpty());
  auto all = Must(store_->AllFaces());
  EXPECT_THAT(IDs(all), ElementsAre("f0", "f1", "f2", "f3"));
  EXPECT_THAT(all[2].embedding, ElementsAre(1.0f, 2.0f));
}

TEST_F(FacesTest, ContinuityReferencesSurvivePurgesAndFollowRevisions) {
  AddAsset("a", "ra");
  AddAsset("b", "rb");
  // The old model analysed and published both assets.
  Analyse(kOldModel, {{.asset_key = "a", .revision = "ra", .faces = {Face("f1", "a")}},
                      {.asset_key = "b", .revision = "rb", .faces = {Face("f2", "b", {0.25f})}},
                      {.asset_key = "gone", .revision = "r", .faces = {Face("f9", "gone")}}});
  Publish({Cluster("c-old", 2, std::string(kOldModel))},
          {Face("f1", "a", {0.5f}, 0.9f, "c-old", std::string(kOldModel)),
           // Published with another embedding than its detection: not kept.
           Face("f2", "b", {0.5f}, 0.9f, "c-old", std::string(kOldModel))});
  // Publishing wrote references for faces with ledger rows: f1 and f2.
  raw_->Exec("DELETE FROM face_continuity_references");

  // The argument is the model to keep. Before the old model's rows go, a reference is written for
  // a published face that matches its detection: f1 has 0.5 in both places, f2 has 0.25 against
  // 0.5.
  ASSERT_TRUE(store_->PurgeFaceAnalysis(kCurrentFaceModel).has_value());

  EXPECT_THAT(raw_->Rows("SELECT face_id, asset_key, cluster_id, revision, model "
                         "FROM face_continuity_references"),
              ElementsAre("f1|a|c-old|ra|yunet_v0"));
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM face_detections"), 0);
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM face_analysis"), 0);
  EXPECT_EQ(Generation(), Must(store_->ReadGeneration()));

  // The current model analyses a (and an asset of no catalog) and publishes a.
  Analyse(kCurrentFaceModel,
          {{.asset_key = "a", .revision = "ra", .faces = {Face("g1", "a")}},
           {.asset_key = "gone", .revision = "r", .faces = {Face("g9", "gone")}}});
  // The purge spares the current model's row for a, which is in the catalog, and drops the one for
  // gone, which is not.
  ASSERT_TRUE(store_->PurgeFaceAnalysis(kCurrentFaceModel).has_value());
  EXPECT_THAT(raw_->Rows("SELECT asset_key FROM face_analysis"), ElementsAre("a"));
  Publish({Cluster("c-new", 1)}, {Face("g1", "a", {0.5f}, 0.9f, "c-new", "yunet_sface_v1")});

  // a has its own reference now; the old one of a no longer applies. b has
  // none of the current model, so the old model's reference would lend, but
  // it was never kept. A purge never drops references.
  EXPECT_THAT(IDs(Must(store_->FaceContinuityReferences(kCurrentFaceModel))), ElementsAre("g1"));
  // Both rows belong to a: f1 kept by the first purge and g1 written by the publish. The read
  // above passes over f1 but does not delete it.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM face_continuity_references"), 2);

  // b gets a reference of the old model by hand: it lends it while b has no
  // current reference, and only at b's revision.
  raw_->Exec(
      "INSERT INTO face_continuity_references(face_id, asset_key, cluster_id, revision, "
      "x, y, w, h, model) VALUES ('f2', 'b', 'c-old', 'rb', 0.5, 0.5, 0.1, 0.1, 'yunet_v0')");
  auto refs = Must(store_->FaceContinuityReferences(kCurrentFaceModel));
  EXPECT_THAT(IDs(refs), UnorderedElementsAre("g1", "f2"));
  for (const face::FaceRecord& r : refs) {
    // Reference rows are written without a quality or an embedding, so these come back as zero and
    // empty.
    EXPECT_EQ(r.quality, 0.0f);
    EXPECT_THAT(r.embedding, IsEmpty());
    EXPECT_EQ(r.model, r.face_id == "f2" ? "yunet_v0" : "yunet_sface_v1");
  }
  // Moving b to rb2 leaves its reference at rb, which no longer matches, so f2 drops out while the
  // reference of a is unaffected.
  AddAsset("b", "rb2");
  EXPECT_THAT(IDs(Must(store_->FaceContinuityReferences(kCurrentFaceModel))), ElementsAre("g1"));
}

}  // namespace
}  // namespace korvalin::state
