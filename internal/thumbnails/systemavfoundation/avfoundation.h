#pragma once

// The system media bridge: first frames, durations and creation dates of
// videos. Opens only the named local file, in the containers the library
// holds (QuickTime and MP4), and never follows references out of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/thumbnails/systembridge/bitmap.h"

namespace korvalin::systemavfoundation {

// The demuxers the bridge (and the ffmpeg fallback) may use: QuickTime/MP4.
inline constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";

// A decoded frame: 8-bit RGBA, alpha premultiplied, rows packed, origin at
// the top left, upright.
using Image = systembridge::Bitmap;

// A frame at or near `seconds` (0 = the start; when nothing can be had
// there, the start is tried). Safe to call from several threads at once.
base::Result<Image> ExtractFirstFrame(const std::string& path, double seconds);

// Whole seconds since 1970 of the movie's creation date, when it has one.
std::optional<int64_t> CaptureDate(const std::string& path);

// The duration in milliseconds, when it can be read and is above 0.
std::optional<int64_t> DurationMillis(const std::string& path);

}  // namespace korvalin::systemavfoundation
