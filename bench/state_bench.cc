// Catalog store speed on a catalog of 200,000 assets: scan commits, unchanged
// rescans, the catalog snapshot behind every manifest, root renames and the
// indexed lookups.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/catalog_fixture.h"
#include "internal/state/store.h"

namespace korvalin::bench {
namespace {

constexpr int kRescanUpserts = 100000;
constexpr int kNewUpserts = 20000;

// One large catalog for the whole run, built on first use and removed at exit.
class LargeCatalog {
 public:
  static LargeCatalog& Get() {
    static LargeCatalog catalog;
    return catalog;
  }

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  LargeCatalog() {
    std::string dir = (std::filesystem::temp_directory_path() / "state-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    path_ = dir + "/state.db";
    const auto start = std::chrono::steady_clock::now();
    auto built = CopySyntheticCatalog(KORVALIN_BENCH_CACHE_DIR, path_, kLargeCatalogAssets);
    if (!built) {
      error_ = built.error().Message();
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fmt::print(stderr, "catalog of {} assets ready in {:.1f} s\n", kLargeCatalogAssets,
               took.count());
  }
  ~LargeCatalog() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::string path_;
  std::string error_;
};

std::unique_ptr<state::Store> OpenLarge(benchmark::State& state) {
  LargeCatalog& catalog = LargeCatalog::Get();
  if (!catalog.error().empty()) {
    state.SkipWithError(catalog.error().c_str());
    return nullptr;
  }
  auto store = state::Store::Open(catalog.path());
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// The read behind every catalog snapshot: all assets with members, and the
// content index.
void BM_FullCatalogRead(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  // The first read after opening also maps the file and grows the heap.
  const auto start = std::chrono::steady_clock::now();
  auto cold_assets = store->ReadAssets();
  auto cold_entries = store->ReadContentEntries();
  const std::chrono::duration<double> cold = std::chrono::steady_clock::now() - start;
  if (!cold_assets || !cold_entries) {
    state.SkipWithError("read failed");
    return;
  }
  state.counters["cold_s"] = cold.count();
  state.counters["assets"] = static_cast<double>(cold_assets->size());
  state.counters["entries"] = static_cast<double>(cold_entries->size());
  cold_assets->clear();
  cold_entries->clear();
  for (auto _ : state) {
    auto assets = store->ReadAssets();
    auto entries = store->ReadContentEntries();
    if (!assets || !entries) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(assets->size() + entries->size());
    // Freeing the previous snapshot is the caller's business, not the read's.
    state.PauseTiming();
    assets->clear();
    entries->clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullCatalogRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The snapshot behind every manifest: the full read above, plus roots,
// missing files and counts, in one read transaction.
void BM_CatalogSnapshot(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  for (auto _ : state) {
    auto snapshot = store->ReadCatalogSnapshot();
    if (!snapshot) {
      state.SkipWithError(snapshot.error().Message().c_str());
      return;
    }
    state.counters["assets"] = static_cast<double>(snapshot->assets.size());
    state.counters["entries"] = static_cast<double>(snapshot->content_entries.size());
    state.PauseTiming();
    snapshot = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatalogSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The per-root file count of the administrator page, on the larger root.
void BM_CountFilesUnderRoot(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  for (auto _ : state) {
    auto count = store->CountFilesUnderRoot("Photos");
    if (!count) {
      state.SkipWithError(count.error().Message().c_str());
      return;
    }
    state.counters["files"] = static_cast<double>(*count);
  }
}
BENCHMARK(BM_CountFilesUnderRoot)->Unit(benchmark::kMillisecond);

// The upload skip test: one lookup by content digest, hit or miss.
void BM_FileIDBySHA256(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  const std::vector<std::string> digests = {SyntheticAsset(12345).members.front().sha256,
                                            std::string(64, 'f')};
  size_t next = 0;
  for (auto _ : state) {
    auto id = store->FileIDBySHA256(digests[next++ % digests.size()]);
    if (!id) {
      state.SkipWithError(id.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_FileIDBySHA256)->Unit(benchmark::kMicrosecond);

// A rescan of an unchanged library: every upsert must commit nothing.
void BM_UnchangedRescanUpsert(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  std::vector<state::AssetRecord> records;
  for (int i = 0; i < kRescanUpserts; ++i) records.push_back(SyntheticAsset(i));
  const uint64_t before = store->ReadGeneration().value_or(0);
  size_t next = 0;
  for (auto _ : state) {
    if (!store->UpsertAsset(records[next++ % records.size()])) {
      state.SkipWithError("upsert failed");
      return;
    }
  }
  if (store->ReadGeneration().value_or(0) != before)
    state.SkipWithError("an unchanged upsert bumped");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnchangedRescanUpsert)->Iterations(kRescanUpserts);

// A first scan of a new library into an empty catalog: every upsert writes a
// new asset and commits one generation.
void BM_FirstScanUpsert(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "state-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::vector<state::AssetRecord> records;
  for (int i = 0; i < kNewUpserts; ++i) records.push_back(SyntheticAsset(i));
  {
    auto store = state::Store::Open(dir + "/state.db");
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }
    size_t next = 0;
    for (auto _ : state) {
      if (!(*store)->UpsertAsset(records[next++ % records.size()])) {
        state.SkipWithError("upsert failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_FirstScanUpsert)->Iterations(kNewUpserts);

// New assets added to the large catalog: every upsert commits one generation.
void BM_NewAssetUpsert(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  std::vector<state::AssetRecord> records;
  // Beyond the fixture's keys.
  for (int i = 0; i < kNewUpserts; ++i) records.push_back(SyntheticAsset(1000000 + i));
  size_t next = 0;
  for (auto _ : state) {
    if (!store->UpsertAsset(records[next++ % records.size()])) {
      state.SkipWithError("upsert failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewAssetUpsert)->Iterations(kNewUpserts);

// Naming the anonymous root and back: each rename rewrites all 240,000 file
// paths, 200,000 asset keys and 240,000 member keys in one transaction.
void BM_RenameRoot(benchmark::State& state) {
  auto store = OpenLarge(state);
  if (!store) return;
  if (!store->SetRoots({{"", "/srv/photos"}})) {
    state.SkipWithError("set roots failed");
    return;
  }
  bool named = false;
  for (auto _ : state) {
    auto renamed = named ? store->RenameRoot("Library", "") : store->RenameRoot("", "Library");
    if (!renamed) {
      state.SkipWithError(renamed.error().Message().c_str());
      return;
    }
    named = !named;
    state.counters["files"] = static_cast<double>(renamed->files);
  }
  // Later runs in this process see the catalog as built.
  if (named && !store->RenameRoot("Library", "")) state.SkipWithError("rename back failed");
}
BENCHMARK(BM_RenameRoot)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace korvalin::bench

BENCHMARK_MAIN();
