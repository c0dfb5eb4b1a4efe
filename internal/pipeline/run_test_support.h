#pragma once

// Trees of photos and videos made at test time, and a scan configuration
// over them, for the pipeline's tests and benchmark.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exif/exif_testing.h"
#include "internal/pipeline/pipeline.h"
#include "internal/thumbnails/thumbnails_testing.h"
#include "testing/media.h"

namespace korvalin::pipeline::fixtures {

namespace fx = thumbnails::fixtures;

// A JPEG of `width` x `height` pixels; with `datetime` ("2023:07:01
// 12:30:00") it carries an EXIF block with that DateTimeOriginal, `offset`
// (when not empty), a camera make and model.
inline std::string JPEGBytes(int width, int height, std::optional<std::string> datetime = {},
                             std::string offset = "", int seed = 0) {
  thumbnails::Image image = fx::PhotoLikeImage(width, height);
  image.rgba[0] = static_cast<uint8_t>(seed);
  image.rgba[1] = static_cast<uint8_t>(seed >> 8);
  fx::TempDir tmp;
  fx::WriteJPEG(tmp.File("x.jpg"), image);
  std::string bytes = fx::ReadAll(tmp.File("x.jpg"));
  if (!datetime) return bytes;
  exif::fixtures::TiffWriter w(false);
  std::vector<exif::fixtures::Entry> sub = {w.Ascii(exif::fixtures::kDateTimeOriginal, *datetime)};
  if (!offset.empty()) sub.push_back(w.Ascii(exif::fixtures::kOffsetTimeOriginal, offset));
  const std::string tiff = w.Build(
      {w.Ascii(exif::fixtures::kMake, "Canon"), w.Ascii(exif::fixtures::kModel, "EOS R5")}, sub);
  const std::string app1 = exif::fixtures::JPEGSegment(0xE1, std::string("Exif\0\0", 6) + tiff);
  return bytes.substr(0, 2) + app1 + bytes.substr(2);
}

// A tree of roots under a temporary directory, a data directory beside it.
class Tree {
 public:
  Tree() : photos_(dir_.File("photos")), data_(dir_.File("data")) {
    std::filesystem::create_directories(photos_);
  }

  const std::string& Photos() const { return photos_; }
  const std::string& Data() const { return data_; }
  std::string StatePath() const { return data_ + "/state.db"; }
  std::string Base() const { return dir_.Path(); }

  // The absolute path of `rel` below the photos directory, parents created.
  std::string Path(std::string_view rel) const {
    const std::string path = photos_ + "/" + std::string(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  }

  void Write(std::string_view rel, std::string_view bytes) const { fx::WriteAll(Path(rel), bytes); }

  void JPEG(std::string_view rel, std::optional<std::string> datetime = {}, std::string offset = "",
            int seed = 0) const {
    Write(rel, JPEGBytes(64, 48, std::move(datetime), std::move(offset), seed));
  }

  void PNG(std::string_view rel, int width = 8, int height = 6) const {
    fx::WritePNG(Path(rel), fx::PhotoLikeImage(width, height));
  }

  // A video made by ffmpeg; with `creation_time` (RFC 3339) in its container.
  std::string Video(std::string_view rel, double seconds,
                    std::optional<std::string> creation_time = {}) const {
    return fx::RunTool(korvalin::fixtures::FfmpegVideoArgs(Path(rel), std::to_string(seconds),
                                                           "64x48", "mov", creation_time));
  }

  std::string AudioOnly(std::string_view rel) const {
    return fx::RunTool(korvalin::fixtures::FfmpegAudioOnlyArgs(Path(rel)));
  }

  // Sets the modification time of `rel` to `unix_seconds`.
  void SetMtime(std::string_view rel, int64_t unix_seconds) const {
    struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ::utimensat(AT_FDCWD, Path(rel).c_str(), times, 0);
  }

  Config Configure(std::map<std::string, std::string> roots) const {
    Config config;
    config.roots = std::move(roots);
    config.allowed_roots = {dir_.Path()};
    config.out_dir = data_;
    config.state_path = StatePath();
    config.device_id = "test-device";
    return config;
  }

  Config Anonymous() const { return Configure({{"", photos_}}); }

 private:
  fx::TempDir dir_;
  std::string photos_;
  std::string data_;
};

}  // namespace korvalin::pipeline::fixtures
