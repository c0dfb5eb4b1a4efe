// Per-file metadata reads on generated files, warm cache: 1,000 JPEGs and
// 100 movie and HEIC files. When exiv2 is installed, one batch run of
// `exiv2 -pt` over the same JPEGs gives a per-file figure to compare.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/exif/exif.h"
#include "internal/exif/exif_testing.h"

namespace korvalin::exif {
namespace {

namespace f = fixtures;

struct Corpus {
  std::string dir;
  std::vector<std::string> jpegs, movies, heics;
};

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A camera-like JPEG: JFIF, EXIF with a 12 kB thumbnail's worth of padding
// in its data area, quantisation tables and 200 kB of scan data.
std::string CameraJPEG(int i) {
  f::TiffWriter w(i % 2 == 0);
  f::CameraTags tags = f::SampleTags(w);
  tags.ifd0.push_back({50000, 7, 12000, std::string(12000, '\x11')});
  std::string jpeg = f::JPEG(w.Build(tags.ifd0, tags.exif, tags.gps));
  jpeg.insert(jpeg.size() - 2, std::string(200000, '\x5a'));
  return jpeg;
}

// An MP4 as ffmpeg lays it out: 2 MB of media data before the movie box.
std::string Mp4(int i) {
  std::string movie = f::Movie(i % 2 ? "isom" : "qt  ");
  size_t mdat = movie.find("mdat") - 4;
  movie.replace(mdat, 40, f::Box("mdat", std::string(2 << 20, '\0')));
  return movie;
}

const Corpus& Files() {
  // Never destroyed: the exit handler below still needs its directory.
  static const Corpus* corpus = [] {
    auto* c_ptr = new Corpus;
    Corpus& c = *c_ptr;
    c.dir = std::filesystem::temp_directory_path().string() + "/exif_bench_" +
            std::to_string(::getpid());
    std::filesystem::create_directories(c.dir);
    const std::string heic = f::Heif(f::SampleTiff(false)) + std::string(300000, '\x33');
    for (int i = 0; i < 1000; ++i) {
      c.jpegs.push_back(c.dir + "/IMG_" + std::to_string(i) + ".jpg");
      Write(c.jpegs.back(), CameraJPEG(i));
    }
    for (int i = 0; i < 50; ++i) {
      c.movies.push_back(c.dir + "/MOV_" + std::to_string(i) + ".mp4");
      Write(c.movies.back(), Mp4(i));
      c.heics.push_back(c.dir + "/IMG_" + std::to_string(i) + ".heic");
      Write(c.heics.back(), heic);
    }
    std::atexit([] { std::filesystem::remove_all(Files().dir); });
    return c_ptr;
  }();
  return *corpus;
}

// Time per iteration is the time per file.
void ReadEach(benchmark::State& state, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) benchmark::DoNotOptimize(ReadFile(p));  // warm the cache
  size_t i = 0;
  for (auto _ : state) {
    Metadata m = ReadFile(paths[i]);
    benchmark::DoNotOptimize(m);
    if (++i == paths.size()) i = 0;
  }
}

void BM_ReadJPEG(benchmark::State& state) { ReadEach(state, Files().jpegs); }
BENCHMARK(BM_ReadJPEG);

void BM_ReadMp4(benchmark::State& state) { ReadEach(state, Files().movies); }
BENCHMARK(BM_ReadMp4);

void BM_ReadHEIC(benchmark::State& state) { ReadEach(state, Files().heics); }
BENCHMARK(BM_ReadHEIC);

// The parse alone, from a buffer already in memory (the thumbnail path).
void BM_ReadJPEGInMemory(benchmark::State& state) {
  const std::string jpeg = CameraJPEG(0);
  for (auto _ : state) benchmark::DoNotOptimize(Read(jpeg));
}
BENCHMARK(BM_ReadJPEGInMemory);

// One `exiv2 -pt` run over all 1,000 JPEGs (process start included once):
// wall time per file.
void BM_Exiv2JPEGBatch(benchmark::State& state) {
  if (!base::LookPath("exiv2")) {
    state.SkipWithError("exiv2 not installed");
    return;
  }
  const Corpus& c = Files();
  base::ProcessOptions options;
  options.argv = {"exiv2", "-q", "-pt"};
  options.argv.insert(options.argv.end(), c.jpegs.begin(), c.jpegs.end());
  options.max_output = 64 << 20;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = base::RunProcess(options);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    if (!result || !result->Ok()) {
      state.SkipWithError("exiv2 failed");
      return;
    }
    state.SetIterationTime(seconds.count());
    state.counters["us_per_file"] = seconds.count() * 1e6 / static_cast<double>(c.jpegs.size());
  }
}
BENCHMARK(BM_Exiv2JPEGBatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvalin::exif

BENCHMARK_MAIN();
