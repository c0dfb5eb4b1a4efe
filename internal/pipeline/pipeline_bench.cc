// Scan speed and memory over generated trees; run by hand, never by ctest.
//
//   pipeline_bench --benchmark_filter=FirstScan      12-MP JPEGs and short videos
//   pipeline_bench --benchmark_filter=CatalogScale   first scan and unchanged rescans of
//                                                    many tiny files, against find
//   pipeline_bench --benchmark_filter=PeakRss        peak RSS of a large first scan
//   pipeline_bench --benchmark_filter=StoredCatalog  a rescan's read of the catalog in
//                                                    1 to 6 ranges of rows, of the
//                                                    state.db KORVALIN_BENCH_STATE names
//
// Sizes come from the environment: KORVALIN_BENCH_PHOTOS (default 500),
// KORVALIN_BENCH_VIDEOS (20), KORVALIN_BENCH_FILES (200000),
// KORVALIN_BENCH_ROUNDS (3).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/processor.h"
#include "internal/pipeline/run_test_support.h"
#include "internal/pipeline/tables.h"
#include "internal/state/store.h"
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
    const std::string rel = fmt::format("d{}/p{}.png", i / 500, i);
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

// What one child process cost, read from the kernel before it is reaped.
struct ChildCost {
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  double peak_rss_mib = 0;
  int64_t write_bytes = 0;  // /proc/<pid>/io: bytes it sent toward the disk
  bool ok = false;
};

int64_t IOWriteBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

// Runs `body` (a scan) or, when `argv` is given, that program with its output
// to /dev/null, in a child, so neither the benchmark's own memory nor an
// earlier run's counts.
ChildCost InChild(const std::function<bool()>& body, const std::vector<std::string>& argv = {}) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (!argv.empty()) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    _exit(body() ? 0 : 1);
  }
  ChildCost cost;
  // Waited for without reaping, so its /proc entry still holds its counts.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  cost.wall_s = Seconds(std::chrono::steady_clock::now() - start);
  cost.write_bytes = IOWriteBytes(child);
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  cost.peak_rss_mib = usage.ru_maxrss / 1024.0;
  return cost;
}

// The files below a directory: their bytes, and the space the file system
// gave them (a block at least for each file, as `du` counts).
struct TreeSize {
  int64_t bytes = 0;
  int64_t disk = 0;
};

TreeSize TreeBytes(const std::string& dir) {
  TreeSize total;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
    total.bytes += st.st_size;
    total.disk += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

// A library of many small files: the first scan's writes against what it
// produced and the cores it kept busy, then unchanged rescans alternating
// with `find` over the same tree, each rescan's wall time against find's and
// its peak resident size.
//
//   KORVALIN_BENCH_FILES (200000), KORVALIN_BENCH_ROUNDS (3)
void BM_CatalogScale(benchmark::State& state) {
  const int files = EnvInt("KORVALIN_BENCH_FILES", 200000);
  const int rounds = EnvInt("KORVALIN_BENCH_ROUNDS", 3);
  base::LogCapture quiet([](std::string_view) {});
  Tree tree;
  TinyTree(tree, files);
  const Config config = tree.Anonymous();
  const auto scan = [&config] { return Run(config).has_value(); };
  const std::vector<std::string> find = {"find", tree.Photos(), "-type",
                                         "f",    "-printf",     "%s %T@ %p\\n"};

  for (auto _ : state) {
    std::filesystem::remove_all(tree.Data());
    const ChildCost first = InChild(scan);
    if (!first.ok) {
      state.SkipWithError("first scan failed");
      return;
    }
    const TreeSize produced = TreeBytes(tree.Data());
    state.counters["first_s"] = first.wall_s;
    state.counters["first_cores_busy"] = first.cpu_s / first.wall_s;
    state.counters["first_written_mib"] = first.write_bytes / 1048576.0;
    state.counters["first_output_mib"] = produced.bytes / 1048576.0;
    state.counters["first_written_x_output"] =
        static_cast<double>(first.write_bytes) / produced.bytes;
    state.counters["first_output_disk_mib"] = produced.disk / 1048576.0;
    state.counters["first_written_x_disk"] = static_cast<double>(first.write_bytes) / produced.disk;

    double find_s = 0, rescan_s = 0, peak = 0;
    int64_t rescan_written = 0;
    for (int round = 0; round < rounds; ++round) {
      const ChildCost walk = InChild({}, find);
      const ChildCost rescan = InChild(scan);
      if (!walk.ok || !rescan.ok) {
        state.SkipWithError("find or rescan failed");
        return;
      }
      find_s = round == 0 ? walk.wall_s : std::min(find_s, walk.wall_s);
      rescan_s = round == 0 ? rescan.wall_s : std::min(rescan_s, rescan.wall_s);
      peak = std::max(peak, rescan.peak_rss_mib);
      rescan_written = std::max(rescan_written, rescan.write_bytes);
    }
    state.counters["find_s"] = find_s;
    state.counters["rescan_s"] = rescan_s;
    state.counters["rescan_x_find"] = rescan_s / find_s;
    state.counters["rescan_assets_per_s"] = files / rescan_s;
    state.counters["rescan_peak_rss_mib"] = peak;
    state.counters["rescan_written_mib"] = rescan_written / 1048576.0;
  }
}
BENCHMARK(BM_CatalogScale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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

// A rescan's read of an existing catalog (a scanned tree's state.db, say)
// into its lookups, its tables read in state.range(0) ranges of rows at
// once (1: the assets beside the members, on two connections). Each read in
// a child process of its own, as a rescan does it: in memory never touched
// before.
void BM_StoredCatalogRead(benchmark::State& state) {
  const char* path = std::getenv("KORVALIN_BENCH_STATE");
  if (path == nullptr) {
    state.SkipWithError("KORVALIN_BENCH_STATE names no state.db");
    return;
  }
  for (auto _ : state) {
    int seconds[2];
    if (::pipe(seconds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      auto store = state::Store::Open(path, {.read_once = true});
      const auto start = std::chrono::steady_clock::now();
      if (!store || !StoredCatalog::Read(**store, nullptr, static_cast<size_t>(state.range(0)))) {
        _exit(1);
      }
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      _exit(::write(seconds[1], &took, sizeof(took)) == sizeof(took) ? 0 : 1);
    }
    ::close(seconds[1]);
    double took = 0;
    const bool told = ::read(seconds[0], &took, sizeof(took)) == sizeof(took);
    ::close(seconds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!told || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("read failed");
      return;
    }
    state.SetIterationTime(took);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_mib"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_StoredCatalogRead)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace korvalin::pipeline

BENCHMARK_MAIN();
