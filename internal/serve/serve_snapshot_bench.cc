// The read path at the size of a large library: one snapshot build with its
// encoded manifest, a scoped manifest, unchanged answers, the content index
// walked page by page, a content delta and the perceptual index. Peak memory is
// reported as the process's maximum resident size after a rebuild with the
// old snapshot still alive.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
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
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kToken = "bench-service-token-0123456789";
constexpr std::string_view kLibraryToken = "bench-library-token-0123456789";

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

// A copy of the synthetic catalog, made once per process and removed at exit.
class LargeCatalog {
 public:
  static LargeCatalog& Get() {
    static LargeCatalog instance;
    return instance;
  }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/state.db"; }

 private:
  LargeCatalog() {
    std::string dir = (std::filesystem::temp_directory_path() / "serve-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    auto copied =
        bench::CopySyntheticCatalog(KORVALIN_BENCH_CACHE_DIR, path(), bench::kLargeCatalogAssets);
    if (!copied) {
      error_ = copied.error().Message();
      return;
    }
    // The fixture's two roots, as directories of the copy.
    auto store = state::Store::Open(path());
    if (!store) {
      error_ = store.error().Message();
      return;
    }
    if (auto set = (*store)->SetRoots({{"Backup", dir_ + "/Backup"}, {"Photos", dir_ + "/Photos"}});
        !set) {
      error_ = set.error().Message();
    }
  }

 public:
  // Creates an empty file for every member, so that originals resolve.
  void MakeFilesOnDisk(const Catalog& catalog) {
    if (files_made_) return;
    files_made_ = true;
    for (const SnapshotMember& member : catalog.members) {
      std::filesystem::path file = std::filesystem::path(dir_) / member.original;
      std::error_code ignored;
      std::filesystem::create_directories(file.parent_path(), ignored);
      if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
    }
  }

 private:
  bool files_made_ = false;
  ~LargeCatalog() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string error_;
};

// A server over the large catalog, made on first use. The fixture's roots are
// made allowed roots so members can be resolved lexically.
class LargeServer {
 public:
  static LargeServer& Get() {
    static LargeServer instance;
    return instance;
  }
  ServerImpl* server() { return server_.get(); }
  const std::string& error() const { return error_; }

 private:
  LargeServer() {
    LargeCatalog& catalog = LargeCatalog::Get();
    if (!catalog.error().empty()) {
      error_ = catalog.error();
      return;
    }
    Options options;
    options.store_path = catalog.path();
    options.thumbnail_dir = catalog.dir() + "/thumbnails";
    options.device_id = "bench";
    options.token = std::string(kToken);
    options.allowed_roots = {catalog.dir()};
    auto server = ServerImpl::Create(std::move(options));
    if (!server) {
      error_ = server.error().Message();
      return;
    }
    server_ = std::move(*server);
    // A phone of a library over one of the two roots.
    auto access = std::make_shared<fixtures::FakeLibraryAccess>();
    access->AddPairedLibrary("lib", "Photos", {catalog.dir() + "/Photos"},
                             std::string(kLibraryToken));
    server_->SetLibraryAccess(access);
  }

