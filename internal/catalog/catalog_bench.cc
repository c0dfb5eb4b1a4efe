// Walk speed over a generated tree of 200,000 files (warm cache). Run by hand:
//   build/internal/catalog/catalog_bench [--benchmark_min_time=2]
// KORVALIN_BENCH_DIR picks where the tree is made (default: $TMPDIR or /tmp);
// KORVALIN_BENCH_TREE walks an existing tree instead (kept afterwards), e.g.
// the catalog-scale benchmark's, to set the walk beside `find` on it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/catalog/catalog.h"

namespace korvalin::catalog {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 400;
constexpr int kFilesPerFolder = 500;  // 200,000 files in all
constexpr int kTotalFiles = kFolders * kFilesPerFolder;

// A photo library's usual mix: mostly JPEG/HEIC, some live-photo videos and
// RAW files, a few sidecars that are not candidates, folders two levels deep.
std::string MakeTree() {
  const char* base = getenv("KORVALIN_BENCH_DIR");
  if (base == nullptr) base = getenv("TMPDIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/catalog-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  static constexpr const char* kExts[] = {".JPG", ".HEIC", ".MOV", ".jpg", ".DNG",
                                          ".png", ".JPG",  ".xmp", ".MP4", ".JPG"};
  char name[64];
  for (int d = 0; d < kFolders; ++d) {
    std::string folder = tmpl + "/" + std::to_string(2000 + d / 20) + "/" + std::to_string(d % 20);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::snprintf(name, sizeof name, "/IMG_%05d%s", i / 2, kExts[i % 10]);
      int fd = open((folder + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
  return tmpl;
}

const char* GivenTree() { return getenv("KORVALIN_BENCH_TREE"); }

const std::string& Tree() {
  static const std::string dir = GivenTree() != nullptr ? std::string(GivenTree()) : MakeTree();
  return dir;
}

// Files in the tree walked: a given tree's are taken to be its candidates.
size_t TreeFiles(size_t candidates) { return GivenTree() != nullptr ? candidates : kTotalFiles; }

void BM_Walk(benchmark::State& state) {
  const std::string& root = Tree();
  size_t candidates = 0;
  for (auto _ : state) {
    auto entries = Walk(root);
    if (!entries) {
      state.SkipWithError(entries.error().Message().c_str());
      return;
    }
    candidates = entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries/s"] = benchmark::Counter(
      static_cast<double>(TreeFiles(candidates)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Roots(benchmark::State& state) {
  const std::string& root = Tree();
  size_t candidates = 0;
  for (auto _ : state) {
    RootsResult result = Roots({{"Library", root}});
    candidates = result.entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries/s"] = benchmark::Counter(
      static_cast<double>(TreeFiles(candidates)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_Roots)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::catalog

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (korvalin::catalog::GivenTree() == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(korvalin::catalog::Tree(), ec);
  }
  return 0;
}
