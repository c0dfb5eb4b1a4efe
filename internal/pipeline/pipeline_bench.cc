// Scan speed and memory over generated trees; run by hand, never by ctest.
//
//   pipeline_bench --benchmark_filter=FirstScan      12-MP JPEGs and short videos
//   pipeline_bench --benchmark_filter=Rescan         unchanged rescan of many tiny files
//   pipeline_bench --benchmark_filter=PeakRss        peak RSS of a large first scan
//
// Sizes come from the environment: KORVALIN_BENCH_PHOTOS (default 500),
// KORVALIN_BENCH_VIDEOS (20), KORVALIN_BENCH_FILES (200000).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/log.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/processor.h"
#include "internal/pipeline/run_test_support.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::pipeline {
namespace {

namespace fx = thumbnails::fixtures;
using fixtures::Tree;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Writes `count` tiny PNGs spread over directories of 500.
void TinyTree(const Tree& tree, int count) {
  const thumbnails::Image image = fx::PhotoLikeImage(4, 3);
  fx::WritePNG(tree.Path("seed.png"), image);
  const std::string seed = tree.Path("seed.png");
  for (int i = 0; i < count; ++i) {
    const std::string rel = "d" + std::to_string(i / 500) + "/p" + std::to_string(i) + ".png";
    std::filesystem::copy_file(seed, tree.Path(rel));
    tree.SetMtime(rel, 1600000000 + i);  // distinct fingerprints
  }
  std::filesystem::remove(seed);
}

// The first scan of 12-megapixel JPEGs and short videos. Besides the scan
// rate it times, on the same tree, hashing alone and thumbnail making alone
// (decode + encode + the digest read along), as a coarse split.
void BM_FirstScan(benchmark::State& state) {
  const int photos = EnvInt("KORVALIN_BENCH_PHOTOS", 500);
  const int videos = EnvInt("KORVALIN_BENCH_VIDEOS", 20);
  base::LogCapture quiet([](std::string_view) {});
  Tree tree;
  thumbnails::Image image = fx::PhotoLikeImage(4000, 3000);
  fx::WriteJPEG(tree.Path("seed.jpg"), image);
  const std::string seed = tree.Path("seed.jpg");
  for (int i = 0; i < photos; ++i) {
    std::filesystem::copy_file(seed, tree.Path("p/" + std::to_string(i) + ".jpg"));
    tree.SetMtime("p/" + std::to_string(i) + ".jpg", 1600000000 + i);
  }
  std::filesystem::remove(seed);
  for (int i = 0; i < videos; ++i) tree.Video("v/" + std::to_string(i) + ".mov", 3);
  const int files = photos + videos;

  for (auto _ : state) {
    std::filesystem::remove_all(tree.Data());
    const auto start = std::chrono::steady_clock::now();
    auto got = Run(tree.Anonymous());
    const double scan = Seconds(std::chrono::steady_clock::now() - start);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    state.counters["files_per_s"] = files / scan;
    state.counters["scan_s"] = scan;
  }

  const auto hash_start = std::chrono::steady_clock::now();
  for (int i = 0; i < photos; ++i) {
    benchmark::DoNotOptimize(FileContentSHA256(tree.Path("p/" + std::to_string(i) + ".jpg")));
  }
  state.counters["hash_only_s"] = Seconds(std::chrono::steady_clock::now() - hash_start);
  const auto thumb_start = std::chrono::steady_clock::now();
  for (int i = 0; i < photos; ++i) {
    benchmark::DoNotOptimize(thumbnails::EncodeWithResult(
        tree.Path("p/" + std::to_string(i) + ".jpg"), tree.Base() + "/t.jpg", 384));
  }
  state.counters["thumbs_1_thread_s"] = Seconds(std::chrono::steady_clock::now() - thumb_start);
}
BENCHMARK(BM_FirstScan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// An unchanged rescan: stats and no-op catalog writes only.
void BM_UnchangedRescan(benchmark::State& state) {
  const int files = EnvInt("KORVALIN_BENCH_FILES", 200000);
  base::LogCapture quiet([](std::string_view) {});
  Tree tree;
  TinyTree(tree, files);
  const auto first_start = std::chrono::steady_clock::now();
  auto first = Run(tree.Anonymous());
  state.counters["first_scan_s"] = Seconds(std::chrono::steady_clock::now() - first_start);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = Run(tree.Anonymous());
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    state.counters["assets_per_s"] = got ? got->assets.size() / seconds : 0;
    state.counters["rescan_s"] = seconds;
  }
}
BENCHMARK(BM_UnchangedRescan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Peak resident size of a first scan without thumbnails, measured in a child
// process so the benchmark's own memory does not count.
void BM_PeakRss(benchmark::State& state) {
  const int files = EnvInt("KORVALIN_BENCH_FILES", 200000);
  base::LogCapture quiet([](std::string_view) {});
  Tree tree;
  TinyTree(tree, files);
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      Config config = tree.Anonymous();
      config.no_thumbs = true;
      _exit(Run(config) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("scan failed");
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_rss_mib"] = usage.ru_maxrss / 1024.0;
  }
}
BENCHMARK(BM_PeakRss)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::pipeline

BENCHMARK_MAIN();
