// The face phase over a catalog of stills with the tiny test models and the
// real ONNX Runtime: analysis (every picture) and publication, in images per
// second, with one and with four workers. Run by hand, never by ctest.
//
//   faces_bench                    2,000 stills (KORVALIN_BENCH_FACE_PHOTOS)

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/log.h"
#include "internal/face/face_testing.h"
#include "internal/pipeline/faces.h"
#include "internal/pipeline/run_test_support.h"

namespace korvalin::pipeline {
namespace {

namespace fx = thumbnails::fixtures;
namespace ff = face::fixtures;

int Photos() {
  const char* value = std::getenv("KORVALIN_BENCH_FACE_PHOTOS");
  return value ? std::atoi(value) : 2000;
}

// One scan of `Photos()` scene-sized stills (each a different grey), kept
// as a pristine catalog that every run copies.
struct Library {
  fixtures::Tree tree;
  ff::DetectorSpec detector = ff::SceneDetector();
  korvalin::fixtures::ScopedTempDir models{"faces_bench_models"};
  std::string pristine;
  std::string complaint;

  Library() {
    const ff::EmbedderSpec embedder;
    complaint = ff::WriteModels(models.Path(), &detector, &embedder);
    for (int i = 0; i < Photos(); ++i) {
      const uint8_t g = static_cast<uint8_t>(i % 200 + 30);
      fx::WriteJPEG(tree.Path("d" + std::to_string(i / 500) + "/p" + std::to_string(i) + ".jpg"),
                    ff::SolidImage(ff::kSceneWidth, ff::kSceneHeight, g, g, g));
    }
    Config config = tree.Anonymous();
    config.skip_faces = true;
    if (auto scanned = Run(config); !scanned) complaint = scanned.error().Message();
    pristine = tree.StatePath() + ".pristine";
    std::filesystem::copy_file(tree.StatePath(), pristine);
  }
};

Library& Shared() {
  static Library* library = new Library();
  return *library;
}

void BM_FacePhase(benchmark::State& state) {
  Library& lib = Shared();
  if (!lib.complaint.empty()) return state.SkipWithError(lib.complaint.c_str());
  ::setenv("ORT_SHARED_LIBRARY", ff::ORTLibrary().c_str(), 1);
  Config config = lib.tree.Anonymous();
  config.face = std::make_shared<face::YuNetSFaceEngine>(lib.models.Path());
  config.workers = static_cast<int>(state.range(0));
  int64_t analysed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(lib.tree.StatePath() + "-wal");
    std::filesystem::remove(lib.tree.StatePath() + "-shm");
    std::filesystem::copy_file(lib.pristine, lib.tree.StatePath(),
                               std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto n = AnalyzeFaces({}, config);
    if (!n) return state.SkipWithError(n.error().Message().c_str());
    if (auto published = PublishFaceClusters(config); !published) {
      return state.SkipWithError(published.error().Message().c_str());
    }
    analysed += *n;
  }
  state.SetItemsProcessed(analysed);
  state.counters["images_per_s"] =
      benchmark::Counter(static_cast<double>(analysed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FacePhase)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::pipeline

BENCHMARK_MAIN();
