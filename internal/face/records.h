#pragma once

// Faces and person clusters as the face engine produces them and the catalog
// stores them. Plain values with no engine dependency, so the catalog store
// and the people endpoint use them without linking the engine.

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::face {

// One detected face and the person cluster it belongs to (empty before
// clustering). The box and the quality are single-precision, as the models
// give them; the box is relative to the image.
struct FaceRecord {
  std::string face_id;
  std::string asset_key;
  std::string cluster_id;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  float quality = 0;
  std::vector<float> embedding;
  std::string model;  // the model version that found the face
};

// One person: a group of faces around a unit-length centroid.
struct Cluster {
  std::string id;
  std::vector<float> centroid;
  int64_t face_count = 0;
  std::string cover_face_id;  // the face shown for the person
  std::string model;
};

}  // namespace korvalin::face
