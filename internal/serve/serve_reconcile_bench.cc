// Light reconciliation of an unchanged library of 200,000 files (a status
// read of every file, no hashing), against find listing the size, time and
// path of every file of the same tree. Both run with the tree in the page
// cache; the target is at most twice find's time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/catalog_fixture.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kToken = "bench-service-token-0123456789";
// 166,666 assets, one in five a live photo with a second file: 200,000 files.
constexpr int kAssets = 166666;
constexpr std::string_view kDoneLine = "serve: 轻量对账完成 ";
// Every line of the run starts so; those that end it say how.
constexpr std::string_view kRunLine = "serve: 轻量对账";

// The catalog and its files on disk, with a server over them; made once per
// process and removed at exit.
class Library {
 public:
  static Library& Get() {
    static Library instance;
    return instance;
  }
  const std::string& error() const { return error_; }
  const std::string& tree() const { return tree_; }
  ServerImpl* server() { return server_.get(); }
  size_t files() const { return files_; }

 private:
  Library() {
    std::string dir = (std::filesystem::temp_directory_path() / "reconcile-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    tree_ = dir_ + "/library";
    const std::string store_path = dir_ + "/data/state.db";
    std::filesystem::create_directories(dir_ + "/data");
    if (auto copied = bench::CopySyntheticCatalog(KORVALIN_BENCH_CACHE_DIR, store_path, kAssets);
        !copied) {
      error_ = copied.error().Message();
      return;
    }
    {
      auto store = state::Store::Open(store_path);
      if (!store) {
        error_ = store.error().Message();
        return;
      }
      if (auto set =
              (*store)->SetRoots({{"Backup", tree_ + "/Backup"}, {"Photos", tree_ + "/Photos"}});
          !set) {
        error_ = set.error().Message();
        return;
      }
      (void)(*store)->Close();  // nothing was left to write
    }
    Options options;
    options.store_path = store_path;
    options.thumbnail_dir = dir_ + "/data/thumbnails";
    options.device_id = "bench";
    options.token = std::string(kToken);
    options.allowed_roots = {tree_};
    auto server = ServerImpl::Create(std::move(options));
    if (!server) {
      error_ = server.error().Message();
      return;
    }
    server_ = std::move(*server);
    // An empty file for every member: an unchanged library.
    auto catalog = server_->SnapshotWithin(std::chrono::nanoseconds::zero());
    for (const SnapshotMember& member : (*catalog)->members) {
      const std::filesystem::path file = std::filesystem::path(tree_) / member.original;
      std::error_code ignored;
      std::filesystem::create_directories(file.parent_path(), ignored);
      if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
      ++files_;
    }
  }
  ~Library() {
    if (server_) (void)server_->Close();  // a scratch library, removed below
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string tree_;
  std::string error_;
  std::unique_ptr<ServerImpl> server_;
  size_t files_ = 0;
};

Library* Get(benchmark::State& state) {
  Library& library = Library::Get();
  if (!library.error().empty()) {
    state.SkipWithError(library.error().c_str());
    return nullptr;
  }
  return &library;
}

double find_seconds = 0;  // BM_Find's mean, for the ratio

void BM_Find(benchmark::State& state) {
  Library* library = Get(state);
  if (library == nullptr) return;
  base::ProcessOptions find;
  find.argv = {"sh", "-c", "find \"$1\" -type f -printf '%s %T@ %p\\n' >/dev/null", "sh",
               library->tree()};
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto ran = base::RunProcess(find);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!ran || !ran->Ok()) state.SkipWithError("find failed");
  }
  find_seconds = total / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(library->files());
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One verify run through POST /v1/scan, from the request to its result line.
void BM_LightReconciliation(benchmark::State& state) {
  Library* library = Get(state);
  if (library == nullptr) return;
  std::mutex mu;
  std::condition_variable cv;
  std::string result;
  base::LogCapture capture([&](std::string_view line) {
    // The run's end (done, not started, stopped or failed), not its waits.
    if (!line.starts_with(kRunLine) || line.find("等待空闲") != std::string_view::npos ||
        line.find("恢复") != std::string_view::npos) {
      return;
    }
    std::lock_guard lock(mu);
    result = line;
    cv.notify_all();
  });
  httpx::Handler handler = library->server()->ApiHandler();
  double total = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      result.clear();
    }
    const auto started = std::chrono::steady_clock::now();
    httpx::Request r = httpx::Request::Make("POST", "/v1/scan?mode=verify");
    r.Headers().Set("Authorization", "Bearer " + std::string(kToken));
    if (httpx::Record(handler, r).status != 202) {
      state.SkipWithError("not started");
      return;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !result.empty(); });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result.starts_with(kDoneLine) || result.find(" missing=0 ") == std::string::npos) {
      state.SkipWithError(result.c_str());
      return;
    }
    lock.unlock();
    // The run's task leaves the slot just after its line.
    while (library->server()->ScanActive()) std::this_thread::yield();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(library->files());
  if (find_seconds > 0) state.counters["x_find"] = mean / find_seconds;
  state.SetLabel(result.substr(kDoneLine.size()));
}
BENCHMARK(BM_LightReconciliation)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace korvalin::serve

BENCHMARK_MAIN();
