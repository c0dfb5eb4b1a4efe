#pragma once

// Labels an asset as a camera memory, a screen capture, a utility shot or a
// video, and marks screen recordings. The labels are stored with the asset
// and sent to phones, so their texts must not change.
//
// Pure functions over constant tables: safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalin::contentkind {

inline constexpr std::string_view kMemoryPhoto = "memoryPhoto";  // camera or unknown origin
inline constexpr std::string_view kScreenCapture = "screenCapture";
inline constexpr std::string_view kUtilityShot = "utilityShot";  // made by this system
inline constexpr std::string_view kVideo = "video";

// What the rules look at: the asset's primary member and its camera facts.
struct Subject {
  std::string_view path = {};  // catalog-relative, root name first, '/'-separated
  bool is_video = false;
  int64_t width = 0;  // of the primary member; 0 when unknown
  int64_t height = 0;
  std::string_view make = {};
  std::string_view model = {};
  std::string_view software = {};
};

struct Classification {
  std::string_view kind = kMemoryPhoto;  // one of the constants above
  bool screen_recording = false;         // only ever true for videos
};

// Applies the rules in order: video (with the screen-recording words in the
// path), our own software tag, a screenshot-like path, a phone screen size
// without camera make and model, else a memory.
Classification Classify(const Subject& subject);

}  // namespace korvalin::contentkind
