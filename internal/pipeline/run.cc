#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include "internal/access/access.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/catalog/catalog.h"
#include "internal/photosystem/photosystem.h"
#include "internal/pipeline/faces.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/processor.h"
#include "internal/pipeline/reporter.h"
#include "internal/pipeline/run_internal.h"
#include "internal/state/store.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::pipeline {

namespace {

// The scan lock's file, beside state.db.
constexpr std::string_view kScanLockName = "scan.lock";
constexpr int kDefaultWorkers = 4;
constexpr int kDefaultAssetBatchSize = 512;
constexpr int64_t kDefaultMemoryLimit = int64_t{1} << 30;
constexpr size_t kIdentityPollEvery = 64;
// The version of the capture-time rules; facts stored under another are not
// reused.
constexpr std::string_view kTimeAlgorithm = capturetime::kAlgorithmVersion;

bool StatOk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsRootUnavailable(const base::Error& err) {
  return base::Is(err, access::ErrRootMissing) || base::Is(err, access::ErrNotDirectory) ||
         base::Is(err, access::ErrAllowedRootMissing);
}

base::Result<void> Poll(const base::CancelToken& cancel) {
  if (cancel.IsCancelled()) return std::unexpected(ErrScanCancelled);
  return {};
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The roots of one run, as validation and OnlyRoots leave them.
struct RootSets {
  std::map<std::string, std::string> all;        // stored as the catalog's roots
  std::map<std::string, std::string> available;  // walked
  std::vector<std::string> skipped;              // unavailable in this run
  std::vector<std::string> excluded;             // valid but not in OnlyRoots
  bool partial = false;
};

base::Result<RootSets> ResolveRoots(const Config& config) {
  std::map<std::string, std::string> roots = config.roots;
  if (roots.empty()) roots = {{"", config.root}};
  std::vector<std::string> allowed;
  for (const std::string& dir : config.allowed_roots) {
    if (StatOk(dir)) allowed.push_back(dir);
  }
  RootSets sets;
  for (const auto& [name, dir] : roots) {
    if (!StatOk(dir)) {
      sets.skipped.push_back(name);
      sets.all[name] = dir;
      continue;
    }
    auto resolved = access::Validate(dir, allowed);
    if (!resolved) {
      if (!IsRootUnavailable(resolved.error())) return std::unexpected(resolved.error());
      sets.skipped.push_back(name);
      sets.all[name] = dir;
      continue;
    }
    sets.all[name] = *resolved;
    sets.available[name] = *resolved;
  }
  if (sets.available.empty()) {
    return base::Failf("全部扫描根都不可用（{} 个）：{}", sets.skipped.size(),
                       JoinNames(sets.skipped));
  }
  if (!config.only_roots.empty()) {
    const std::unordered_set<std::string> only(config.only_roots.begin(), config.only_roots.end());
    for (auto it = sets.available.begin(); it != sets.available.end();) {
      if (only.contains(it->first)) {
        ++it;
      } else {
        sets.excluded.push_back(it->first);
        it = sets.available.erase(it);
      }
    }
    if (sets.available.empty()) {
      return base::Failf("OnlyRoots 与可用根无交集：{}", base::FormatList(config.only_roots));
    }
    sets.partial = !sets.excluded.empty() || sets.available.size() < roots.size();
  }
  return sets;
}

// What one batch handled; the driver drops these from its tables afterwards.
struct ConsumedInputs {
  std::vector<std::string> files;
  std::vector<std::string> ids;
  std::vector<std::string> asset_keys;
};

struct BatchResult {
  std::vector<manifest::Asset> assets;  // in the order tasks finished
  ConsumedInputs consumed;
  std::optional<base::Error> err;
};

// Runs one batch: up to `workers` asset tasks at once, each writing its
// assets as soon as they are built.
class BatchRun {
 public:
  BatchRun(std::span<const scan::LogicalAsset> assets, int batch, size_t first, state::Store& store,
           ScanReporter& reporter, const AssetProcessor& processor, const Config& config,
           const RunHooks& hooks)
      : assets_(assets),
        batch_(batch),
        first_(first),
        store_(store),
        reporter_(reporter),
        processor_(processor),
        config_(config),
        hooks_(hooks) {}

  BatchResult Run(int workers) {
    const size_t count = std::min(assets_.size(), static_cast<size_t>(std::max(1, workers)));
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        for (size_t i = next_.fetch_add(1); i < assets_.size(); i = next_.fetch_add(1)) {
          const size_t index = first_ + i;
          if (hooks_.task_started) hooks_.task_started(batch_, index);
          Task(assets_[i]);
          if (hooks_.task_ended) hooks_.task_ended(batch_, index);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return std::move(result_);
  }

 private:
  void RecordError(const base::Error& err) {
    std::lock_guard lock(mu_);
    if (!result_.err) result_.err = err;
  }

  void Task(const scan::LogicalAsset& logical) {
    if (config_.cancel.IsCancelled()) {
      RecordError(ErrScanCancelled);
      return;
    }
    ConsumedInputs seen;
    std::vector<BuiltAsset> kept;
    for (const scan::LogicalAsset& asset : processor_.Expand(logical)) {
      seen.asset_keys.push_back(asset.key);
      for (const std::string& path : asset.members) {
        seen.files.push_back(path);
        const auto& ids = processor_.Tables().id_by_path;
        if (auto id = ids.find(path); id != ids.end()) seen.ids.push_back(id->second);
      }
      auto built = processor_.Build(asset);
      if (!built) {
        RecordError(built.error());
        return;
      }
      if (*built) kept.push_back(std::move(**built));
    }

    std::lock_guard lock(mu_);
    auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    };
    append(result_.consumed.files, seen.files);
    append(result_.consumed.ids, seen.ids);
    append(result_.consumed.asset_keys, seen.asset_keys);
    for (const BuiltAsset& built : kept) {
      auto written = store_.UpsertAsset(built.record);
      if (!written) {
        if (!result_.err) result_.err = written.error();
        return;
      }
      processor_.RemoveSuperseded(built.record);
    }
    if (kept.empty()) return;
    for (BuiltAsset& built : kept) result_.assets.push_back(std::move(built.asset));
    reporter_.Advance();
  }

  std::span<const scan::LogicalAsset> assets_;
  int batch_;
  size_t first_;
  state::Store& store_;
  ScanReporter& reporter_;
  const AssetProcessor& processor_;
  const Config& config_;
  const RunHooks& hooks_;
  std::atomic<size_t> next_{0};

  std::mutex mu_;       // the batch lock
  BatchResult result_;  // guarded by mu_
};

base::Result<void> ReplaceMissingPartial(state::Store& store, const RootPathProtection& protection,
                                         const std::vector<state::MissingRecord>& vanished) {
  std::vector<state::MissingRecord> kept;
  for (state::MissingRecord& record : TRY(store.ReadMissingRows())) {
    if (protection.Covers(record.path)) kept.push_back(std::move(record));
  }
  kept.insert(kept.end(), vanished.begin(), vanished.end());
  return store.ReplaceMissing(kept);
}

// Everything between creating the reporter and the completion rule.
class Scan {
 public:
  Scan(const Config& config, const RunHooks& hooks, RootSets roots, state::Store& store,
       ScanReporter& reporter)
      : config_(config),
        hooks_(hooks),
        roots_(std::move(roots)),
        store_(store),
        reporter_(reporter) {}

  base::Result<manifest::Manifest> Run(const std::string& root_text);

 private:
  base::Result<void> Walk();
  base::Result<void> Identify();
  base::Result<std::unique_ptr<AssetProcessor>> Prepare();
  base::Result<void> ProcessBatches(AssetProcessor& processor);
  void DropConsumed(AssetProcessor& processor, const ConsumedInputs& consumed);
  base::Result<void> Finish();

  const Config& config_;
  const RunHooks& hooks_;
  RootSets roots_;
  state::Store& store_;
  ScanReporter& reporter_;

  std::vector<scan::FileEntry> entries_;
  std::vector<identity::Record> previous_;
  identity::Reconciliation reconciliation_;
  std::vector<state::MissingRecord> vanished_;
  std::optional<RootPathProtection> protection_;
  std::vector<scan::LogicalAsset> assets_;
  manifest::Manifest manifest_;
};

base::Result<void> Scan::Walk() {
  catalog::RootsResult walked = catalog::Roots(roots_.available);
  if (walked.err) return std::unexpected(*walked.err);
  std::vector<std::string> skipped = roots_.skipped;
  for (const catalog::RootFailure& failure : walked.failures) {
    base::Logf("扫描根不可用，已跳过：name={} path={} err={}", base::Quote(failure.name),
               base::Quote(failure.path), failure.err.Message());
    skipped.push_back(failure.name);
  }
  TRY(store_.SetSkippedRoots(skipped));

  std::vector<std::string> named;
  for (const auto& [name, dir] : roots_.all) {
    if (!name.empty()) named.push_back(name);
  }
  protection_.emplace(named);
  for (const std::string& name : skipped) protection_->AddSkippedRoot(name);
  for (const std::string& name : roots_.excluded) protection_->AddSkippedRoot(name);
  entries_ = std::move(walked.entries);
  return {};
}

base::Result<void> Scan::Identify() {
  reporter_.Begin("indexing", static_cast<int64_t>(entries_.size()));
  previous_ = TRY(store_.LoadRecords());
  // Photos items are never walked: the Photos import alone owns their
  // records, so a walked file can neither take over one's id nor retire it.
  std::erase_if(previous_, [](const identity::Record& record) {
    return record.path.starts_with(photosystem::kPathPrefix);
  });
  std::vector<identity::Observation> observations;
  observations.reserve(entries_.size());
  for (const scan::FileEntry& entry : entries_) {
    observations.push_back({.path = entry.rel_path,
                            .size = entry.size,
                            .mod_time = entry.mod_time.time_since_epoch().count(),
                            .content_hash = ""});
  }
  // A failed random source must fail the run: an id that is not 32 hex
  // digits would make the file unreachable everywhere.
  std::optional<base::Error> id_error;
  reconciliation_ = identity::Reconcile(previous_, observations, [&id_error]() -> std::string {
    auto id = NewFileID();
    if (id) return std::move(*id);
    if (!id_error) id_error = id.error();
    return "";
  });
  if (id_error) return std::unexpected(base::Error::Wrap(*id_error, "new file id"));

  for (const identity::Record& removed : reconciliation_.removed) {
    if (protection_->Any() && protection_->Covers(removed.path)) continue;
    vanished_.push_back({.file_id = removed.file_id, .path = removed.path});
  }

  std::unordered_map<std::string, const scan::FileEntry*> by_path;
  by_path.reserve(entries_.size());
  for (const scan::FileEntry& entry : entries_) by_path.emplace(entry.rel_path, &entry);
  std::unordered_map<std::string_view, const identity::Record*> stored;
  stored.reserve(previous_.size());
  for (const identity::Record& record : previous_) stored.emplace(record.file_id, &record);
  for (size_t i = 0; i < reconciliation_.assignments.size(); ++i) {
    if (i % kIdentityPollEvery == 0) TRY(Poll(config_.cancel));
    reporter_.Advance();
    const identity::Assignment& a = reconciliation_.assignments[i];
    auto entry = by_path.find(a.path);
    const scan::FileEntry* found = entry == by_path.end() ? nullptr : entry->second;
    const identity::Record record = {
        .file_id = a.file_id,
        .path = a.path,
        .size = found ? found->size : 0,
        .mod_time = found ? found->mod_time.time_since_epoch().count() : 0,
        .content_hash = "",
    };
    // Saving a record equal to the stored row changes nothing; skipping it
    // keeps an unchanged rescan at stat speed.
    auto prev = stored.find(record.file_id);
    if (prev != stored.end() && prev->second->path == record.path &&
        prev->second->size == record.size && prev->second->mod_time == record.mod_time &&
        prev->second->content_hash.empty()) {
      continue;
    }
    TRY(store_.SaveRecord(record));
  }
  return {};
}

base::Result<std::unique_ptr<AssetProcessor>> Scan::Prepare() {
  ProcessorTables tables;
  tables.roots = roots_.available;
  for (const identity::Assignment& a : reconciliation_.assignments) {
    tables.id_by_path.emplace(a.path, a.file_id);
    tables.rev_by_path.emplace(a.path, a.revision);
  }
  for (const scan::FileEntry& entry : entries_) tables.entry_by_rel.emplace(entry.rel_path, entry);
  // The records as they stood before this run's identity step.
  for (identity::Record& record : previous_) {
    std::string id = record.file_id;
    tables.prev_by_id.emplace(std::move(id), std::move(record));
  }
  previous_.clear();
  tables.processed_by_id = TRY(store_.ProcessedMembers());
  auto version = store_.TimeAlgorithmVersion();
  if (version && *version == kTimeAlgorithm) tables.prev_facts = TRY(store_.AssetFacts());
  tables.capture_claims = TRY(store_.CaptureClaims());
  return std::make_unique<AssetProcessor>(config_, std::move(tables));
}

void Scan::DropConsumed(AssetProcessor& processor, const ConsumedInputs& consumed) {
  ProcessorTables& tables = processor.Tables();
  for (const std::string& path : consumed.files) {
    tables.entry_by_rel.erase(path);
    tables.id_by_path.erase(path);
    tables.rev_by_path.erase(path);
  }
  for (const std::string& id : consumed.ids) {
    tables.prev_by_id.erase(id);
    tables.processed_by_id.erase(id);
  }
  for (const std::string& key : consumed.asset_keys) tables.prev_facts.erase(key);
}

base::Result<void> Scan::ProcessBatches(AssetProcessor& processor) {
  const size_t batch_size = static_cast<size_t>(
      config_.asset_batch_size > 0 ? config_.asset_batch_size : kDefaultAssetBatchSize);
  const int workers = config_.workers > 0 ? config_.workers : kDefaultWorkers;
  const size_t n = assets_.size();
  int batch = 0;
  for (size_t begin = 0; begin < n; begin += batch_size, ++batch) {
    const size_t end = std::min(n, begin + batch_size);
    if (hooks_.batch_started) hooks_.batch_started(batch, begin, end);
    BatchRun run(std::span<const scan::LogicalAsset>(assets_).subspan(begin, end - begin), batch,
                 begin, store_, reporter_, processor, config_, hooks_);
    BatchResult result = run.Run(workers);
    if (result.err) return std::unexpected(*result.err);
    for (manifest::Asset& asset : result.assets) manifest_.assets.push_back(std::move(asset));
    DropConsumed(processor, result.consumed);
    ReleaseScanMemoryAtBatchBoundary(end, n, batch);
  }
  return {};
}

base::Result<void> Scan::Finish() {
  std::sort(manifest_.assets.begin(), manifest_.assets.end(),
            [](const manifest::Asset& a, const manifest::Asset& b) { return a.key < b.key; });
  std::sort(vanished_.begin(), vanished_.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const state::MissingRecord& m : vanished_) {
    manifest_.missing.push_back({.file_id = m.file_id, .path = m.path});
  }

  std::vector<std::string> retired;
  for (const state::MissingRecord& m : vanished_) {
    if (!m.file_id.empty()) retired.push_back(m.file_id);
  }
  TRY(store_.RetireMembers(retired));
  if (roots_.partial) {
    TRY(ReplaceMissingPartial(store_, *protection_, vanished_));
  } else {
    TRY(store_.ReplaceMissing(vanished_));
    TRY(store_.SetSummaryNew(reconciliation_.fresh_ids));
  }
  TRY(store_.SetGeneratedAt(manifest_.generated_at));
  TRY(store_.SetMeta("time.algorithm", kTimeAlgorithm));

  manifest::Summary& summary = manifest_.summary;
  summary.total = static_cast<int64_t>(manifest_.assets.size());
  for (const manifest::Asset& asset : manifest_.assets) {
    (asset.kind == "video" ? summary.videos : summary.images) += 1;
    const bool thumbed =
        std::any_of(asset.members.begin(), asset.members.end(),
                    [](const manifest::Member& m) { return !m.thumbnail.empty(); });
    (thumbed ? summary.thumbnails : summary.no_thumbnail) += 1;
  }
  summary.missing = static_cast<int64_t>(vanished_.size());
  summary.new_files = reconciliation_.fresh_ids;
  TRY(WriteManifest(config_.out_dir, manifest_));
  LogThumbnailCoverage(config_.out_dir, manifest_);
  return {};
}

base::Result<manifest::Manifest> Scan::Run(const std::string& root_text) {
  reporter_.Begin("walking", 0);
  TRY(Walk());
  TRY(Poll(config_.cancel));
  TRY(Identify());

  assets_ = scan::GroupLogicalAssets(entries_);
  reporter_.Begin("thumbnails", static_cast<int64_t>(assets_.size()));
  std::unique_ptr<AssetProcessor> processor = TRY(Prepare());
  const base::Clock& clock = hooks_.clock ? *hooks_.clock : base::RealClock();
  manifest_.generated_at = base::UnixSeconds(clock.Now());
  manifest_.root = root_text;
  manifest_.roots = ManifestRoots(roots_.available);
  manifest_.device_id = config_.device_id;
  TRY(ProcessBatches(*processor));
  TRY(Finish());

  if (auto faces = RunFaceIndex(config_); !faces) {
    base::Logf("人脸：阶段失败（目录仍可用）: {}", faces.error().Message());
  }
  return std::move(manifest_);
}

// Thumbnail temporaries are only ever leftovers of a killed run while this
// run holds the scan lock. Failing to remove them costs disk space, not the
// scan.
void RemoveLeftoverThumbnails(const std::string& out_dir) {
  auto removed = thumbnails::RemoveTemporaries(base::PathJoin(out_dir, kThumbDirName));
  if (!removed) {
    base::Logf("缩略图目录：清理中断扫描留下的临时文件失败: {}", removed.error().Message());
  } else if (*removed > 0) {
    base::Logf("缩略图目录：已清理中断扫描留下的 {} 个临时文件", *removed);
  }
}

// Puts the previous soft memory limit back when the run ends.
class MemoryLimitScope {
 public:
  explicit MemoryLimitScope(int64_t limit)
      : previous_(SetSoftMemoryLimit(limit > 0 ? limit : kDefaultMemoryLimit)) {}
  ~MemoryLimitScope() { SetSoftMemoryLimit(previous_); }
  MemoryLimitScope(const MemoryLimitScope&) = delete;
  MemoryLimitScope& operator=(const MemoryLimitScope&) = delete;

 private:
  int64_t previous_;
};

}  // namespace

base::Result<ScanLock> ScanLock::Acquire(const std::string& state_path) {
  const std::string dir = base::PathDir(state_path);
  TRY(base::MkdirAll(dir, 0755));
  const std::string path = base::PathJoin(dir, kScanLockName);
  // Close-on-exec: a child program (ffmpeg) must not keep the lock alive
  // after the scan ends.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(base::Error::Os("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(base::Error::Os("flock", path, errno));
    return std::unexpected(base::Error::WithCause(
        fmt::format("{} {}，请等它结束后再试", ErrScanRunning.Message(), base::Quote(dir)),
        ErrScanRunning));
  }
  return ScanLock(std::move(fd), dir);
}

