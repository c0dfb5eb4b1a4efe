#pragma once

// Support for black-box tests of the built korvalind: running it with a
// minimal environment, making photo trees with the usual command-line tools
// (ImageMagick, exiftool, heif-enc, ffmpeg), and reading what a scan left
// behind: manifest.json and a read-only view of state.db.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/base/process.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace korvalin::cli::blackbox {

namespace fs = std::filesystem;

inline std::string KorvalindBinary() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/cmd/korvalind/korvalind";
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The environment korvalind runs in: a PATH that finds ffmpeg and ffprobe,
// TZ=UTC, then `extra`. An entry of `extra` that sets TZ replaces the
// default one.
inline std::vector<std::string> MinimalEnv(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const bool sets_tz = std::any_of(extra.begin(), extra.end(),
                                   [](const std::string& e) { return e.starts_with("TZ="); });
  if (!sets_tz) env.push_back("TZ=UTC");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs korvalind with `args` in `dir` and exactly the environment `env`.
inline Outcome RunKorvalindWithEnv(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   const std::string& dir = "") {
  base::ProcessOptions options;
  options.argv = {KorvalindBinary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.dir = dir;
  // A hung scan fails the test instead of the whole suite's time budget.
  options.timeout = std::chrono::minutes(3);
  auto result = base::RunProcess(options);
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  if (!result) return {};
  EXPECT_FALSE(result->timed_out) << "korvalind timed out";
  return {result->exit_code, result->out, result->err};
}

// Runs korvalind with `args` in `dir`, with MinimalEnv(extra_env).
inline Outcome RunKorvalind(const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env = {},
                            const std::string& dir = "") {
  return RunKorvalindWithEnv(args, MinimalEnv(extra_env), dir);
}

// An empty directory of its own under the test temporary directory, removed
// when the test binary exits.
inline fs::path FreshDir(const std::string& name) {
  return korvalin::fixtures::MakeTempDirUntilExit("korvalind_" + name);
}

// Runs a fixture-making program; a failure fails the test with its output.
inline void RunTool(const std::vector<std::string>& argv) {
  base::ProcessOptions options;
  options.argv = argv;
  options.timeout = std::chrono::minutes(1);
  auto result = base::RunProcess(options);
  ASSERT_TRUE(result.has_value()) << argv.front() << ": " << result.error().Message();
  ASSERT_TRUE(result->Ok()) << argv.front() << ": " << result->error->Message() << "\n"
                            << result->err;
}

// `size` bytes that do not compress, the same for the same seed.
inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The text split after each line feed; a last line without one is kept.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A directory of photo roots (photos/...) with a data directory beside it
// (data/), both under a fresh directory that is also the allowed root and is
// removed with the tree: a daemon started on the tree must have ended first.
class PhotoTree {
 public:
  explicit PhotoTree(const std::string& name)
      : dir_("korvalind_" + name),
        base_(dir_.Path()),
        photos_(base_ + "/photos"),
        data_(base_ + "/data") {
    fs::create_directories(photos_);
  }

  const std::string& Base() const { return base_; }
  const std::string& Photos() const { return photos_; }
  const std::string& Data() const { return data_; }
  std::string StatePath() const { return data_ + "/state.db"; }

  // The absolute path of `rel` below photos/, its parents created.
  std::string Path(std::string_view rel) const {
    const std::string path = photos_ + "/" + std::string(rel);
    fs::create_directories(fs::path(path).parent_path());
    return path;
  }

  // An image made by ImageMagick in the format its extension names; `seed`
  // varies the pixels so that files differ in content.
  void Image(std::string_view rel, int seed = 0, int width = 64, int height = 64) const {
    RunTool({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
             "gradient:" + Color(seed) + "-" + Color(seed + 7), Path(rel)});
  }

  // A HEIC still, encoded by heif-enc from an ImageMagick JPEG.
  void HEIC(std::string_view rel, int seed = 0) const {
    const std::string jpeg = base_ + "/heic-source.jpg";
    RunTool({"convert", "-size", "64x64", "gradient:" + Color(seed) + "-" + Color(seed + 7), jpeg});
    RunTool({"heif-enc", "-q", "50", jpeg, "-o", Path(rel)});
    fs::remove(jpeg);
  }

  // Sets metadata tags with exiftool ("-DateTimeOriginal=2023:07:01 12:30:00").
  void Tags(std::string_view rel, const std::vector<std::string>& tags) const {
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), tags.begin(), tags.end());
    argv.push_back(Path(rel));
    RunTool(argv);
  }

  // A 160x120 test-pattern video made by ffmpeg; with `creation_time`
  // (RFC 3339) in its container.
  void Video(std::string_view rel, std::optional<std::string> creation_time = {},
             int seconds = 1) const {
    RunTool(korvalin::fixtures::FfmpegVideoArgs(
        Path(rel), std::to_string(seconds), "160x120",
        rel.ends_with(".mov") || rel.ends_with(".MOV") ? "mov" : "mp4", creation_time));
  }

  // An MP4 holding one second of sound and no picture.
  void AudioOnly(std::string_view rel) const {
    RunTool(korvalin::fixtures::FfmpegAudioOnlyArgs(Path(rel)));
  }

  void Write(std::string_view rel, std::string_view bytes) const {
    std::ofstream out(Path(rel), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << rel;
  }

  std::string Read(std::string_view rel) const { return ReadAll(Path(rel)); }

  void SetMtime(std::string_view rel, int64_t unix_seconds) const {
    const struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(rel).c_str(), times, 0), 0) << rel;
  }

  // The arguments of a scan of `roots` ("<dir>" or "<name>=<dir>") into
  // data/, with the tree's directory allowed and a fixed device id.
  std::vector<std::string> ScanArgs(const std::vector<std::string>& roots) const {
    std::vector<std::string> args = {"scan", "--out",       data_,        "--allow",
                                     base_,  "--device-id", "test-device"};
    for (const std::string& root : roots) {
      args.push_back("--root");
      args.push_back(root);
    }
    return args;
  }

 private:
  static std::string Color(int seed) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", (seed * 53) & 0xff, (seed * 97 + 40) & 0xff,
                  (seed * 31 + 200) & 0xff);
    return text;
  }

  // Unique, so that suites of several builds may run at once.
  korvalin::fixtures::ScopedTempDir dir_;
  std::string base_;
  std::string photos_;
  std::string data_;
};

