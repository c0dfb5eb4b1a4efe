/*
 * Groups 128-value face embeddings into clusters, using the dot product as similarity. New faces
 * join the most similar cluster or found their own; then centroids, counts and covers are
 * recomputed and clusters that are alike enough are merged. A table of vectors in blocks supplies
 * similarities in batches, while a plain loop works one pair at a time with the same order of
 * additions. PreserveClusterIDs works separately on finished clusters and carries identifiers over
 * from an earlier set of faces. Member lists borrow pointers to embeddings, so the vectors behind
 * them must not move while a list is in use.
 */
#include "internal/face/cluster.h"

#include <immintrin.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/face/cluster_internal.h"

namespace korvalin::face {
namespace internal {
namespace {

constexpr size_t kDim = 128;
// 32 lanes are eight AVX registers of four doubles, matching the eight sums in DotBlocksAVX2;
// changing this value means rewriting that kernel.
constexpr size_t kLanes = 32;
constexpr size_t kBlockFloats = kDim * kLanes;

// Dot products of each of `ne` embeddings (128 values) with 32 vectors per
// block, stored element by element ([k][lane]) as doubles; out[j * stride +
// row] for embedding j. Each lane sums its own products in element order,
// so every result has the bits of the plain loop: a product of two floats
// is exact in double precision, so only the order of the additions could
// change the rounding, and a fused multiply-add rounds exactly as the
// separate product and sum do. Eight independent sums per block keep the
// units busy, and every block serves all embeddings while it is in cache.
__attribute__((target("avx2,fma"))) void DotBlocksAVX2(const float* const* es, size_t ne,
                                                       const double* blocks, size_t first_block,
                                                       size_t end_block, float* out,
                                                       size_t stride) {
  for (size_t b = first_block; b < end_block; ++b) {
    const double* p = blocks + b * kBlockFloats;
    for (size_t j = 0; j < ne; ++j) {
      const float* e = es[j];
      __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
              a7 = a0;
      for (size_t k = 0; k < kDim; ++k) {
        const __m256d ev = _mm256_set1_pd(static_cast<double>(e[k]));
        const double* row = p + k * kLanes;
        a0 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row), a0);
        a1 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 4), a1);
        a2 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 8), a2);
        a3 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 12), a3);
        a4 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 16), a4);
        a5 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 20), a5);
        a6 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 24), a6);
        a7 = _mm256_fmadd_pd(ev, _mm256_loadu_pd(row + 28), a7);
      }
      // The offset uses the absolute block number, so starting at a later block leaves the output
      // of earlier rows untouched instead of shifting the rest forward.
      float* o = out + j * stride + b * kLanes;
      // Narrowing to float happens once, after all 128 additions, as in the portable loop and in
      // Dot; rounding earlier could change the result.
      _mm_storeu_ps(o, _mm256_cvtpd_ps(a0));
      _mm_storeu_ps(o + 4, _mm256_cvtpd_ps(a1));
      _mm_storeu_ps(o + 8, _mm256_cvtpd_ps(a2));
      _mm_storeu_ps(o + 12, _mm256_cvtpd_ps(a3));
      _mm_storeu_ps(o + 16, _mm256_cvtpd_ps(a4));
      _mm_storeu_ps(o + 20, _mm256_cvtpd_ps(a5));
      _mm_storeu_ps(o + 24, _mm256_cvtpd_ps(a6));
      _mm_storeu_ps(o + 28, _mm256_cvtpd_ps(a7));
    }
  }
}

// The same sums, lane by lane, for processors without AVX2 and FMA.
void DotBlocksPortable(const float* const* es, size_t ne, const double* blocks, size_t first_block,
                       size_t end_block, float* out, size_t stride) {
  for (size_t b = first_block; b < end_block; ++b) {
    const double* p = blocks + b * kBlockFloats;
    for (size_t j = 0; j < ne; ++j) {
      double acc[kLanes] = {};
      for (size_t k = 0; k < kDim; ++k) {
        const double ek = es[j][k];
        for (size_t l = 0; l < kLanes; ++l) acc[l] += ek * p[k * kLanes + l];
      }
      for (size_t l = 0; l < kLanes; ++l) {
        out[j * stride + b * kLanes + l] = static_cast<float>(acc[l]);
      }
    }
  }
}

