#pragma once

// Photos libraries written by tests with plain file writes, the way anyone
// may write one; for the tests of the library, the tool and the import.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/thumbnails/thumbnails_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::photolibrary::fixtures {

using JSON = nlohmann::json;

// The built korvalind-photoskit: beside the daemon in the build tree that
// korvalin_test names in KORVALIN_BUILD_DIR.
inline std::string PhotosToolPath() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/cmd/korvalind/korvalind-photoskit";
}

using korvalin::fixtures::Entries;

// A library directory (created when missing).
class LibraryDir {
 public:
  explicit LibraryDir(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
  }

  const std::string& Path() const { return path_; }
  std::string File(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // The raw read-write status 0-4, or any text.
  void Authorize(std::string_view status) const {
    thumbnails::fixtures::WriteAll(File("authorization"), status);
  }

  // Appends one line to assets.jsonl.
  void AddLine(std::string_view line) const {
    std::ofstream out(File("assets.jsonl"), std::ios::binary | std::ios::app);
    out << line << "\n";
  }
  void Add(const JSON& asset) const { AddLine(asset.dump()); }

  // A photo-like JPEG of width x height at `rel` inside the library; returns
  // `rel`. `seed` makes different pictures of the same size.
  std::string Photo(std::string_view rel, int width, int height, int seed = 0) const {
    thumbnails::Image image = thumbnails::fixtures::PhotoLikeImage(width, height);
    image.rgba[0] = static_cast<uint8_t>(seed);
    image.rgba[4] = static_cast<uint8_t>(seed >> 8);
    const std::string path = File(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    thumbnails::fixtures::WriteJPEG(path, image);
    return std::string(rel);
  }

  // The objects of a .jsonl file of the library; none when it is missing.
  std::vector<JSON> Lines(std::string_view name) const {
    std::ifstream in(File(name));
    std::vector<JSON> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(JSON::parse(line));
    }
    return lines;
  }

 private:
  std::string path_;
};

// An image asset whose one photo resource is `file`.
inline JSON ImageAsset(std::string_view id, std::string_view file, double created, int width = 64,
                       int height = 48) {
  return JSON{
      {"localIdentifier", id},   {"mediaType", "image"},
      {"pixelWidth", width},     {"pixelHeight", height},
      {"creationDate", created}, {"modificationDate", created},
      {"isFavorite", false},     {"resources", JSON::array({{{"type", 1}, {"file", file}}})}};
}

}  // namespace korvalin::photolibrary::fixtures
