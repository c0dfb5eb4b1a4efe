#pragma once

// Video covers and durations: a JPEG cover frame for every video, and its
// duration in milliseconds. The system media bridge comes first; the ffmpeg
// and ffprobe programs, when found on the search path, are the fallback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace korvalin::thumbnails {

inline const base::Error ErrFFmpegMissing =
    base::Error::Fixed("thumbnails: 未找到 ffmpeg（无法抽取视频封面）");

// The cover's revision, also the member's thumbnail revision in the manifest.
inline constexpr std::string_view kVideoCoverVersion = "sdr-v2";
// Cover versions this component made before; their files may be removed.
inline constexpr std::string_view kPriorVideoCacheVersions[] = {"sdr-v1"};

// file id + "-sdr-v2.jpg".
std::string VideoFilename(std::string_view file_id);
// Whether `name` is the current cover name of `file_id`.
bool IsCurrentVideoThumb(std::string_view name, std::string_view file_id);
// Whether `name` is any cover name this component ever made for `file_id`:
// "<id>.jpg", the current name, or a prior version's name.
bool IsManagedVideoThumb(std::string_view name, std::string_view file_id);

// Runs a program with arguments; the error carries its output.
using RunFunc = std::function<base::Result<void>(const std::string& program,
                                                 const std::vector<std::string>& args)>;
// Runs a program and returns its standard output.
using OutputFunc = std::function<base::Result<std::string>(const std::string& program,
                                                           const std::vector<std::string>& args)>;
// Finds a program on the search path.
using LookPathFunc = std::function<base::Result<std::string>(const std::string& name)>;

// Deadlines of each child program run.
inline constexpr std::chrono::seconds kFFmpegTimeout{120};
inline constexpr std::chrono::seconds kFFprobeTimeout{30};

// VideoExtractor makes cover frames. A value type the scan configures; it
// holds no mutable state, so one value may be used from several threads.
struct VideoExtractor {
  std::string binary = {};  // the ffmpeg program; empty means "ffmpeg"
  // Replaces the program runner; when set, the system bridge is not tried.
  RunFunc run = {};
  LookPathFunc look_path = {};  // replaces the search-path lookup
  double seek_seconds = 0;      // where to take the frame; 0 = the start
  // Replaces the colour-transfer probe (path -> transfer, when known).
  std::function<std::optional<std::string>(const std::string& path)> color_transfer = {};
  // Cancels child programs (they are killed with their process group).
  base::CancelToken cancel = {};

  // Writes the cover JPEG of `source` at `destination`, its longer edge
  // `max_edge`. The destination changes only by the final rename.
  base::Result<void> Extract(const std::string& source, const std::string& destination,
                             int max_edge) const;

  // True when no runner replacement is set (the bridge can make covers),
  // otherwise whether the ffmpeg program is found.
  bool Available() const;
};

// VideoProber reads durations. A value type like VideoExtractor.
struct VideoProber {
  std::string binary = {};  // the ffprobe program; empty means "ffprobe"
  LookPathFunc look_path = {};
  OutputFunc output = {};  // replaces running the program for its standard output
  // Replaces the system duration reader.
  std::function<std::optional<int64_t>(const std::string& path)> native = {};
  base::CancelToken cancel = {};

  // The duration in milliseconds, or nullopt when it cannot be read.
  std::optional<int64_t> DurationMillis(const std::string& path) const;

  // Always true: the system bridge can read durations.
  bool Available() const { return true; }
};

namespace internal {

// The pieces of the two value types above, exposed for tests.
std::string VideoScaleFilter(int max_edge);
std::string VideoCoverFilter(int max_edge);
std::vector<std::string> CoverFilters(bool hdr, int max_edge);
bool IsHDRTransfer(std::string_view transfer);
std::optional<std::string> ParseFFprobeColorTransfer(std::string_view output);
std::optional<int64_t> ParseFFprobeDurationMillis(std::string_view output);
std::string TmpPathKeepingExtension(const std::string& path);
std::string TruncateOutput(std::string_view output);
// The arguments ffmpeg gets for one attempt with `filter`.
std::vector<std::string> FFmpegArgs(const std::string& source, const std::string& temp,
                                    double seek_seconds, const std::string& filter);
std::vector<std::string> FFprobeArgs(const std::string& path);
// The input options every child run gets before its source: only local
// files, only the QuickTime/MP4 demuxer.
std::vector<std::string> InputRestrictions();
// "file:" and the absolute form of `path`.
std::string FileURL(const std::string& path);

}  // namespace internal

}  // namespace korvalin::thumbnails