// Rows of 128-value vectors laid out for the kernels. A row whose vector is
// not of 128 values is stored as zeros: its similarity with anything is 0,
// as the plain dot product of vectors of different lengths is.
class VectorTable {
 public:
  void Add(const std::vector<float>& v) {
    // A full last block triggers a new one filled with zeros, so lanes not yet used, or skipped
    // for a wrong size, yield 0. Row 32, for example, opens block 1 at lane 0.
    if (rows_ % kLanes == 0) data_.resize(data_.size() + kBlockFloats, 0.0);
    if (v.size() == kDim) {
      // The pointer is taken after the resize above, which may have moved the storage.
      double* block = data_.data() + (rows_ / kLanes) * kBlockFloats;
      const size_t lane = rows_ % kLanes;
      for (size_t k = 0; k < kDim; ++k) block[k * kLanes + lane] = v[k];
    }
    // A vector of the wrong size still takes up a row, which keeps row numbers equal to the
    // caller's own indices.
    ++rows_;
  }
  size_t Rows() const { return rows_; }
  // Rows() rounded up to whole blocks: the stride of Dots' output.
  size_t Stride() const { return (rows_ + kLanes - 1) / kLanes * kLanes; }

  // out[j * Stride() + r] = the similarity of es[j] (128 values each) and
  // row r, for every row r from `from` on (and a few before it in the same
  // block).
  void Dots(const std::vector<const float*>& es, size_t from, std::vector<float>& out,
            bool portable = false) const {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const size_t stride = Stride();
    // Resizing does not clear a reused buffer, so entries for rows in blocks before `from` may
    // hold values of an earlier call and must not be read. With from = 65 the kernels start at
    // block 2, which is row 64.
    out.resize(es.size() * stride);
    if (avx2 && !portable) {
      DotBlocksAVX2(es.data(), es.size(), data_.data(), from / kLanes, stride / kLanes, out.data(),
                    stride);
    } else {
      DotBlocksPortable(es.data(), es.size(), data_.data(), from / kLanes, stride / kLanes,
                        out.data(), stride);
    }
  }

 private:
  std::vector<double> data_;  // widened once, not at every product
  size_t rows_ = 0;
};

// Embeddings compared against the table together, so each block of rows is
// read once per batch rather than once per embedding.
constexpr size_t kBatch = 64;

using Members = std::vector<const std::vector<float>*>;

// Averages the embeddings and scales the mean to unit length. The first embedding sets the
// dimension, and others of a different size are left out of the sum; they still count in the
// divisor, but the final scaling cancels that factor apart from rounding. For (1, 0) and (0, 1)
// the mean is (0.5, 0.5), the squares add up to 0.5, and scaling by about 1.414 gives (0.707,
// 0.707).
std::vector<float> MeanOf(const Members& embeddings) {
  if (embeddings.empty() || embeddings.front()->empty()) return {};
  const size_t d = embeddings.front()->size();
  std::vector<float> sum(d, 0.0f);
  for (const std::vector<float>* e : embeddings) {
    if (e->size() != d) continue;
    for (size_t i = 0; i < d; ++i) sum[i] += (*e)[i];
  }
  const float inv = static_cast<float>(1.0 / static_cast<double>(embeddings.size()));
  double squares = 0;
  for (float& v : sum) {
    v *= inv;
    const float sq = v * v;
    squares += static_cast<double>(sq);
  }
  // A zero mean has no direction, and scaling it would divide by zero, so the zeros are returned
  // as they are.
  if (squares == 0) return sum;
  const float scale = static_cast<float>(1.0 / std::sqrt(squares));
  for (float& v : sum) v *= scale;
  return sum;
}

// An empty model name counts as the current model, so clusters without a recorded model remain
// open to new faces.
bool ModelMatches(const std::string& model) { return model.empty() || model == kClusterModel; }

