#pragma once

// Media files the tests make with ffmpeg: the command lines, for each test
// tree to run with its own tool runner.

#include <optional>
#include <string>
#include <vector>

namespace korvalin::fixtures {

// A test-pattern video of `seconds` at `size` ("WxH", 10 frames a second,
// MPEG-4) in an MP4 or QuickTime (`mov`) container; with `creation_time`
// (RFC 3339) in the container when given.
inline std::vector<std::string> FfmpegVideoArgs(const std::string& path, const std::string& seconds,
                                                const std::string& size, const std::string& format,
                                                const std::optional<std::string>& creation_time) {
  std::vector<std::string> argv = {
      "ffmpeg", "-v",    "error", "-y",
      "-f",     "lavfi", "-i",    "testsrc=duration=" + seconds + ":size=" + size + ":rate=10",
      "-c:v",   "mpeg4"};
  if (creation_time) {
    argv.push_back("-metadata");
    argv.push_back("creation_time=" + *creation_time);
  }
  argv.insert(argv.end(), {"-f", format, path});
  return argv;
}

// An MP4 holding one second of sound and no picture.
inline std::vector<std::string> FfmpegAudioOnlyArgs(const std::string& path) {
  return {"ffmpeg",          "-v",   "error", "-y", "-f",  "lavfi", "-i",
          "sine=duration=1", "-c:a", "aac",   "-f", "mp4", path};
}

}  // namespace korvalin::fixtures
