// The read path at the size of a large library: one snapshot build with its
// encoded manifest, a scoped manifest, and unchanged answers. Peak memory is
// reported as the process's maximum resident size after a rebuild with the
// old snapshot still alive.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bench/catalog_fixture.h"
#include "internal/base/file.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kToken = "bench-service-token-0123456789";

double MaxResidentMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double CurrentResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// A server over a copy of the synthetic catalog, made once per process. The
// fixture's roots are made allowed roots so members can be resolved lexically.
class LargeServer {
 public:
  static LargeServer& Get() {
    static LargeServer instance;
    return instance;
  }
  Server* server() { return server_.get(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

 private:
  LargeServer() {
    std::string dir = (std::filesystem::temp_directory_path() / "serve-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    auto copied = bench::CopySyntheticCatalog(KORVALIN_BENCH_CACHE_DIR, dir + "/state.db",
                                              bench::kLargeCatalogAssets);
    if (!copied) {
      error_ = copied.error().Message();
      return;
    }
    Options options;
    options.store_path = dir + "/state.db";
    options.thumbnail_dir = dir + "/thumbnails";
    options.device_id = "bench";
    options.token = std::string(kToken);
    options.allowed_roots = {dir};
    auto server = Server::New(std::move(options));
    if (!server) {
      error_ = server.error().Message();
      return;
    }
    server_ = std::move(*server);
  }
  ~LargeServer() {
    server_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string error_;
  std::unique_ptr<Server> server_;
};

Server* Large(benchmark::State& state) {
  LargeServer& large = LargeServer::Get();
  if (!large.error().empty()) {
    state.SkipWithError(large.error().c_str());
    return nullptr;
  }
  return large.server();
}

// One read of the store, the lookups and the encoded manifest: what every
// generation change costs. The previous snapshot stays alive, as it does
// while requests still hold it.
void BM_SnapshotBuild(benchmark::State& state) {
  Server* server = Large(state);
  if (server == nullptr) return;
  auto keep = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  std::shared_ptr<const Catalog> previous = keep ? *keep : nullptr;
  for (auto _ : state) {
    auto store = state::Store::Open(LargeServer::Get().dir() + "/state.db");
    const auto started = std::chrono::steady_clock::now();
    auto record = (*store)->ReadCatalogSnapshot();
    const auto read = std::chrono::steady_clock::now();
    state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read - started).count();
    state.counters["read_rss_MiB"] = CurrentResidentMiB();
    if (!record) {
      state.SkipWithError(record.error().Message().c_str());
      return;
    }
    auto built = BuildCatalog(std::move(*record), "bench");
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      return;
    }
    state.counters["index_encode_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - read).count();
    state.counters["manifest_MiB"] =
        static_cast<double>((*built)->manifest_json.size()) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(built);
  }
  state.counters["max_rss_MiB"] = MaxResidentMiB();
  state.counters["after_rss_MiB"] = CurrentResidentMiB();
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// An unchanged answer: one generation read and no snapshot work.
void BM_UnchangedManifest(benchmark::State& state) {
  Server* server = Large(state);
  if (server == nullptr) return;
  auto catalog = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  const std::string target = fmt::format("/v1/manifest?since={}&scope={}", (*catalog)->generation,
                                         DirectoryScopeIdentity("", server->AllowedRoots(), false));
  httpx::Handler handler = server->ApiHandler();
  for (auto _ : state) {
    httpx::Request r = httpx::Request::Make("GET", target);
    r.Headers().Set("Authorization", "Bearer " + std::string(kToken));
    httpx::RecordedResponse got = httpx::Record(handler, r);
    if (got.status != 200) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnchangedManifest);

// Filtering for a library of one of the two roots, against the whole
// manifest's assembly from the same fragments.
void BM_FilterManifest(benchmark::State& state) {
  Server* server = Large(state);
  if (server == nullptr) return;
  auto catalog = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  const bool scoped = state.range(0) == 1;
  std::vector<std::string> folders;
  for (const auto& [name, dir] : (*catalog)->roots) {
    folders.push_back(dir);
    break;
  }
  for (auto _ : state) {
    auto out = scoped ? server->FilterManifest(**catalog, folders, false)
                      : AssembleManifest(
                            **catalog, [](const ManifestAssetSpan&) { return true; },
                            [](std::string_view) { return true; });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FilterManifest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvalin::serve

BENCHMARK_MAIN();