// The clusters rebuilt from their faces: count, cover (highest quality, the
// earlier on a tie) and the mean of the 128-value embeddings. Every cluster
// identifier that a face uses gets a cluster; the others disappear.
Clustering RebuildClusters(const std::map<std::string, const Cluster*>& by_id,
                           std::vector<FaceRecord> faces) {
  // Holds pointers into `faces`, which therefore stays unchanged until the results have been read
  // and it is moved into the output.
  struct Acc {
    int64_t count = 0;
    Members members;
    const FaceRecord* best = nullptr;
  };
  // The ordered map makes the output clusters come out sorted by identifier.
  std::map<std::string, Acc> acc;
  for (const FaceRecord& f : faces) {
    // Faces without a cluster stay in the returned faces but add to no count and create no
    // cluster.
    if (f.cluster_id.empty()) continue;
    Acc& a = acc[f.cluster_id];
    ++a.count;
    if (f.embedding.size() == kDim) a.members.push_back(&f.embedding);
    if (a.best == nullptr || f.quality > a.best->quality) a.best = &f;
  }
  Clustering out;
  out.clusters.reserve(acc.size());
  for (auto& [id, a] : acc) {
    Cluster c;
    if (auto it = by_id.find(id); it != by_id.end()) {
      // Copying the old cluster first keeps the fields that are not recomputed below, and also its
      // centroid when none of its faces has a 128-value embedding.
      c = *it->second;
    } else {
      c.id = id;
    }
    c.model = kClusterModel;
    c.face_count = a.count;
    if (!a.members.empty()) c.centroid = MeanOf(a.members);
    c.cover_face_id = a.best->face_id;
    out.clusters.push_back(std::move(c));
  }
  out.faces = std::move(faces);
  return out;
}

