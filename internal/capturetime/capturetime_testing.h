#pragma once

// Files and time zones for the capture-time tests: real files with chosen
// modification times, videos made by ffmpeg, and TZ set for one scope.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "testing/temp_dir.h"

namespace korvalin::capturetime::fixtures {

// A fresh directory under the test's temporary directory, removed at the end.
class TempDir : public korvalin::fixtures::ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("capturetime") {}

  // Writes `bytes` at `rel` (parents created) and returns the absolute path.
  std::string Write(std::string_view rel, std::string_view bytes) const {
    const std::filesystem::path path = std::filesystem::path(Path()) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
};

// Sets the file's access and modification times (whole seconds + nanos).
inline bool SetModTime(const std::string& path, int64_t unix_seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{static_cast<time_t>(unix_seconds), nanoseconds},
                                    {static_cast<time_t>(unix_seconds), nanoseconds}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// An environment variable set for one scope; the previous value (or its
// absence) comes back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// TZ for one scope, with libc told on the way in and out.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// Runs ffmpeg to make a small video at `path` lasting `seconds`, with the
// container creation time `creation_time` (RFC 3339) unless empty. Returns
// "" on success, else what went wrong.
inline std::string MakeVideo(const std::string& path, std::string_view creation_time,
                             double seconds = 1.0) {
  base::ProcessOptions options;
  options.argv = {
      "ffmpeg", "-v",    "error", "-y",
      "-f",     "lavfi", "-i",    "color=c=gray:s=32x32:r=10:d=" + std::to_string(seconds),
      "-c:v",   "mpeg4"};
  if (!creation_time.empty()) {
    options.argv.push_back("-metadata");
    options.argv.push_back("creation_time=" + std::string(creation_time));
  }
  // The extension would pick the muxer, but these tests also name videos
  // oddly; say it outright.
  const bool mov = path.size() >= 4 && (path.ends_with(".mov") || path.ends_with(".MOV"));
  options.argv.push_back("-f");
  options.argv.push_back(mov ? "mov" : "mp4");
  options.argv.push_back(path);
  auto result = base::RunProcess(options);
  if (!result) return result.error().Message();
  if (!result->Ok()) return result->error->Message() + ": " + result->err;
  return "";
}

}  // namespace korvalin::capturetime::fixtures