// manifest.json of the data directory; a null value (and a test failure)
// when it is missing or not JSON.
inline nlohmann::json ReadManifest(const std::string& data_dir) {
  const std::string text = ReadAll(data_dir + "/manifest.json");
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(parsed.is_object()) << "manifest.json: " << text.substr(0, 200);
  return parsed.is_object() ? parsed : nlohmann::json();
}

// The manifest's asset with `key`, or null.
inline const nlohmann::json* FindAsset(const nlohmann::json& manifest, std::string_view key) {
  if (!manifest.contains("assets")) return nullptr;
  for (const nlohmann::json& asset : manifest["assets"]) {
    if (asset.value("key", "") == key) return &asset;
  }
  return nullptr;
}

// A read-only view of a catalog file, for checking what korvalind stored.
class CatalogReader {
 public:
  explicit CatalogReader(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << path << ": " << (db_ ? sqlite3_errmsg(db_) : "no memory");
    if (rc != SQLITE_OK) Close();
  }
  ~CatalogReader() { Close(); }
  CatalogReader(const CatalogReader&) = delete;
  CatalogReader& operator=(const CatalogReader&) = delete;

  // Every row of `sql` with `params` bound in order, each column as text
  // (NULL as "").
  std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                             const std::vector<std::string>& params = {}) const {
    std::vector<std::vector<std::string>> rows;
    if (db_ == nullptr) return rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

  // The first column of the only row of `sql`, or "" without a row.
  std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) const {
    auto rows = Rows(sql, params);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  std::string Meta(const std::string& key) const {
    return Value("SELECT v FROM meta WHERE k = ?1", {key});
  }

 private:
  void Close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  sqlite3* db_ = nullptr;
};

}  // namespace korvalin::cli::blackbox