// Disjoint sets over the indices 0 to n - 1. An index that is its own parent is the root that
// names its set.
struct UnionFind {
  std::vector<size_t> parent;
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  size_t Find(size_t x) {
    while (parent[x] != x) {
      // Pointing x at its grandparent while walking up shortens the path for later lookups without
      // changing which root is found.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
};

// Walks both lists in step, advancing the side with the smaller value, so both must be sorted
// ascending. For {1, 4} and {2, 4} it passes 1, then 2, and stops at the shared 4.
bool ShareAsset(const std::vector<int>& a, const std::vector<int>& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

// Vectors of different sizes, or empty ones, give 0 rather than an error. The sum runs in double
// and in element order to agree with the block kernels; reordering it could make the two kernels
// decide differently at a threshold.
float Dot(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return static_cast<float>(s);
}

std::vector<float> BlockedDots(const std::vector<std::vector<float>>& rows,
                               const std::vector<float>& e, bool portable) {
  VectorTable table;
  for (const std::vector<float>& r : rows) table.Add(r);
  std::vector<float> out;
  // The kernels read 128 values through a bare pointer, so an embedding of any other size has to
  // be answered here, with zeros.
  if (e.size() != kDim) return std::vector<float>(rows.size(), 0.0f);
  table.Dots({e.data()}, 0, out, portable);
  // Drops the padding lanes of the last block: 33 rows produce 64 values, of which the first 33
  // are kept.
  out.resize(rows.size());
  return out;
}

// Derives the identifier from a SHA-256 digest of the face identifier and up to 16 leading
// embedding values, so the same input yields the same identifier in every run. The first eight
// digest bytes become 16 hex digits after "c:", 18 characters in total.
std::string NewClusterID(std::string_view face_id, const std::vector<float>& embedding) {
  std::string input(face_id);
  const size_t n = std::min<size_t>(16, embedding.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &embedding[i], sizeof bits);
    // Shifting out the low byte first fixes the byte order, so the digest does not depend on the
    // byte order of the processor.
    for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<char>(bits >> shift));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "c:";
  for (int i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  return id;
}

// Compares each member with the whole other side: `best` is the highest similarity of any pair,
// while worst_a and worst_b are the lowest of the members' own best matches. If a has two members
// with similarities 0.9 and 0.6 to the single member of b, best is 0.9, worst_a is 0.6 and worst_b
// is 0.9.
MemberPair MemberWisePair(const Members& a, const Members& b) {
  MemberPair r;
  if (a.empty() || b.empty()) return r;
  std::vector<float> best_of_b(b.size(), -1.0f);
  // 2 lies above any similarity of unit vectors and marks that no minimum has been recorded yet.
  float worst_a = 2;
  for (const std::vector<float>* x : a) {
    float best_of_x = -1;
    for (size_t j = 0; j < b.size(); ++j) {
      const float d = Dot(*x, *b[j]);
      if (d > r.best) r.best = d;
      if (d > best_of_x) best_of_x = d;
      if (d > best_of_b[j]) best_of_b[j] = d;
    }
    if (best_of_x >= 0 && best_of_x < worst_a) worst_a = best_of_x;
  }
  float worst_b = 2;
  for (float v : best_of_b) {
    if (v >= 0 && v < worst_b) worst_b = v;
  }
  if (r.best < 0) return r;
  r.ok = true;
  // A minimum above 1 is either the starting 2 or a similarity that rounding pushed just past 1;
  // both are replaced by the best pair.
  r.worst_a = worst_a > 1 ? r.best : worst_a;
  r.worst_b = worst_b > 1 ? r.best : worst_b;
  return r;
}

// Intersection area divided by union area. Two 2 by 2 boxes, one shifted right by 1, intersect in
// 1 * 2 = 2 and cover 4 + 4 - 2 = 6, which gives about 0.33.
float BoxOverlap(const FaceRecord& a, const FaceRecord& b) {
  const float ar = a.x + a.w, ab = a.y + a.h;
  const float br = b.x + b.w, bb = b.y + b.h;
  float iw = std::min(ar, br) - std::max(a.x, b.x);
  float ih = std::min(ab, bb) - std::max(a.y, b.y);
  // Boxes that are apart on both axes would otherwise multiply two negative extents into a
  // positive area.
  if (iw < 0) iw = 0;
  if (ih < 0) ih = 0;
  const float inter = iw * ih;
  const float area_a = a.w * a.h;
  const float area_b = b.w * b.h;
  const float uni = area_a + area_b - inter;
  // Written as a negation so that a NaN union also returns 0, as do two boxes without area.
  if (!(uni > 0)) return 0;
  return inter / uni;
}

// Handles inputs in order, so a cluster founded by one input can take in later ones, and a
// different input order can give different clusters. Centroids stay fixed during that loop; they
// are recomputed from all members afterwards, and the result then goes through merging.
Clustering AssignWith(Kernel kernel, const std::vector<Cluster>& given_clusters,
                      const std::vector<FaceRecord>& given_faces,
                      const std::vector<AssignInput>& inputs) {
  std::vector<Cluster> clusters = given_clusters;
  std::vector<FaceRecord> faces = given_faces;
  faces.reserve(faces.size() + inputs.size());

  // The pointers lead into given_faces and inputs, which stay put, and not into the local `faces`,
  // which grows below.
  std::unordered_map<std::string, Members> members;
  for (const FaceRecord& f : given_faces) {
    if (!f.embedding.empty() && !f.cluster_id.empty()) {
      members[f.cluster_id].push_back(&f.embedding);
    }
  }

  // Similarities come from the table (blocked) or the plain loop; only
  // clusters of this model are compared.
  VectorTable table;
  // Runs parallel to `clusters` and the table rows. Ineligible clusters get a row too, so that
  // index i means the same cluster in all three.
  std::vector<char> eligible;
  for (const Cluster& c : clusters) {
    table.Add(c.centroid);
    eligible.push_back(ModelMatches(c.model) ? 1 : 0);
  }
  std::vector<size_t> usable;  // only 128-value embeddings make faces
  for (size_t n = 0; n < inputs.size(); ++n) {
    if (inputs[n].embedding.size() == kDim) usable.push_back(n);
  }
  std::vector<float> sims;
  std::vector<const float*> batch;
  size_t batch_start = 0, batch_rows = 0, stride = 0;

  for (size_t t = 0; t < usable.size(); ++t) {
    const AssignInput& in = inputs[usable[t]];
    // True at t = 0, when the batch is still empty, and again once the batch is used up. With 100
    // usable inputs, batches start at 0 and at 64, the second holding 36.
    if (kernel == Kernel::kBlocked && t == batch_start + batch.size()) {
      // Centroids never change during this loop, so a batch's similarities
      // with the clusters that exist at its start can be computed at once;
      // clusters founded inside the batch are compared one by one.
      batch.clear();
      batch_start = t;
      for (size_t u = t; u < usable.size() && batch.size() < kBatch; ++u) {
        batch.push_back(inputs[usable[u]].embedding.data());
      }
      batch_rows = table.Rows();
      // Kept in a variable because founding a cluster adds a table row and can raise Stride(),
      // while `sims` still has the layout it was computed with.
      stride = table.Stride();
      table.Dots(batch, 0, sims);
    }
    const float* row_sims =
        kernel == Kernel::kBlocked ? sims.data() + (t - batch_start) * stride : nullptr;
    float best = -1;
    // An index equal to the number of clusters means that no eligible cluster was found.
    size_t best_index = clusters.size();
    for (size_t i = 0; i < clusters.size(); ++i) {
      if (!eligible[i]) continue;
      const float s = row_sims != nullptr && i < batch_rows
                          ? row_sims[i]
                          : Dot(clusters[i].centroid, in.embedding);
      // The strict comparison lets the earlier cluster win a tie.
      if (s > best) {
        best = s;
        best_index = i;
      }
    }
    std::string cluster_id;
    // The index is tested before it is used to read the identifier. A best match with an empty
    // identifier cannot be joined, because its faces would count as having no cluster, so a new
    // one is founded instead.
    if (best < kSamePersonThreshold || best_index == clusters.size() ||
        clusters[best_index].id.empty()) {
      Cluster c;
      c.id = NewClusterID(in.face_id, in.embedding);
      c.centroid = in.embedding;
      c.cover_face_id = in.face_id;
      c.face_count = 0;
      c.model = kClusterModel;
      cluster_id = c.id;
      // The table, `eligible` and `clusters` must grow together, or later inputs would be matched
      // against the wrong cluster.
      table.Add(c.centroid);
      eligible.push_back(1);
      clusters.push_back(std::move(c));
    } else {
      cluster_id = clusters[best_index].id;
    }
    FaceRecord f;
    f.face_id = in.face_id;
    f.asset_key = in.asset_key;
    f.cluster_id = cluster_id;
    f.x = in.x;
    f.y = in.y;
    f.w = in.w;
    f.h = in.h;
    f.quality = in.quality;
    f.embedding = in.embedding;
    f.model = kClusterModel;
    faces.push_back(std::move(f));
    members[cluster_id].push_back(&in.embedding);
  }

  std::map<std::string, Cluster*> by_id;
  // Pointers into `clusters` are valid from here on because it no longer grows. If an identifier
  // occurs twice, the later cluster replaces the earlier.
  for (Cluster& c : clusters) by_id[c.id] = &c;
  struct Tally {
    int64_t count = 0;
    const FaceRecord* cover = nullptr;
  };
  std::unordered_map<std::string, Tally> tally;
  for (const FaceRecord& f : faces) {
    Tally& t = tally[f.cluster_id];
    ++t.count;
    // Given faces come before new ones, so at equal quality the cover stays with the face that was
    // there first.
    if (t.cover == nullptr || f.quality > t.cover->quality) t.cover = &f;
  }
  std::vector<Cluster> rebuilt;
  rebuilt.reserve(by_id.size());
  for (auto& [id, c] : by_id) {
    auto t = tally.find(id);
    // A cluster without faces is dropped.
    if (t == tally.end()) continue;
    Cluster out = *c;
    out.face_count = t->second.count;
    // A cluster whose faces carry no embeddings has no members to average and keeps its stored
    // centroid.
    if (auto m = members.find(id); m != members.end() && !m->second.empty()) {
      out.centroid = MeanOf(m->second);
    }
    out.cover_face_id = t->second.cover->face_id;
    out.model = kClusterModel;
    rebuilt.push_back(std::move(out));
  }
  return MergeSamePersonWith(kernel, rebuilt, faces);
}

// Finds pairs of clusters that pass all tests, joins them into groups and moves the faces of each
// group to one identifier. Acceptance is transitive: if A matches B and B matches C, all three
// become one cluster.
Clustering MergeSamePersonWith(Kernel kernel, const std::vector<Cluster>& clusters,
                               const std::vector<FaceRecord>& faces) {
  // With nothing to merge, the input is returned as it is, without recomputing counts, covers or
  // centroids.
  if (clusters.size() < 2 || faces.empty()) return {clusters, faces};

  std::unordered_map<std::string, Members> members;
  std::unordered_map<std::string, std::vector<int>> assets;
  std::unordered_map<std::string, int> asset_index;
  for (const FaceRecord& f : faces) {
    if (f.cluster_id.empty() || f.embedding.size() != kDim) continue;
    members[f.cluster_id].push_back(&f.embedding);
    std::vector<int>& set = assets[f.cluster_id];
    if (!f.asset_key.empty()) {
      // Numbers asset keys in order of first appearance; a key seen before keeps its number, since
      // emplace does not overwrite. Comparing integers later is cheaper than comparing strings.
      auto [it, added] = asset_index.emplace(f.asset_key, static_cast<int>(asset_index.size()));
      set.push_back(it->second);
    }
  }
  // ShareAsset depends on this ascending order.
  for (auto& [id, set] : assets) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }

  std::map<std::string, const Cluster*> by_id;
  for (const Cluster& c : clusters) by_id[c.id] = &c;
  // ids, kept_members, kept_assets and refs share one index, in ascending order of identifier.
  // Clusters without a 128-value member are left out and cannot merge.
  std::vector<std::string> ids;
  std::vector<const Members*> kept_members;
  std::vector<const std::vector<int>*> kept_assets;
  std::vector<std::vector<float>> refs;
  static const std::vector<int> kNoAssets;
  for (auto& [id, c] : by_id) {
    auto m = members.find(id);
    if (m == members.end() || m->second.empty()) continue;
    ids.push_back(id);
    kept_members.push_back(&m->second);
    auto a = assets.find(id);
    kept_assets.push_back(a == assets.end() ? &kNoAssets : &a->second);
    // Falls back to the mean of the members, all of which have 128 values, so each reference is
    // long enough for the kernels to read.
    refs.push_back(c->centroid.size() == kDim ? c->centroid : MeanOf(m->second));
  }

  const size_t n = ids.size();
  UnionFind groups(n);
  VectorTable table;
  if (kernel == Kernel::kBlocked) {
    for (const std::vector<float>& r : refs) table.Add(r);
  }
  std::vector<float> sims;
  std::vector<const float*> batch;
  size_t batch_start = 0, stride = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kernel == Kernel::kBlocked && i % kBatch == 0) {
      batch.clear();
      batch_start = i;
      for (size_t u = i; u < n && batch.size() < kBatch; ++u) batch.push_back(refs[u].data());
      stride = table.Stride();
      // Pairs are visited with j > i, so blocks that end before the batch's first partner row need
      // no computing.
      table.Dots(batch, i + 1, sims);
    }
    for (size_t j = i + 1; j < n; ++j) {
      const float s =
          kernel == Kernel::kBlocked ? sims[(i - batch_start) * stride + j] : Dot(refs[i], refs[j]);
      // The tests run from cheap to costly: one stored similarity, then a walk over the assets,
      // then the comparison of all member pairs. They read the clusters as given, not the groups
      // formed so far, so the resulting groups do not depend on the order of the pairs.
      if (s < kSamePersonThreshold) continue;
      if (ShareAsset(*kept_assets[i], *kept_assets[j])) continue;
      const MemberPair p = MemberWisePair(*kept_members[i], *kept_members[j]);
      if (!p.ok || p.best < kBestPairThreshold || p.worst_a < kSamePersonThreshold ||
          p.worst_b < kSamePersonThreshold) {
        continue;
      }
      const size_t ri = groups.Find(i);
      const size_t rj = groups.Find(j);
      // Which root ends up on top does not matter, because the surviving identifier is chosen
      // separately below.
      if (ri != rj) groups.parent[ri] = rj;
    }
  }

