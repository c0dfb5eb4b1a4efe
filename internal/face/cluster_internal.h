#pragma once

// The steps of the clustering, shared with its tests and its benchmark.

#include <string>
#include <string_view>
#include <vector>

#include "internal/face/cluster.h"

namespace korvalin::face::internal {

inline constexpr float kSamePersonThreshold = 0.363f;
inline constexpr float kBestPairThreshold = 0.5f;
inline constexpr float kContinuityOverlap = 0.6f;

// The dot product, summed in double precision in element order and rounded
// to single precision; 0 when the lengths differ or are empty.
float Dot(const std::vector<float>& a, const std::vector<float>& b);

// "c:" and the first 8 bytes of SHA-256 over the face id and the bit
// patterns (little-endian) of the first 16 embedding values.
std::string NewClusterID(std::string_view face_id, const std::vector<float>& embedding);

struct MemberPair {
  bool ok = false;
  float best = -1;
  float worst_a = 2;
  float worst_b = 2;
};
MemberPair MemberWisePair(const std::vector<const std::vector<float>*>& a,
                          const std::vector<const std::vector<float>*>& b);

// Dot of `e` with every row through the blocked kernel (rows of other
// lengths than 128 give 0); `portable` forces the kernel that processors
// without AVX2 and FMA use.
std::vector<float> BlockedDots(const std::vector<std::vector<float>>& rows,
                               const std::vector<float>& e, bool portable = false);

// Intersection over union of two boxes, in single precision.
float BoxOverlap(const FaceRecord& a, const FaceRecord& b);

// Which similarity loops to use: the blocked kernel (several clusters per
// pass, each summed in the same order) or one plain loop per pair. Both give
// the same bits; the plain form is the reference for tests and benchmarks.
enum class Kernel { kBlocked, kPlain };

Clustering AssignWith(Kernel kernel, const std::vector<Cluster>& clusters,
                      const std::vector<FaceRecord>& faces, const std::vector<AssignInput>& inputs);
Clustering MergeSamePersonWith(Kernel kernel, const std::vector<Cluster>& clusters,
                               const std::vector<FaceRecord>& faces);

}  // namespace korvalin::face::internal