  std::string error_;
  std::unique_ptr<ServerImpl> server_;
};

ServerImpl* Large(benchmark::State& state) {
  LargeServer& large = LargeServer::Get();
  if (!large.error().empty()) {
    state.SkipWithError(large.error().c_str());
    return nullptr;
  }
  return large.server();
}

// One read of the store, the lookups and the encoded manifest: what every
// generation change costs. The previous snapshot stays alive during the
// build, as it does while requests still hold it.
void BM_SnapshotBuild(benchmark::State& state) {
  // Runs first and without the server, so the peak counts this build and the
  // previous snapshot only.
  LargeCatalog& large = LargeCatalog::Get();
  if (!large.error().empty()) {
    state.SkipWithError(large.error().c_str());
    return;
  }
  auto store = state::Store::Open(large.path());
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  std::shared_ptr<const Catalog> previous;
  // The first build of the process, as the daemon's start-up makes it: the
  // catalog file's pages and the heap are new to the process.
  const auto cold_started = std::chrono::steady_clock::now();
  {
    CatalogBuilder builder("bench");
    if (!(*store)->VisitCatalogSnapshot(builder)) {
      state.SkipWithError("first build failed");
      return;
    }
    previous = *builder.Finish();
  }
  state.counters["cold_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_started)
          .count();
  for (auto _ : state) {
    CatalogBuilder builder("bench");
    if (auto read = (*store)->VisitCatalogSnapshot(builder); !read) {
      state.SkipWithError(read.error().Message().c_str());
      return;
    }
    auto built = builder.Finish();
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      return;
    }
    state.counters["manifest_MiB"] =
        static_cast<double>((*built)->manifest_json.size()) / (1024.0 * 1024.0);
    state.counters["built_rss_MiB"] = CurrentResidentMiB();
    // Publishing replaces the previous snapshot, as the server does.
    state.PauseTiming();
    previous = std::move(*built);
    ::malloc_trim(0);
    state.ResumeTiming();
  }
  state.counters["max_rss_MiB"] = MaxResidentMiB();
  state.counters["after_rss_MiB"] = CurrentResidentMiB();
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// An unchanged answer: one generation read and no snapshot work.
void BM_UnchangedManifest(benchmark::State& state) {
  ServerImpl* server = Large(state);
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
  ServerImpl* server = Large(state);
  if (server == nullptr) return;
  auto catalog = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  LargeCatalog::Get().MakeFilesOnDisk(**catalog);
  const bool scoped = state.range(0) == 1;
  // A library of one root: two thirds of the assets.
  const std::vector<std::string> folders = {(*catalog)->roots.at("Photos")};
  for (auto _ : state) {
    auto out = scoped ? FilterManifest(**catalog, folders, false, server->AllowedRoots())
                      : AssembleManifest(
                            **catalog, [](const ManifestAssetSpan&) { return true; },
                            [](std::string_view) { return true; });
    benchmark::DoNotOptimize(out);
    if (out) state.counters["out_MiB"] = static_cast<double>(out->size()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_FilterManifest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// One GET through the whole chain, in memory; the answer's body.
std::string Fetch(benchmark::State& state, const httpx::Handler& handler, const std::string& target,
                  std::string_view token) {
  httpx::Request r = httpx::Request::Make("GET", target);
  r.Headers().Set("Authorization", "Bearer " + std::string(token));
  httpx::RecordedResponse got = httpx::Record(handler, r);
  if (got.status != 200) state.SkipWithError(("unexpected status for " + target).c_str());
  return std::move(got.body);
}

// The nextCursor of an index or delta answer; empty on the last page.
std::string NextCursor(std::string_view body) {
  constexpr std::string_view kKey = "\"nextCursor\":\"";
  const size_t at = body.rfind(kKey);
  if (at == std::string_view::npos) return "";
  const size_t begin = at + kKey.size();
  return std::string(body.substr(begin, body.find('"', begin) - begin));
}

// A whole walk of the content index, 1,000 entries a page, for the service
// token (arg 0) and for a library of one root (arg 1). The first and last
// pages' times are reported: a page costs the same wherever it lies.
void BM_ContentIndexWalk(benchmark::State& state) {
  ServerImpl* server = Large(state);
  if (server == nullptr) return;
  auto catalog = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  LargeCatalog::Get().MakeFilesOnDisk(**catalog);
  const std::string_view token = state.range(0) == 1 ? kLibraryToken : kToken;
  httpx::Handler handler = server->ApiHandler();
  using Millis = std::chrono::duration<double, std::milli>;
  bool cold = true;  // the first walk: its first page makes the visible list
  for (auto _ : state) {
    std::string cursor;
    int pages = 0;
    Millis first{}, last{}, slowest{};
    do {
      const auto started = std::chrono::steady_clock::now();
      const std::string body = Fetch(
          state, handler,
          "/v1/content-index?limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor), token);
      const Millis took = std::chrono::steady_clock::now() - started;
      if (pages == 0) first = took;
      if (pages > 0) slowest = std::max(slowest, took);
      last = took;
      ++pages;
      cursor = NextCursor(body);
    } while (!cursor.empty() && pages < 1000);
    if (cold) state.counters["cold_first_page_ms"] = first.count();
    cold = false;
    state.counters["pages"] = pages;
    state.counters["first_page_ms"] = first.count();
    state.counters["last_page_ms"] = last.count();
    state.counters["slowest_later_page_ms"] = slowest.count();
  }
}
BENCHMARK(BM_ContentIndexWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// A delta after 1,000 changed files, read in one page, for the service
// token (arg 0) and a library of one root (arg 1).
void BM_ContentDelta(benchmark::State& state) {
  ServerImpl* server = Large(state);
  if (server == nullptr) return;
  // The changes are made once per process: the benchmark runs several
  // times, and a second rewrite of the same records changes nothing.
  static std::optional<uint64_t> before;
  if (!before) {
    auto store = state::Store::Open(LargeCatalog::Get().path());
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }
    auto generation = (*store)->ReadGeneration();
    if (!generation) {
      state.SkipWithError(generation.error().Message().c_str());
      return;
    }
    // 1,000 assets rewritten with new content: their members change.
    for (int i = 0; i < 1000; ++i) {
      state::AssetRecord asset = bench::SyntheticAsset(i * 197);
      asset.revision += "-changed";
      for (state::MemberRecord& member : asset.members) {
        if (!member.sha256.empty()) member.sha256[0] = member.sha256[0] == '0' ? '1' : '0';
      }
      if (!(*store)->UpsertAsset(asset)) {
        state.SkipWithError("upsert failed");
        return;
      }
    }
    before = *generation;
  }
  auto catalog = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  LargeCatalog::Get().MakeFilesOnDisk(**catalog);
  const std::string_view token = state.range(0) == 1 ? kLibraryToken : kToken;
  const std::string target = fmt::format("/v1/content-index/delta?since={}&limit=5000", *before);
  httpx::Handler handler = server->ApiHandler();
  for (auto _ : state) {
    const std::string body = Fetch(state, handler, target, token);
    state.counters["answer_KiB"] = static_cast<double>(body.size()) / 1024.0;
  }
}
BENCHMARK(BM_ContentDelta)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The perceptual index download, and beside it the manifest of the same
// catalog, for the service token (arg 0) and a library of one root (arg 1).
void BM_PerceptualIndex(benchmark::State& state) {
  ServerImpl* server = Large(state);
  if (server == nullptr) return;
  const std::string_view token = state.range(0) == 1 ? kLibraryToken : kToken;
  httpx::Handler handler = server->ApiHandler();
  for (auto _ : state) {
    const std::string body = Fetch(state, handler, "/v1/perceptual-index", token);
    state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_PerceptualIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ManifestDownload(benchmark::State& state) {
  ServerImpl* server = Large(state);
  if (server == nullptr) return;
  auto catalog = server->SnapshotWithin(std::chrono::nanoseconds::zero());
  LargeCatalog::Get().MakeFilesOnDisk(**catalog);
  const std::string_view token = state.range(0) == 1 ? kLibraryToken : kToken;
  httpx::Handler handler = server->ApiHandler();
  for (auto _ : state) {
    const std::string body = Fetch(state, handler, "/v1/manifest", token);
    state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_ManifestDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvalin::serve

BENCHMARK_MAIN();
