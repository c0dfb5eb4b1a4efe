/*
 * Checks the clustering against results worked out by hand, then the blocked similarity kernel
 * against the plain loops bit by bit. Small builders turn a few numbers into embeddings, inputs,
 * faces and clusters, so that a similarity can be read off the components. The grouping tests pass
 * these to Assign or MergeSamePerson, while the continuity table gives PreserveClusterIDs boxes
 * without embeddings. The kernel tests use seeded random vectors, because differences in rounding
 * show up only over many uneven terms. No state passes from one test to another.
 */
#include "internal/face/cluster.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/face/cluster_internal.h"

namespace korvalin::face {
namespace {

using ::testing::ElementsAre;

// A 128-value embedding with the given components set.
std::vector<float> Vec(std::map<int, float> components) {
  std::vector<float> v(128, 0.0f);
  // Indices are not checked and must lie in 0 to 127. The components are stored as given, so a
  // similarity is a cosine only if the caller passes a unit vector.
  for (auto [i, x] : components) v[i] = x;
  return v;
}

// A unit vector in the plane of the first two axes whose first component
// is `c`.
std::vector<float> Unit(float c) { return Vec({{0, c}, {1, std::sqrt(1.0f - c * c)}}); }

// The box is the same for each input; it is there to show that a box is carried over into the face
// record, as h = 0.4 is in the first test.
AssignInput Input(std::string id, std::string asset, std::vector<float> e, float quality) {
  AssignInput in;
  in.face_id = std::move(id);
  in.asset_key = std::move(asset);
  in.embedding = std::move(e);
  in.quality = quality;
  in.x = 0.1f;
  in.y = 0.2f;
  in.w = 0.3f;
  in.h = 0.4f;
  return in;
}

// The box keeps the record's defaults until At sets it. The cluster id is not checked against any
// cluster, which lets a test point a face at one that does not exist.
FaceRecord Face(std::string id, std::string asset, std::string cluster, std::vector<float> e,
                float quality = 0.5f) {
  FaceRecord f;
  f.face_id = std::move(id);
  f.asset_key = std::move(asset);
  f.cluster_id = std::move(cluster);
  f.embedding = std::move(e);
  f.quality = quality;
  f.model = kClusterModel;
  return f;
}

// Count and centroid need not fit the faces passed along with the cluster. Tests use this to tell
// a recomputed cluster from one that was left alone.
Cluster Cl(std::string id, std::vector<float> centroid, int64_t count = 0) {
  Cluster c;
  c.id = std::move(id);
  c.centroid = std::move(centroid);
  c.face_count = count;
  c.model = kClusterModel;
  return c;
}

// Keyed by face id, so the order of the faces drops out of a comparison. Two records with the same
// id would collapse into one entry, so a test that must notice duplicates has to check
// faces.size() too.
std::map<std::string, std::string> ClusterOfFace(const Clustering& r) {
  std::map<std::string, std::string> out;
  for (const FaceRecord& f : r.faces) out[f.face_id] = f.cluster_id;
  return out;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal. The sizes are compared first so that memcmp
// stays within both buffers.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AssignTest, FixedEmbeddingsGiveExactClusters) {
  // f:02 has similarity 0.8 to f:01 and joins it. f:03 has similarity 0 to that cluster and founds
  // the second. f:05 is above the threshold for both and goes to the second, where 0.8 beats at
  // most 0.6. The two final centroids have a dot product of about 0.3, below 0.363, so the merge
  // leaves them apart.
  const std::vector<AssignInput> inputs = {
      Input("f:01", "a1", Vec({{0, 1}}), 0.9f),
      Input("f:02", "a2", Vec({{0, 0.8f}, {1, 0.6f}}), 0.95f),
      Input("f:03", "a3", Vec({{2, 1}}), 0.5f),
      Input("f:04", "a3", std::vector<float>(127, 0.1f), 1.0f),  // not an embedding
      Input("f:05", "a4", Vec({{0, 0.6f}, {2, 0.8f}}), 0.7f),
  };
  const Clustering r = Assign({}, {}, inputs);

  // Identifiers come from the first face of each person; the centroids are
  // the normalised means rounded as single precision.
  ASSERT_EQ(r.clusters.size(), 2u);
  const Cluster& a = r.clusters[0];
  const Cluster& b = r.clusters[1];
  // Fixed on purpose: a change to the hashed bytes, their order or the hex form gives stored
  // clusters new names and must fail here.
  EXPECT_EQ(a.id, "c:1d5aeecb92c572c8");
  EXPECT_EQ(b.id, "c:96908e885995a9e9");
  EXPECT_EQ(a.face_count, 2);
  EXPECT_EQ(b.face_count, 2);
  // The cover is the member of highest quality, 0.95 against 0.9. f:04 has quality 1.0 but no
  // record, so it cannot become a cover.
  EXPECT_EQ(a.cover_face_id, "f:02");
  EXPECT_EQ(b.cover_face_id, "f:05");
  EXPECT_EQ(a.model, "yunet_sface_v1");
  // The mean of (1, 0) and (0.8, 0.6) is (0.9, 0.3); divided by its length, the root of 0.9, it is
  // about (0.9487, 0.3162). Hexadecimal literals state the exact bits, which a short decimal would
  // leave open to misreading.
  EXPECT_TRUE(SameBits(a.centroid, Vec({{0, 0x1.e5b9dp-1f}, {1, 0x1.43d136p-2f}})));
  EXPECT_TRUE(SameBits(b.centroid, Vec({{0, 0x1.43d136p-2f}, {2, 0x1.e5b9dp-1f}})));

  // The 127-value face makes no record at all.
  EXPECT_EQ(ClusterOfFace(r), (std::map<std::string, std::string>{
                                  {"f:01", a.id}, {"f:02", a.id}, {"f:03", b.id}, {"f:05", b.id}}));
  // The map above would hide a duplicate record, so the number of records is checked separately.
  ASSERT_EQ(r.faces.size(), 4u);
  EXPECT_EQ(r.faces[1].asset_key, "a2");
  EXPECT_EQ(r.faces[1].quality, 0.95f);
  EXPECT_EQ(r.faces[1].h, 0.4f);
  EXPECT_EQ(r.faces[1].model, "yunet_sface_v1");

  // The same detections always give the same result.
  const Clustering again = Assign({}, {}, inputs);
  EXPECT_EQ(again.clusters[0].id, a.id);
  EXPECT_EQ(ClusterOfFace(again), ClusterOfFace(r));
}

// Unit(c) against the first axis gives exactly c, as the other products are zero. 0.363f is
// therefore the threshold itself and must join, while 0.3629f must found a second cluster.
TEST(AssignTest, SamePersonThresholdIsInclusive) {
  struct Case {
    float similarity;
    size_t clusters;
  };
  for (const Case& c : {Case{0.363f, 1}, Case{0.3629f, 2}, Case{0.9f, 1}}) {
    SCOPED_TRACE(c.similarity);
    const Clustering r = Assign(
        {}, {}, {Input("f:1", "a1", Vec({{0, 1}}), 1), Input("f:2", "a2", Unit(c.similarity), 1)});
    EXPECT_EQ(r.clusters.size(), c.clusters);
  }
}

TEST(AssignTest, GivenFacesKeepTheirClustersAndCount) {
  // An earlier face with its cluster: a new face of the same person joins
  // it, and the cluster is recomputed from both.
  const Clustering r =
      Assign({Cl("c:old", Vec({{0, 1}}), 1)}, {Face("f:0", "a0", "c:old", Vec({{0, 1}}), 0.2f)},
             {Input("f:1", "a1", Unit(0.8f), 0.3f)});
  // The new face has similarity 0.8 to c:old and joins it, so no identifier is made. It also takes
  // over the cover, with quality 0.3 against 0.2.
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.clusters[0].id, "c:old");
  EXPECT_EQ(r.clusters[0].face_count, 2);
  EXPECT_EQ(r.clusters[0].cover_face_id, "f:1");
  // Compared exactly, so the sum must take the same embeddings as MeanCentroid does here, with the
  // given face before the new one.
  EXPECT_EQ(r.clusters[0].centroid, MeanCentroid({Vec({{0, 1}}), Unit(0.8f)}));
}

TEST(MergeSamePersonTest, JoinsThroughAThirdClusterButNotAcrossAPhoto) {
  // X and Y are one person by their looks but share photo "p": never
  // joined directly. Z is close to both and so joins them into one group.
  const auto x = Vec({{0, 1}});
  const auto y = Unit(0.95f);
  const auto z = Unit(0.99f);
  const std::vector<FaceRecord> faces = {Face("f:x", "p", "c:x", x), Face("f:y", "p", "c:y", y),
                                         Face("f:z", "q", "c:z", z)};
  // The similarity of X and Y is 0.95, far above the threshold, so the shared photo alone keeps
  // them apart.
  const Clustering two = MergeSamePerson({Cl("c:x", x), Cl("c:y", y)}, {faces[0], faces[1]});
  EXPECT_EQ(two.clusters.size(), 2u);

  // X and Z have similarity 0.99, Y and Z about 0.985. The shared photo is a rule for pairs, not
  // for the finished group, which ends up with two faces from "p".
  const Clustering three = MergeSamePerson({Cl("c:x", x), Cl("c:y", y), Cl("c:z", z)}, faces);
  ASSERT_EQ(three.clusters.size(), 1u);
  EXPECT_EQ(three.clusters[0].id, "c:x");
  EXPECT_EQ(three.clusters[0].face_count, 3);
  EXPECT_THAT(ClusterOfFace(three),
              (std::map<std::string, std::string>{{"f:x", "c:x"}, {"f:y", "c:x"}, {"f:z", "c:x"}}));
}

TEST(MergeSamePersonTest, RepresentativeHasMostMembersThenSmallestID) {
  struct Case {
    int a_members;
    int b_members;
    std::string representative;
  };
  for (const Case& c : {Case{3, 3, "c:a"}, Case{3, 4, "c:b"}, Case{4, 3, "c:a"}}) {
    SCOPED_TRACE(c.representative + " " + std::to_string(c.a_members));
    std::vector<FaceRecord> faces;
    for (int i = 0; i < c.a_members; ++i) {
      faces.push_back(Face("f:a" + std::to_string(i), "pa" + std::to_string(i), "c:a", Unit(1)));
    }
    for (int i = 0; i < c.b_members; ++i) {
      faces.push_back(Face("f:b" + std::to_string(i), "pb" + std::to_string(i), "c:b", Unit(0.9f)));
    }
    // c:b is passed first, so taking the first cluster of the list would fail the tie of 3 against
    // 3. The photos all differ, so nothing blocks the merge.
    const Clustering r = MergeSamePerson({Cl("c:b", Unit(0.9f)), Cl("c:a", Unit(1))}, faces);
    ASSERT_EQ(r.clusters.size(), 1u);
    EXPECT_EQ(r.clusters[0].id, c.representative);
    EXPECT_EQ(r.clusters[0].face_count, c.a_members + c.b_members);
  }
}

// The centroid of B is about (0.806, 0.592), so its similarity to A is 0.806 and the centroids
// alone would allow a merge. f:3 even matches A perfectly, but f:4 reaches only 0.3 with either
// member of A, below 0.363.
TEST(MergeSamePersonTest, MemberPairsMustAllAgree) {
  // The centroids are close, but one member of B looks like no member of A.
  const Clustering r =
      MergeSamePerson({Cl("c:a", Unit(1)), Cl("c:b", MeanCentroid({Unit(1), Unit(0.3f)}))},
                      {Face("f:1", "p1", "c:a", Unit(1)), Face("f:2", "p2", "c:a", Unit(1)),
                       Face("f:3", "p3", "c:b", Unit(1)), Face("f:4", "p4", "c:b", Unit(0.3f))});
  EXPECT_EQ(r.clusters.size(), 2u);

  // With no members there is no evidence for one person, so an empty pair must not count as
  // agreement.
  const internal::MemberPair p = internal::MemberWisePair({}, {});
  EXPECT_FALSE(p.ok);
}

// The count of 99 and the one-value centroid do not fit the single 128-value face, so any
// recomputation would change them and show up.
TEST(MergeSamePersonTest, LeavesTrivialInputsAlone) {
  // One cluster, or no faces: nothing is recomputed.
  const Clustering one =
      MergeSamePerson({Cl("c:a", {0.5f}, 99)}, {Face("f:1", "p", "c:a", Unit(1))});
  ASSERT_EQ(one.clusters.size(), 1u);
  EXPECT_EQ(one.clusters[0].face_count, 99);
  EXPECT_THAT(one.clusters[0].centroid, ElementsAre(0.5f));

  const Clustering none = MergeSamePerson({Cl("c:a", {}, 5), Cl("c:b", {}, 6)}, {});
  ASSERT_EQ(none.clusters.size(), 2u);
  EXPECT_EQ(none.clusters[1].face_count, 6);
}

TEST(MergeSamePersonTest, ClusterWithoutEmbeddingsIsRebuiltKeepingItsCentroid) {
  const Clustering r = MergeSamePerson(
      {Cl("c:a", Unit(1), 1), Cl("c:z", {1, 2, 3}, 7)},
      {Face("f:1", "p1", "c:a", Unit(1)), Face("f:2", "p2", "c:z", {0.1f, 0.2f, 0.3f}, 0.4f),
       Face("f:3", "p3", "c:z", {}, 0.8f), Face("f:4", "p4", "c:gone", Unit(1))});
  // f:4 has the same embedding as f:1, yet c:gone stays separate: a cluster known only from its
  // face is made in the rebuild and is not merged. It comes between c:a and c:z, not at the end.
  ASSERT_EQ(r.clusters.size(), 3u);
  // A face whose cluster is unknown gets a cluster of its own.
  EXPECT_EQ(r.clusters[1].id, "c:gone");
  EXPECT_EQ(r.clusters[1].face_count, 1);
  const Cluster& z = r.clusters[2];
  EXPECT_EQ(z.id, "c:z");
  // The given count of 7 is replaced by the faces found. A face without an embedding still counts
  // and can be the cover, as f:3 is with 0.8 against 0.4.
  EXPECT_EQ(z.face_count, 2);
  EXPECT_EQ(z.cover_face_id, "f:3");
  // Neither member can contribute to a mean of 128 values, so the old centroid stays as it was,
  // not even normalised.
  EXPECT_THAT(z.centroid, ElementsAre(1, 2, 3));
}

TEST(MeanCentroidTest, IgnoresOtherLengthsButCountsThem) {
  EXPECT_TRUE(MeanCentroid({}).empty());
  // The first embedding sets the length; when it is empty, the result is empty whatever follows.
  EXPECT_TRUE(MeanCentroid({{}, {1, 2}}).empty());
  // A zero mean has no direction and stays zero; dividing by its length would give NaN.
  EXPECT_THAT(MeanCentroid({{0, 0}, {0, 0}}), ElementsAre(0, 0));
  // {3,4} / 2 = {1.5, 2}, normalised; the odd-length one only divides.
  EXPECT_THAT(MeanCentroid({{3, 4}, {1, 2, 3}}), ElementsAre(0.6f, 0.8f));
}

// Current faces on boxes of a few assets, the previous publication's faces,
// and the identifiers the clusters end with.
struct Box {
  float x, y, w, h;
};
constexpr Box kB1{0.1f, 0.1f, 0.2f, 0.2f};
// The intersection is 0.19 * 0.2 = 0.038 and the union 0.04 + 0.04 - 0.038 = 0.042, which gives
// about 0.905, well over the 0.6 that continuity asks for.
constexpr Box kB1Shifted{0.11f, 0.1f, 0.2f, 0.2f};  // overlaps kB1 by 0.9
constexpr Box kB2{0.6f, 0.6f, 0.2f, 0.2f};

struct Placed {
  std::string asset;
  std::string cluster;
  Box box;
};

// The embedding is left empty because continuity goes by asset and box alone. `n` only makes the
// face id distinct.
FaceRecord At(const Placed& p, int n) {
  FaceRecord f = Face("f:" + std::to_string(n), p.asset, p.cluster, {});
  f.x = p.box.x;
  f.y = p.box.y;
  f.w = p.box.w;
  f.h = p.box.h;
  return f;
}

TEST(PreserveClusterIDsTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> clusters;
    std::vector<Placed> current;
    std::vector<Placed> previous;
    // Parallel to `clusters`: entry i is the identifier that cluster i must end with.
    std::vector<std::string> want;
  };
  // In the chain case c:n1 wants c:n2 and c:n2 wants c:n3, but c:n3 has no history and keeps its
  // name. That drops the second rename, so c:n2 stays taken and the first must be dropped too; one
  // pass from the front would leave two clusters named c:n2. The swap is allowed because each
  // cluster gives up the name the other takes.
  const std::vector<Case> cases = {
      {"continues",
       {"c:n1"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n1", kB1}},
       {{"a1", "c:o1", kB1}, {"a2", "c:o1", kB1Shifted}},
       {"c:o1"}},
      {"split keeps new ids",
       {"c:n1", "c:n2"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n2", kB1}},
       {{"a1", "c:o1", kB1}, {"a2", "c:o1", kB1}},
       {"c:n1", "c:n2"}},
      {"merge keeps new id",
       {"c:n1"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n1", kB1}},
       {{"a1", "c:o1", kB1}, {"a2", "c:o2", kB1}},
       {"c:n1"}},
      {"two overlaps make the cluster ambiguous",
       {"c:n1"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n1", kB1}},
       {{"a1", "c:o1", kB1}, {"a2", "c:o1", kB1}, {"a2", "c:o1", kB1Shifted}},
       {"c:n1"}},
      {"a face without predecessor in a seen photo",
       {"c:n1"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n1", kB2}},
       {{"a1", "c:o1", kB1}, {"a2", "c:o1", kB1}},
       {"c:n1"}},
      {"an unseen photo contributes nothing",
       {"c:n1"},
       {{"a1", "c:n1", kB1}, {"a3", "c:n1", kB2}},
       {{"a1", "c:o1", kB1}},
       {"c:o1"}},
      {"other photos are never compared",
       {"c:n1"},
       {{"a1", "c:n1", kB1}},
       {{"a9", "c:o1", kB1}},
       {"c:n1"}},
      {"empty old id", {"c:n1"}, {{"a1", "c:n1", kB1}}, {{"a1", "", kB1}}, {"c:n1"}},
      {"two clusters swap their ids",
       {"c:n1", "c:n2"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n2", kB1}},
       {{"a1", "c:n2", kB1}, {"a2", "c:n1", kB1}},
       {"c:n2", "c:n1"}},
      // Renames onto an identifier that another cluster keeps are dropped,
      // also when the keeping is the result of an earlier drop.
      {"collision with a kept id",
       {"c:n1", "c:n2"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n2", kB1}},
       {{"a1", "c:n2", kB1}},
       {"c:n1", "c:n2"}},
      {"collisions resolved in a chain",
       {"c:n1", "c:n2", "c:n3"},
       {{"a1", "c:n1", kB1}, {"a2", "c:n2", kB1}, {"a3", "c:n3", kB1}},
       {{"a1", "c:n2", kB1}, {"a2", "c:n3", kB1}},
       {"c:n1", "c:n2", "c:n3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Cluster> clusters;
    for (const std::string& id : c.clusters) clusters.push_back(Cl(id, {}));
    std::vector<FaceRecord> faces, previous;
    for (const Placed& p : c.current) faces.push_back(At(p, static_cast<int>(faces.size())));
    // Numbering from 100 keeps these ids apart from the current ones, so a match by face id cannot
    // stand in for a match by box.
    for (const Placed& p : c.previous)
      previous.push_back(At(p, 100 + static_cast<int>(previous.size())));
    PreserveClusterIDs(clusters, faces, previous);
    std::vector<std::string> got;
    std::map<std::string, std::string> renamed;
    for (size_t i = 0; i < clusters.size(); ++i) {
      got.push_back(clusters[i].id);
      renamed[c.clusters[i]] = clusters[i].id;
    }
    EXPECT_EQ(got, c.want);
    for (size_t i = 0; i < faces.size(); ++i) {
      // Faces must follow their cluster's rename, or they would point at an identifier that is
      // gone or, after a swap, at the wrong cluster.
      EXPECT_EQ(faces[i].cluster_id, renamed[c.current[i].cluster]);
    }
  }
}

TEST(BoxOverlapTest, Cases) {
  EXPECT_FLOAT_EQ(internal::BoxOverlap(At({"a", "", kB1}, 0), At({"a", "", kB1}, 1)), 1.0f);
  EXPECT_EQ(internal::BoxOverlap(At({"a", "", kB1}, 0), At({"a", "", kB2}, 1)), 0.0f);
  // Boxes without area have a union of 0; the answer must be 0 and not the NaN of 0 / 0.
  EXPECT_EQ(internal::BoxOverlap(At({"a", "", {0, 0, 0, 0}}, 0), At({"a", "", {0, 0, 0, 0}}, 1)),
            0.0f);
  EXPECT_GE(internal::BoxOverlap(At({"a", "", kB1}, 0), At({"a", "", kB1Shifted}, 1)), 0.6f);
}

// Random embeddings of widely different magnitudes: a dot product summed in
// any other order than element by element rounds differently on some.
TEST(KernelTest, BlockedDotsHaveThePlainLoopsBits) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  auto random_vec = [&] {
    std::vector<float> v(128);
    for (float& x : v) x = std::ldexp(unit(rng), exponent(rng));
    return v;
  };
  // Products 2^60, 1 and -2^60 at three places: summed in element order
  // the 1 is lost or kept depending on where it stands, and any other
  // order changes the answer.
  std::uniform_int_distribution<int> place(0, 127);
  // Doubles near 2^60 are 256 apart, so 2^60 + 1 is 2^60 again. In the order 2^60, 1, -2^60 the
  // sum is 0; with the 1 last it is 1. If two places coincide the vector stays zero, which is
  // still a valid case.
  auto cancelling = [&](bool as_row) {
    std::vector<float> v(128, 0.0f);
    const int i = place(rng), j = place(rng), l = place(rng);
    if (i == j || j == l || i == l) return v;
    v[i] = std::ldexp(1.0f, 30);
    v[j] = 1;
    v[l] = as_row ? -std::ldexp(1.0f, 30) : std::ldexp(1.0f, 30);
    return v;
  };
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 37; ++i) rows.push_back(random_vec());
  rows[5] = {1, 2, 3};  // another length: similarity 0
  std::vector<std::vector<float>> es;
  for (int t = 0; t < 30; ++t) es.push_back(random_vec());
  for (int t = 0; t < 40; ++t) {
    // Rewinding the generator gives the row and its partner in `es` the same three places. With
    // different places the large products would not meet and nothing would cancel.
    std::mt19937 copy = rng;
    rows.push_back(cancelling(true));
    rng = copy;
    es.push_back(cancelling(false));
  }
  for (size_t t = 0; t < es.size(); ++t) {
    const std::vector<float>& e = es[t];
    // Without `portable` the processor decides which kernel runs, so both forms are asked for to
    // cover the fallback on a machine that has AVX2 and FMA.
    for (bool portable : {false, true}) {
      const std::vector<float> got = internal::BlockedDots(rows, e, portable);
      ASSERT_EQ(got.size(), rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const float want = internal::Dot(rows[r], e);
        ASSERT_EQ(std::memcmp(&got[r], &want, sizeof want), 0) << t << " " << r << " " << portable;
      }
    }
  }
}

TEST(KernelTest, AssignGivesTheSameBitsEitherWay) {
  // 60 people, 25 noisy faces each, a few photos shared between people.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0, 1);
  std::vector<std::vector<float>> people;
  for (int p = 0; p < 60; ++p) {
    std::vector<float> v(128);
    for (float& x : v) x = normal(rng);
    people.push_back(MeanCentroid({v}));
  }
  std::vector<AssignInput> inputs;
  for (int i = 0; i < 1500; ++i) {
    // Successive faces belong to different people, and i / 3 puts three of them in one photo, so
    // the shared-photo rule comes into play. Noise of 0.08 on 128 values adds about 0.82 to the
    // squared length, which leaves two faces of one person a similarity near 1 / 1.82 = 0.55.
    const auto& base = people[i % people.size()];
    std::vector<float> v(128);
    for (size_t k = 0; k < v.size(); ++k) v[k] = base[k] + 0.08f * normal(rng);
    char id[16];
    std::snprintf(id, sizeof id, "f:%05d", i);
    inputs.push_back(
        Input(id, fmt::format("a{}", i / 3), MeanCentroid({v}), static_cast<float>(i % 97) / 97));
  }
  const Clustering blocked = internal::AssignWith(internal::Kernel::kBlocked, {}, {}, inputs);
  const Clustering plain = internal::AssignWith(internal::Kernel::kPlain, {}, {}, inputs);
  ASSERT_EQ(blocked.clusters.size(), plain.clusters.size());
  // Guards against agreement on a trivial result, such as everything falling into one cluster.
  EXPECT_GT(blocked.clusters.size(), 30u);
  for (size_t i = 0; i < plain.clusters.size(); ++i) {
    EXPECT_EQ(blocked.clusters[i].id, plain.clusters[i].id);
    EXPECT_EQ(blocked.clusters[i].face_count, plain.clusters[i].face_count);
    EXPECT_TRUE(SameBits(blocked.clusters[i].centroid, plain.clusters[i].centroid));
  }
  EXPECT_EQ(ClusterOfFace(blocked), ClusterOfFace(plain));
}

}  // namespace
}  // namespace korvalin::face