  // Representative of each group: most member embeddings, then the
  // smallest identifier (ids are sorted, so the first such member).
  std::vector<size_t> rep(n, SIZE_MAX);
  for (size_t i = 0; i < n; ++i) {
    const size_t root = groups.Find(i);
    // The strict comparison keeps the smaller identifier on a tie: with a, b and c holding 2, 5
    // and 5 members, b is chosen.
    if (rep[root] == SIZE_MAX || kept_members[i]->size() > kept_members[rep[root]]->size()) {
      rep[root] = i;
    }
  }
  // The values point into `ids`, which must not change while the mapping is in use.
  std::unordered_map<std::string, const std::string*> mapping;
  for (size_t i = 0; i < n; ++i) mapping[ids[i]] = &ids[rep[groups.Find(i)]];

  std::vector<FaceRecord> out_faces = faces;
  for (FaceRecord& f : out_faces) {
    // Faces of clusters that took no part in the comparison have no entry here and keep their
    // identifier.
    if (auto it = mapping.find(f.cluster_id); it != mapping.end()) f.cluster_id = *it->second;
  }
  // The surviving cluster starts from its old record, while its centroid is averaged anew over the
  // members of the whole group.
  return RebuildClusters(by_id, std::move(out_faces));
}

}  // namespace internal

