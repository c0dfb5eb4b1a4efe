#pragma once

// Grouping faces into person clusters, and keeping cluster identifiers
// stable from one publication to the next. Pure computation over lists in
// memory: nothing here reads or writes the catalog.
//
// Every similarity is the dot product of two embeddings, accumulated in
// double precision element by element and rounded to single precision; it
// is 0 when the two differ in length or are empty. The accumulation order is
// part of the result: identifiers and merges must not change between builds.

#include <string>
#include <vector>

#include "internal/face/records.h"

namespace korvalin::face {

// One detection to cluster.
struct AssignInput {
  std::string face_id;
  std::string asset_key;
  std::vector<float> embedding;
  float quality = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

// Clusters together with the faces that point at them.
struct Clustering {
  std::vector<Cluster> clusters;
  std::vector<FaceRecord> faces;
};

// The model version of every cluster and face made or rebuilt here.
inline constexpr const char* kClusterModel = "yunet_sface_v1";

// Adds `inputs` to the given faces, each joining its most similar cluster
// or founding a new one, then recomputes the clusters and merges those of
// one person. The arguments are left as they were.
Clustering Assign(const std::vector<Cluster>& clusters, const std::vector<FaceRecord>& faces,
                  const std::vector<AssignInput>& inputs);

// Joins clusters that belong to the same person: similar centroids, no
// shared photo, and member faces that agree pairwise.
Clustering MergeSamePerson(const std::vector<Cluster>& clusters,
                           const std::vector<FaceRecord>& faces);

// Renames new clusters to the identifiers of the clusters they continue,
// matching faces to `previous` faces of the same asset by box overlap; a
// cluster that split or merged keeps its new identifier. Renames in place.
// A rename that would give a cluster the identifier that another cluster
// keeps is dropped, so identifiers stay unique.
void PreserveClusterIDs(std::vector<Cluster>& clusters, std::vector<FaceRecord>& faces,
                        const std::vector<FaceRecord>& previous);

// The normalised mean of the embeddings that have the first one's length.
std::vector<float> MeanCentroid(const std::vector<std::vector<float>>& embeddings);

}  // namespace korvalin::face