RootPathProtection::RootPathProtection(const std::vector<std::string>& named_roots) {
  for (const std::string& name : named_roots) named_prefixes_.push_back(catalog::RootPrefix(name));
  std::sort(named_prefixes_.begin(), named_prefixes_.end());
}

void RootPathProtection::AddSkippedRoot(std::string_view name) {
  std::string prefix = catalog::RootPrefix(name);
  if (prefix.empty()) {
    anonymous_skipped_ = true;
  } else {
    skipped_prefixes_.push_back(std::move(prefix));
  }
}

bool RootPathProtection::Covers(std::string_view catalog_path) const {
  for (const std::string& prefix : skipped_prefixes_) {
    if (catalog_path.starts_with(prefix)) return true;
  }
  if (!anonymous_skipped_) return false;
  for (const std::string& prefix : named_prefixes_) {
    if (!prefix.empty() && catalog_path.starts_with(prefix)) return false;
  }
  return true;
}

base::Result<manifest::Manifest> RunWithHooks(Config config, const RunHooks& hooks) {
  if (config.device_id.empty()) return base::Fail("DeviceID 不能为空");
  RootSets roots = TRY(ResolveRoots(config));
  // Exactly one available root and it is anonymous: the manifest names it.
  std::string root_text;
  if (roots.available.size() == 1 && roots.available.begin()->first.empty()) {
    root_text = roots.available.begin()->second;
  }
  TRY(Poll(config.cancel));

  // Two scans of one data directory would race for the same file rows and
  // thumbnail names; the second one leaves everything as it found it.
  std::optional<ScanLock> own_lock;
  if (!config.scan_lock || config.scan_lock->Dir() != base::PathDir(config.state_path)) {
    own_lock = TRY(ScanLock::Acquire(config.state_path));
  }
  RemoveLeftoverThumbnails(config.out_dir);
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(config.state_path));
  MemoryLimitScope memory_limit(config.memory_limit);
  TRY(store->SetRoots(roots.all));

  ScanReporter reporter(
      [&store](const state::ScanStatus& status) { return store->SetScanStatus(status); },
      hooks.clock ? *hooks.clock : base::RealClock());
  reporter.SetStatusMeta(config.status_batch, config.status_current_root, config.status_roots);
  reporter.StartHeartbeat();

  base::Result<manifest::Manifest> result =
      Scan(config, hooks, std::move(roots), *store, reporter).Run(root_text);
  if (result) {
    if (config.suppress_done) {
      reporter.Flush(true);
    } else {
      reporter.Done();
    }
  } else if (base::Is(result.error(), ErrScanCancelled)) {
    if (config.suppress_done) {
      reporter.Flush(true);
    } else {
      reporter.Cancelled();
    }
  } else {
    reporter.Fail(result.error());
  }
  reporter.StopHeartbeat();
  (void)store->Close();
  if (!result) return std::unexpected(result.error());
  return result;
}

base::Result<manifest::Manifest> Run(Config config) { return RunWithHooks(std::move(config), {}); }

}  // namespace korvalin::pipeline