// Merging is part of this call, so MergeSamePerson need not follow it.
Clustering Assign(const std::vector<Cluster>& clusters, const std::vector<FaceRecord>& faces,
                  const std::vector<AssignInput>& inputs) {
  return internal::AssignWith(internal::Kernel::kBlocked, clusters, faces, inputs);
}

Clustering MergeSamePerson(const std::vector<Cluster>& clusters,
                           const std::vector<FaceRecord>& faces) {
  return internal::MergeSamePersonWith(internal::Kernel::kBlocked, clusters, faces);
}

// Builds a list of borrowed pointers for MeanOf, so no embedding is copied; an empty list gives an
// empty vector.
std::vector<float> MeanCentroid(const std::vector<std::vector<float>>& embeddings) {
  internal::Members members;
  members.reserve(embeddings.size());
  for (const std::vector<float>& e : embeddings) members.push_back(&e);
  return internal::MeanOf(members);
}

// Renames new clusters in place to the identifiers they had in `previous`, matching faces by asset
// and box overlap rather than by embedding. A rename needs a one-to-one relation between old and
// new: if an old cluster was split in two or two were joined, the new identifiers stay.
void PreserveClusterIDs(std::vector<Cluster>& clusters, std::vector<FaceRecord>& faces,
                        const std::vector<FaceRecord>& previous) {
  std::unordered_map<std::string, std::vector<const FaceRecord*>> by_asset;
  for (const FaceRecord& p : previous) by_asset[p.asset_key].push_back(&p);

  std::set<std::string> ambiguous;
  std::map<std::string, std::set<std::string>> olds_of;  // new cluster -> old ids
  std::map<std::string, std::set<std::string>> news_of;  // old id -> new clusters
  for (const FaceRecord& f : faces) {
    auto it = by_asset.find(f.asset_key);
    // An asset without earlier faces says nothing about continuity, so its faces neither support
    // nor block a rename.
    if (it == by_asset.end()) continue;
    const FaceRecord* match = nullptr;
    int matches = 0;
    for (const FaceRecord* p : it->second) {
      if (internal::BoxOverlap(f, *p) >= internal::kContinuityOverlap) {
        ++matches;
        match = p;
      }
    }
    // No match, or several, within a known asset leaves the origin of the face open, and that
    // rules out a rename for its whole cluster.
    if (matches != 1) {
      ambiguous.insert(f.cluster_id);
      continue;
    }
    olds_of[f.cluster_id].insert(match->cluster_id);
    news_of[match->cluster_id].insert(f.cluster_id);
  }

  std::map<std::string, std::string> rename;
  for (const auto& [now, olds] : olds_of) {
    if (ambiguous.contains(now) || olds.size() != 1) continue;
    const std::string& old = *olds.begin();
    if (old.empty()) continue;
    const std::set<std::string>& news = news_of[old];
    if (news.size() == 1 && *news.begin() == now) rename[now] = old;
  }

  // A rename onto the identifier of a cluster that keeps its own would
  // publish two clusters under one identifier; such a rename is dropped,
  // which may in turn make its cluster keep an identifier that another
  // rename aimed at, so repeat until nothing collides.
  for (bool changed = true; changed;) {
    changed = false;
    // Rebuilt on each pass, because dropping a rename adds an identifier to this set. If X to A is
    // dropped since A is kept, X keeps its own name, and a rename of Y to X must go in the next
    // pass. Each repeat has removed at least one entry, so the loop ends.
    std::set<std::string> kept;
    for (const Cluster& c : clusters) {
      auto it = rename.find(c.id);
      if (it == rename.end() || it->second == c.id) kept.insert(c.id);
    }
    for (auto it = rename.begin(); it != rename.end();) {
      if (it->second != it->first && kept.contains(it->second)) {
        it = rename.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }

  // Each identifier is looked up once, by its value before renaming, so two clusters can swap
  // identifiers without one rename feeding into the other.
  for (Cluster& c : clusters) {
    if (auto it = rename.find(c.id); it != rename.end()) c.id = it->second;
  }
  // Faces must go through the same mapping as the clusters, or they would refer to identifiers
  // that no longer exist.
  for (FaceRecord& f : faces) {
    if (auto it = rename.find(f.cluster_id); it != rename.end()) f.cluster_id = it->second;
  }
}

}  // namespace korvalin::face
