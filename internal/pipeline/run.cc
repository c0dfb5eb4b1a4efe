#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/task_threads.h"
#include "internal/catalog/catalog.h"
#include "internal/photosystem/photosystem.h"
#include "internal/pipeline/faces.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/processor.h"
#include "internal/pipeline/reporter.h"
#include "internal/pipeline/roots.h"
#include "internal/pipeline/run_internal.h"
#include "internal/pipeline/tables.h"
#include "internal/pipeline/writer.h"
#include "internal/state/store.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::pipeline {

namespace {

constexpr int kDefaultWorkers = 4;
constexpr int kDefaultAssetBatchSize = 512;
constexpr int64_t kDefaultMemoryLimit = int64_t{1} << 30;
// Units (usually one asset each) the batches' tasks may have built ahead of
// the writer: what they build while the file records are saved waits in
// memory, about a kilobyte each beside its manifest entry.
constexpr size_t kUnwrittenUnits = 32768;
// The version of the capture-time rules; facts stored under another are not
// reused.
constexpr std::string_view kTimeAlgorithm = capturetime::kAlgorithmVersion;

base::Result<void> Poll(const base::CancelToken& cancel) {
  if (cancel.IsCancelled()) return std::unexpected(ErrScanCancelled);
  return {};
}

// One asset of the run's manifest as the batches left it: built (an index
// into the run's built assets), or taken unchanged from the catalog (its
// group, and its place among the assets the group makes), which is made
// again from the catalog when the manifest is written rather than held.
struct AssetRef {
  std::string_view key;  // of a built one, set once the batches are done
  uint32_t at = 0;       // built: into the built assets; taken: the group
  uint32_t sub = 0;      // taken: among the group's assets
  bool built = false;
  bool video = false;    // of kind "video"
  bool thumbed = false;  // a member has a thumbnail

  static AssetRef Of(const manifest::Asset& asset) {
    return {.key = {},
            .at = 0,
            .sub = 0,
            .built = false,
            .video = asset.kind == "video",
            .thumbed = std::any_of(asset.members.begin(), asset.members.end(),
                                   [](const manifest::Member& m) { return !m.thumbnail.empty(); })};
  }
};

// Moves the references of `lists` to the end of `out`, smallest key first
// among the lists' next ones, and empties the lists (keeping their memory).
void MergeByKey(std::vector<std::vector<AssetRef>>& lists, std::vector<AssetRef>& out) {
  std::vector<size_t> next(lists.size());
  for (;;) {
    size_t best = lists.size();
    for (size_t l = 0; l < lists.size(); ++l) {
      if (next[l] == lists[l].size()) continue;
      if (best == lists.size() || lists[l][next[l]].key < lists[best][next[best]].key) best = l;
    }
    if (best == lists.size()) break;
    out.push_back(lists[best][next[best]++]);
  }
  for (std::vector<AssetRef>& list : lists) list.clear();
}

// The view of `key` among the texts of `group`, which outlive the run's
// batches: a group's assets are keyed by the group's key or one of its files.
std::string_view KeyIn(const scan::GroupView& group, const std::string& key) {
  if (key == group.key) return group.key;
  for (const std::string_view member : group.members) {
    if (member == key) return member;
  }
  return group.key;
}

// The progress of the thumbnails phase. Its first assets are built while
// the file records are still being saved, under the indexing phase: what
// they reach before the phase begins is counted once it does.
class ThumbnailsProgress {
 public:
  explicit ThumbnailsProgress(ScanReporter& reporter) : reporter_(reporter) {}

  void Begin(int64_t total) {
    std::lock_guard lock(mu_);
    reporter_.Begin("thumbnails", total);
    for (; early_ > 0; --early_) reporter_.Advance();
    begun_.store(true, std::memory_order_release);
  }

  void Advance() {
    if (!begun_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!begun_.load(std::memory_order_relaxed)) {
        ++early_;
        return;
      }
    }
    reporter_.Advance();
  }

 private:
  ScanReporter& reporter_;
  std::mutex mu_;
  int64_t early_ = 0;  // guarded by mu_
  std::atomic<bool> begun_{false};
};

// What the batches hand back: references to their assets, added to `out`
// in no particular order as they are taken or written, the built ones
// added to `built`, and the first error of a task or a write.
class BatchResults {
 public:
  BatchResults(std::vector<AssetRef>& out, std::vector<manifest::Asset>& built,
               ThumbnailsProgress& progress, const AssetProcessor& processor)
      : out_(out), built_(built), progress_(progress), processor_(processor) {}

  // On the writer's thread, once the unit's group is committed.
  void Written(WriteUnit& unit, size_t written, const std::optional<base::Error>& failure) {
    for (size_t i = 0; i < written; ++i) processor_.RemoveSuperseded(unit.built[i].record);
    // Built while the file records were saved, or before a write failed.
    for (size_t i = written; i < unit.built.size(); ++i) {
      processor_.RemoveUnwritten(unit.built[i].record);
    }
    std::lock_guard lock(mu_);
    if (failure) {
      if (!err_) err_ = *failure;
      return;
    }
    for (BuiltAsset& built : unit.built) {
      AssetRef ref = AssetRef::Of(built.asset);
      ref.at = static_cast<uint32_t>(built_.size());
      ref.built = true;
      out_.push_back(ref);
      built_.push_back(std::move(built.asset));
    }
    progress_.Advance();
  }

  // Each list holds references in key order: merged, they usually leave the
  // manifest's final sort nothing to do.
  void Merge(std::vector<std::vector<AssetRef>>& lists) {
    std::lock_guard lock(mu_);
    MergeByKey(lists, out_);
  }

  // A batch whose groups were all taken before the batches: their
  // references, in key order, and one step of progress per group.
  void Take(std::span<const AssetRef> refs, size_t groups) {
    {
      std::lock_guard lock(mu_);
      out_.insert(out_.end(), refs.begin(), refs.end());
    }
    for (size_t i = 0; i < groups; ++i) progress_.Advance();
  }

  void RecordError(const base::Error& err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
  }

  std::optional<base::Error> Error() {
    std::lock_guard lock(mu_);
    return err_;
  }

  ThumbnailsProgress& Progress() { return progress_; }

 private:
  std::vector<AssetRef>& out_;           // guarded by mu_
  std::vector<manifest::Asset>& built_;  // guarded by mu_
  ThumbnailsProgress& progress_;
  const AssetProcessor& processor_;
  std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
};

// Which groups are taken unchanged, with the references to their assets.
// The checks read only what the run found when it began, which the batches
// never change: they are made for every group before the batches, on every
// core and without a batch's wait for its slowest task, so an unchanged
// rescan's batches have nothing left to run.
class TakenGroups {
 public:
  enum class State : uint8_t { kUnchecked, kTaken, kBuilt };

  // Stops checking at a cancel: the groups not checked by then are left to
  // their batches.
  TakenGroups(const scan::WalkGroups& groups, const AssetProcessor& processor,
              const base::CancelToken& cancel) {
    const size_t n = groups.size();
    state_.resize(n, State::kUnchecked);
    first_.resize(n + 1);
    if (n == 0) return;
    const size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::vector<AssetRef>> taken(chunks);
    std::atomic<size_t> next{0};
    const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    base::TaskThreads threads(static_cast<int>(std::min(chunks, static_cast<size_t>(cores))));
    threads.RunOnAll([&](size_t) {
      std::vector<manifest::Asset> scratch;
      for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
        if (cancel.IsCancelled()) return;
        for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
          scratch.clear();
          const scan::GroupView group = groups[i];
          if (!processor.TakeUnchanged(group, scratch, /*whole=*/false)) {
            state_[i] = State::kBuilt;
            continue;
          }
          state_[i] = State::kTaken;
          first_[i + 1] = static_cast<uint32_t>(scratch.size());  // a count until summed
          for (size_t k = 0; k < scratch.size(); ++k) {
            AssetRef ref = AssetRef::Of(scratch[k]);
            ref.key = KeyIn(group, scratch[k].key);
            ref.at = static_cast<uint32_t>(i);
            ref.sub = static_cast<uint32_t>(k);
            taken[c].push_back(ref);
          }
        }
      }
    });
    for (size_t i = 0; i < n; ++i) first_[i + 1] += first_[i];
    refs_.reserve(first_[n]);
    for (std::vector<AssetRef>& chunk : taken) {
      refs_.insert(refs_.end(), chunk.begin(), chunk.end());
      chunk = decltype(taken)::value_type();
    }
  }

  State Of(size_t group) const { return state_[group]; }
  // The references to a taken group's assets, in key order.
  std::span<const AssetRef> Refs(size_t group) const {
    return std::span(refs_).subspan(first_[group], first_[group + 1] - first_[group]);
  }
  std::span<const AssetRef> Refs(size_t begin, size_t end) const {
    return std::span(refs_).subspan(first_[begin], first_[end] - first_[begin]);
  }
  bool AllTaken(size_t begin, size_t end) const {
    return std::all_of(state_.begin() + static_cast<ptrdiff_t>(begin),
                       state_.begin() + static_cast<ptrdiff_t>(end),
                       [](State s) { return s == State::kTaken; });
  }

 private:
  static constexpr size_t kChunk = 1024;
  std::vector<State> state_;
  std::vector<uint32_t> first_;  // a group's references: refs_[first_[i], first_[i + 1])
  std::vector<AssetRef> refs_;
};

// Runs one batch on the run's task threads. A group none of whose files
// changed is taken as stored; any other is built, and its assets go to the
// run's writer as soon as they are. The batch ends when its last task does:
// the writer goes on with its assets while the next batch is built.
class BatchRun {
 public:
  // The groups [first, end) of `groups`.
  BatchRun(const scan::WalkGroups& groups, int batch, size_t first, size_t end,
           const TakenGroups& checked, BatchResults& results, GroupWriter& writer,
           const AssetProcessor& processor, const Config& config, const RunHooks& hooks)
      : groups_(groups),
        batch_(batch),
        first_(first),
        end_(end),
        checked_(checked),
        results_(results),
        writer_(writer),
        processor_(processor),
        config_(config),
        hooks_(hooks) {}

  // `taken` holds a list per thread, and `scratch` a place for each to make
  // assets in, kept from batch to batch so that their memory is reused.
  void Run(base::TaskThreads& threads, std::vector<std::vector<AssetRef>>& taken,
           std::vector<std::vector<manifest::Asset>>& scratch) {
    threads.RunOnAll([this, &taken, &scratch](size_t thread) {
      for (size_t i = next_.fetch_add(1); first_ + i < end_; i = next_.fetch_add(1)) {
        const size_t index = first_ + i;
        if (hooks_.task_started) hooks_.task_started(batch_, index);
        Task(groups_[index], index, taken[thread], scratch[thread]);
        if (hooks_.task_ended) hooks_.task_ended(batch_, index);
      }
    });
    // Each thread took its assets in the batch's order, which is key order.
    results_.Merge(taken);
  }

 private:
  void Task(const scan::GroupView& logical, size_t index, std::vector<AssetRef>& taken,
            std::vector<manifest::Asset>& scratch) {
    if (config_.cancel.IsCancelled()) {
      results_.RecordError(ErrScanCancelled);
      return;
    }
    const TakenGroups::State state = checked_.Of(index);
    if (state == TakenGroups::State::kTaken) {
      const std::span<const AssetRef> refs = checked_.Refs(index);
      taken.insert(taken.end(), refs.begin(), refs.end());
      results_.Progress().Advance();
      return;
    }
    scratch.clear();
    // Only what the summary counts is made and kept: the assets are made
    // whole, a few at a time, as the manifest is written.
    if (state == TakenGroups::State::kUnchecked &&
        processor_.TakeUnchanged(logical, scratch, /*whole=*/false)) {
      for (size_t k = 0; k < scratch.size(); ++k) {
        AssetRef ref = AssetRef::Of(scratch[k]);
        ref.key = KeyIn(logical, scratch[k].key);
        ref.at = static_cast<uint32_t>(index);
        ref.sub = static_cast<uint32_t>(k);
        taken.push_back(ref);
      }
      results_.Progress().Advance();
      return;
    }
    WriteUnit unit;
    for (const scan::LogicalAsset& asset : processor_.Expand(groups_.Asset(index))) {
      auto built = processor_.Build(asset);
      if (!built) {
        results_.RecordError(built.error());
        return;
      }
      if (*built) unit.built.push_back(std::move(**built));
    }
    if (unit.built.empty()) return;
    for (const BuiltAsset& built : unit.built) {
      // Build read the primary of an asset without software: an unchanged
      // file need not be read for it again.
      const state::AssetRecord& record = built.record;
      if (record.camera.software.empty() && !processor_.SoftwareKnownAbsent(record)) {
        unit.software_read.emplace_back(record.primary_file_id, record.revision);
      }
    }
    writer_.Put(std::move(unit));
  }

  const scan::WalkGroups& groups_;
  int batch_;
  size_t first_;
  size_t end_;
  const TakenGroups& checked_;
  BatchResults& results_;
  GroupWriter& writer_;
  const AssetProcessor& processor_;
  const Config& config_;
  const RunHooks& hooks_;
  std::atomic<size_t> next_{0};
};

// Gives the new files of one run the run's fresh ids smallest first, in
// path order: the catalog writes in path order, so its indexes keyed by file
// id then grow at their end instead of taking a page write at nearly every
// insert of a first scan. Each id is still drawn at random; only which new
// file gets which of them changes. The new files come in path order, the
// ids in the order they were handed to them.
void HandOutInOrder(identity::Decisions& decisions) {
  std::sort(decisions.fresh_ids.begin(), decisions.fresh_ids.end());
}

// File records saved several per transaction during the identity step; a
// group is written when full, after a short while and whenever the step
// stops. The records wait in memory, not in an open group: a group holds the
// store, and the step reports its progress through the store between saves.
class RecordSaves {
 public:
  RecordSaves(state::Store& store, WideWrites& wide) : store_(store), wide_(wide) {}

  base::Result<void> Save(identity::Record record) {
    if (pending_.empty()) opened_ = std::chrono::steady_clock::now();
    pending_.push_back(std::move(record));
    if (pending_.size() >= kGroupRecords ||
        std::chrono::steady_clock::now() - opened_ >= GroupWriter::kGroupDelay) {
      return Flush();
    }
    return {};
  }

  base::Result<void> Flush() {
    if (pending_.empty()) return {};
    std::vector<identity::Record> records = std::move(pending_);
    pending_ = {};
    // Many records: a first scan, or a tree moved. A few keep the small cache.
    if (records.size() >= GroupWriter::kGroupAssets) wide_.Widen();
    state::Store::WriteGroup group = TRY(store_.BeginWriteGroup());
    for (const identity::Record& record : records) {
      if (auto saved = group.SaveRecord(record); !saved) {
        // What the group saved before stays, as single saves would have.
        TRY(group.Commit());
        return saved;
      }
    }
    return group.Commit();
  }

 private:
  static constexpr size_t kGroupRecords = 8192;
  state::Store& store_;
  WideWrites& wide_;
  std::vector<identity::Record> pending_;
  std::chrono::steady_clock::time_point opened_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<void> ReplaceMissingPartial(state::Store& store, const RootPathProtection& protection,
                                         const std::vector<state::MissingRecord>& vanished) {
  std::vector<state::MissingRecord> kept;
  for (state::MissingRecord& record : TRY(store.ReadMissingRows())) {
    if (protection.Covers(record.path)) kept.push_back(std::move(record));
  }
  kept.insert(kept.end(), vanished.begin(), vanished.end());
  return store.ReplaceMissing(kept);
}

// Thumbnail temporaries are only ever leftovers of a killed run while this
// run holds the scan lock. Failing to remove them costs disk space, not the
// scan. They are removed on a thread of their own, beside the catalog's
// opening and the walk; the line saying so is held back until Finish, which
// the walk calls before any line of its own, so the log reads as if the
// removal had come first.
class LeftoverThumbnails {
 public:
  explicit LeftoverThumbnails(const std::string& out_dir)
      : remover_([this, dir = base::PathJoin(out_dir, kThumbDirName)] {
          auto removed = thumbnails::RemoveTemporaries(dir);
          if (!removed) {
            line_ = fmt::format("缩略图目录：清理中断扫描留下的临时文件失败: {}",
                                removed.error().Message());
          } else if (*removed > 0) {
            line_ = fmt::format("缩略图目录：已清理中断扫描留下的 {} 个临时文件", *removed);
          }
        }) {}
  LeftoverThumbnails(const LeftoverThumbnails&) = delete;
  LeftoverThumbnails& operator=(const LeftoverThumbnails&) = delete;
  ~LeftoverThumbnails() { Finish(); }

  // Waits for the removal and logs its line. Only the first call does
  // anything; every call is made on the run's own thread.
  void Finish() {
    if (!remover_.joinable()) return;
    remover_.join();
    if (line_) base::Logf("{}", *line_);
  }

 private:
  std::optional<std::string> line_;  // before remover_, which writes it
  std::thread remover_;
};

// Everything between creating the reporter and the completion rule.
class Scan {
 public:
  Scan(const Config& config, const RunHooks& hooks, RootSets roots, state::Store& store,
       ScanReporter& reporter, LeftoverThumbnails& leftovers)
      : config_(config),
        hooks_(hooks),
        roots_(std::move(roots)),
        store_(store),
        reporter_(reporter),
        leftovers_(leftovers),
        wide_(store, config.state_path) {}

  base::Result<manifest::Manifest> Run(const std::string& root_text);

 private:
  base::Result<void> ReadRecords();
  base::Result<void> ReadStored();
  base::Result<void> Walk();
  // Matches the walk with the file records: pure computation, so that it
  // runs while the rest of the catalog is read.
  void Identify();
  base::Result<std::unique_ptr<AssetProcessor>> Prepare();
  base::Result<void> SaveRecords();
  base::Result<void> ProcessBatches(AssetProcessor& processor);
  // Sorts the run's assets, writes the manifest and the catalog's last
  // records, and logs the thumbnails' coverage.
  base::Result<void> Finish(const AssetProcessor& processor);
  struct PieceTally;
  // Points `out` at the assets refs_[begin, end), made in `scratch` where
  // they were taken unchanged.
  base::Result<void> Made(size_t begin, size_t end, const AssetProcessor& processor,
                          std::vector<manifest::Asset>& scratch,
                          std::vector<const manifest::Asset*>& out) const;

  const Config& config_;
  const RunHooks& hooks_;
  RootSets roots_;
  state::Store& store_;
  ScanReporter& reporter_;
  LeftoverThumbnails& leftovers_;  // done by the end of the walk
  // Widened by the first full group of file records or assets, narrowed
  // once the run's last catalog write is done.
  WideWrites wide_;

  std::vector<scan::FileEntry> entries_;
  std::vector<std::string> skipped_;  // roots the walk could not read
  identity::RecordTable previous_;
  int fresh_ids_ = 0;  // of the files' identities
  size_t walked_files_ = 0;
  std::optional<base::Error> id_error_;  // of Identify
  std::vector<state::MissingRecord> vanished_;
  std::optional<RootPathProtection> protection_;
  // Views of the walk's entries, which files_ holds once they are matched.
  scan::WalkGroups assets_;
  RunFiles files_;
  std::unique_ptr<StoredCatalog> stored_;
  // The run's assets in the manifest's order once Finish sorted them, and
  // those of them that were built.
  std::vector<AssetRef> refs_;
  std::vector<manifest::Asset> built_;
  manifest::Manifest manifest_;
};

// What the run compares its walk with, read while the roots are walked:
// the file records and, beside them, the assets and members.
base::Result<void> Scan::ReadRecords() {
  // On a handle of its own, beside the assets and members on the run's: two
  // read transactions either way. The run's handle serves when it cannot
  // be opened.
  base::Result<std::unique_ptr<state::Store>> own =
      state::Store::Open(config_.state_path, {.read_once = true});
  // Photos items are never walked: the Photos import alone owns their
  // records, so a walked file can neither take over one's id nor retire it.
  previous_ = TRY((own ? **own : store_).LoadRecordTable(photosystem::kPathPrefix));
  return {};
}

base::Result<void> Scan::ReadStored() {
  // The thumbnail directory is listed while the catalog is read, and looked
  // up while the catalog's rows are indexed.
  ThumbnailListing listing;
  std::thread lister(
      [this, &listing] { ListThumbnails(config_.out_dir, listing, /*index=*/true); });
  base::Result<std::unique_ptr<StoredCatalog>> read =
      StoredCatalog::Read(store_, [this, &lister, &listing](StoredCatalog& catalog) {
        lister.join();
        catalog.NoteThumbnails(config_.out_dir, listing);
      });
  // Unless the reading failed before the rows were indexed, the lister is
  // joined by now.
  if (lister.joinable()) lister.join();
  stored_ = TRY(std::move(read));
  return {};
}

base::Result<void> Scan::Walk() {
  catalog::RootsResult walked = catalog::Roots(roots_.available, [this] { leftovers_.Finish(); });
  // The batches write thumbnail temporaries of their own.
  leftovers_.Finish();
  if (walked.err) return std::unexpected(*walked.err);
  skipped_ = roots_.skipped;
  for (const catalog::RootFailure& failure : walked.failures) {
    base::Logf("扫描根不可用，已跳过：name={} path={} err={}", base::Quote(failure.name),
               base::Quote(failure.path), failure.err.Message());
    skipped_.push_back(failure.name);
  }

  std::vector<std::string> named;
  for (const auto& [name, dir] : roots_.all) {
    if (!name.empty()) named.push_back(name);
  }
  protection_.emplace(named);
  for (const std::string& name : skipped_) protection_->AddSkippedRoot(name);
  for (const std::string& name : roots_.excluded) protection_->AddSkippedRoot(name);
  entries_ = std::move(walked.entries);
  return {};
}

void Scan::Identify() {
  walked_files_ = entries_.size();
  // A failed random source must fail the run: an id that is not 32 hex
  // digits would make the file unreachable everywhere.
  std::optional<base::Error> id_error;
  FileIDMaker ids;
  // Observations made of the walk's entries when asked for, not listed.
  const identity::ObservationOf observation = [](const void* list,
                                                 uint32_t i) -> identity::Observation {
    const scan::FileEntry& entry = static_cast<const scan::FileEntry*>(list)[i];
    return {.path = entry.rel_path,
            .size = entry.size,
            .mod_time = entry.mod_time.time_since_epoch().count(),
            .content_hash = ""};
  };
  identity::Decisions decisions = identity::Decide(
      previous_, entries_.size(), observation, entries_.data(), [&id_error, &ids]() -> std::string {
        auto id = ids.NewFileID();
        if (!id) {
          if (!id_error) id_error = id.error();
          return "";
        }
        return std::move(*id);
      });
  if (id_error) {
    id_error_ = base::Error::Wrap(*id_error, "new file id");
    return;
  }
  HandOutInOrder(decisions);
  fresh_ids_ = static_cast<int>(decisions.fresh_ids.size());

  for (uint32_t removed : decisions.removed) {
    const identity::RecordView record = previous_[removed];
    std::string path = identity::IsNormalized(record.path) ? std::string(record.path)
                                                           : identity::Normalize(record.path);
    if (protection_->Any() && protection_->Covers(path)) continue;
    vanished_.push_back({.file_id = std::string(record.file_id), .path = std::move(path)});
  }
  files_ = RunFiles(std::move(entries_), decisions, previous_);
  // What the run needs of the earlier records was found as the files were
  // matched: they are given back before the catalog's rows and the groups
  // join them in memory.
  previous_ = decltype(previous_)();
}

base::Result<void> Scan::SaveRecords() {
  RecordSaves saves(store_, wide_);
  // Not stopped by a cancel: the tasks build assets meanwhile, and those
  // finished before the cancel are kept, which needs the records first.
  for (size_t i = 0; i < files_.size(); ++i) {
    reporter_.Advance();
    const AssignedFile a = files_.File(i);
    // Saving a record equal to the stored row changes nothing; skipping it
    // (before copying anything) keeps an unchanged rescan at stat speed.
    if (files_.RecordedAsIs(a)) continue;
    const scan::FileEntry* found = files_.EntryOf(a);
    const int64_t size = found ? found->size : 0;
    const int64_t mod_time = found ? found->mod_time.time_since_epoch().count() : 0;
    TRY(saves.Save({
        .file_id = std::string(a.file_id),
        .path = std::string(a.path),
        .size = size,
        .mod_time = mod_time,
        .content_hash = "",
    }));
  }
  TRY(saves.Flush());
  return {};
}

base::Result<std::unique_ptr<AssetProcessor>> Scan::Prepare() {
  ProcessorTables tables;
  tables.roots = roots_.available;
  auto version = store_.TimeAlgorithmVersion();
  tables.reuse_facts = version && *version == kTimeAlgorithm;
  tables.capture_claims = TRY(store_.CaptureClaims());
  tables.files = &files_;
  tables.stored = stored_.get();
  return std::make_unique<AssetProcessor>(config_, std::move(tables));
}

base::Result<void> Scan::ProcessBatches(AssetProcessor& processor) {
  const size_t batch_size = static_cast<size_t>(
      config_.asset_batch_size > 0 ? config_.asset_batch_size : kDefaultAssetBatchSize);
  const int workers = config_.workers > 0 ? config_.workers : kDefaultWorkers;
  const size_t n = assets_.size();
  // Most groups are one asset each; growing the list would move every
  // asset built so far. What no asset is built into is never touched.
  refs_.reserve(n);
  built_.reserve(n);
  ThumbnailsProgress progress(reporter_);
  BatchResults results(refs_, built_, progress, processor);
  // The file records are saved on the writer's thread, ahead of every asset,
  // while the tasks build the first batches; the thumbnails phase begins
  // once they are.
  GroupWriter writer(
      store_, wide_,
      [&results](WriteUnit& unit, size_t written, const std::optional<base::Error>& failure) {
        results.Written(unit, written, failure);
      },
      [this, &progress, n]() -> base::Result<void> {
        TRY(SaveRecords());
        progress.Begin(static_cast<int64_t>(n));
        return {};
      });
  const TakenGroups checked(assets_, processor, config_.cancel);
  base::TaskThreads threads(static_cast<int>(std::min(n, static_cast<size_t>(workers))));
  std::vector<std::vector<AssetRef>> taken(threads.size());
  std::vector<std::vector<manifest::Asset>> scratch(threads.size());
  // Tasks that are watched run one by one even when their groups are taken.
  const bool watched = hooks_.task_started || hooks_.task_ended;
  int batch = 0;
  for (size_t begin = 0; begin < n; begin += batch_size, ++batch) {
    const size_t end = std::min(n, begin + batch_size);
    if (hooks_.batch_started) hooks_.batch_started(batch, begin, end);
    if (!watched && checked.AllTaken(begin, end)) {
      if (config_.cancel.IsCancelled()) {
        results.RecordError(ErrScanCancelled);
      } else {
        results.Take(checked.Refs(begin, end), end - begin);
      }
    } else {
      BatchRun(assets_, batch, begin, end, checked, results, writer, processor, config_, hooks_)
          .Run(threads, taken, scratch);
    }
    // The tasks run ahead of the writer by a bounded number of built assets,
    // which wait in memory until they are written.
    writer.WaitBacklog(kUnwrittenUnits);
    if (std::optional<base::Error> err = results.Error()) return std::unexpected(*err);
    ReleaseScanMemoryAtBatchBoundary(end, n, batch);
  }
  writer.Drain();
  // Without a unit to tell, the records' failure is only the writer's.
  if (std::optional<base::Error> err = writer.BeforeFailure()) return std::unexpected(*err);
  if (std::optional<base::Error> err = results.Error()) return std::unexpected(*err);
  return {};
}

// What the writing of the manifest finds out about a piece of its assets.
struct Scan::PieceTally {
  ThumbnailCoverage coverage;
  AssetFigures figures;
};

base::Result<void> Scan::Made(size_t begin, size_t end, const AssetProcessor& processor,
                              std::vector<manifest::Asset>& scratch,
                              std::vector<const manifest::Asset*>& out) const {
  scratch.clear();
  // Never grown below: `out` points into it.
  scratch.reserve(end - begin);
  std::vector<manifest::Asset> group;
  for (size_t i = begin; i < end; ++i) {
    const AssetRef& ref = refs_[i];
    if (ref.built) {
      out.push_back(&built_[ref.at]);
      continue;
    }
    // The catalog and the walk are only read while the run writes: the
    // group is taken as it was in its batch. Anything else would write a
    // wrong manifest, which is refused, leaving the previous one.
    group.clear();
    if (!processor.TakeUnchanged(assets_[ref.at], group) || ref.sub >= group.size()) {
      return base::Fail(fmt::format("扫描：未变的资产无法按目录重新生成: {}", ref.key));
    }
    out.push_back(&scratch.emplace_back(std::move(group[ref.sub])));
  }
  return {};
}

base::Result<void> Scan::Finish(const AssetProcessor& processor) {
  for (AssetRef& ref : refs_) {
    if (ref.built) ref.key = built_[ref.at].key;
  }
  const auto by_key = [](const AssetRef& a, const AssetRef& b) { return a.key < b.key; };
  if (!std::is_sorted(refs_.begin(), refs_.end(), by_key)) {
    std::sort(refs_.begin(), refs_.end(), by_key);
  }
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
    TRY(store_.SetSummaryNew(fresh_ids_));
  }
  TRY(store_.SetGeneratedAt(manifest_.generated_at));
  TRY(store_.SetMeta("time.algorithm", kTimeAlgorithm));

  manifest::Summary& summary = manifest_.summary;
  summary.total = static_cast<int64_t>(refs_.size());
  for (const AssetRef& ref : refs_) {
    (ref.video ? summary.videos : summary.images) += 1;
    (ref.thumbed ? summary.thumbnails : summary.no_thumbnail) += 1;
  }
  summary.missing = static_cast<int64_t>(vanished_.size());
  summary.new_files = fresh_ids_;
  // The catalog's checkpoint of the batches' writes is made while the
  // manifest is written: the run writes nothing more to it. Each piece of
  // assets, as it is made for the document, is counted for the log.
  std::thread narrower([this] { wide_.Narrow(); });
  std::mutex tallies_mu;
  std::map<size_t, PieceTally> tallies;  // by the piece's first asset; guarded by tallies_mu
  const manifest::AssetSource source{
      .count = refs_.size(),
      .fill = [&](size_t begin, size_t end, std::vector<manifest::Asset>& scratch,
                  std::vector<const manifest::Asset*>& out) -> base::Result<void> {
        TRY(Made(begin, end, processor, scratch, out));
        PieceTally tally;
        // Whether each listed thumbnail exists. Those of an asset taken
        // unchanged all did when the run began (it is taken only then) and
        // nothing of the run removes them; a built one's may have been
        // written since.
        std::vector<bool> present;
        for (size_t k = 0; k < out.size(); ++k) {
          const manifest::Asset& asset = *out[k];
          const bool built = refs_[begin + k].built;
          for (const manifest::Member& m : asset.members) {
            if (!m.thumbnail.empty()) {
              present.push_back(!built || Exists(base::PathJoin(config_.out_dir, m.thumbnail)));
            }
            if (m.role == "video" && m.duration_millis > 0) ++tally.figures.videos_with_duration;
          }
          if (asset.time_source == "exif" || asset.time_source == "container") {
            ++tally.figures.timed;
          }
          if (asset.camera && !asset.camera->Empty()) ++tally.figures.with_camera;
          if (asset.gps) ++tally.figures.located;
        }
        tally.coverage.Add(out, present);
        std::lock_guard lock(tallies_mu);
        tallies.emplace(begin, std::move(tally));
        return {};
      }};
  // Nothing else runs by now: the assets are made and encoded on every core.
  const int workers = config_.workers > 0 ? config_.workers : kDefaultWorkers;
  const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  base::Result<void> written =
      WriteManifest(config_.out_dir, manifest_, source, std::max(workers, cores));
  narrower.join();
  TRY(written);

  ThumbnailCoverage coverage;
  AssetFigures figures;
  for (auto& [begin, tally] : tallies) {
    coverage.Add(std::move(tally.coverage));
    figures.videos_with_duration += tally.figures.videos_with_duration;
    figures.timed += tally.figures.timed;
    figures.with_camera += tally.figures.with_camera;
    figures.located += tally.figures.located;
  }
  coverage.Log(summary);
  if (config_.figures != nullptr) *config_.figures = figures;

  if (config_.return_assets) {
    manifest_.assets.reserve(refs_.size());
    std::vector<manifest::Asset> scratch;
    std::vector<const manifest::Asset*> made;
    for (size_t i = 0; i < refs_.size(); ++i) {
      const AssetRef& ref = refs_[i];
      if (ref.built) {
        manifest_.assets.push_back(std::move(built_[ref.at]));
        continue;
      }
      made.clear();
      TRY(Made(i, i + 1, processor, scratch, made));
      manifest_.assets.push_back(std::move(scratch.front()));
    }
  }
  return {};
}

base::Result<manifest::Manifest> Scan::Run(const std::string& root_text) {
  reporter_.Begin("walking", 0);
  // The catalog is read beside the walk, the file records on a thread of
  // their own: the walk is matched with them and grouped while the assets
  // and members are still read. Nothing is written, and no status record
  // changes, before both are done.
  std::optional<base::Result<void>> records;
  std::optional<base::Result<void>> stored;
  std::thread records_reader([&] { records = ReadRecords(); });
  std::thread reader([&] { stored = ReadStored(); });
  base::Result<void> walked = Walk();
  // Grouped while the walk is matched, the reads end and the file records
  // are saved: the grouping reads only the walk. A walk out of path order
  // waits for the matching, which sorts it in place.
  std::jthread grouper;
  const auto group = [this, &grouper](std::span<const scan::FileEntry> walk) {
    grouper = std::jthread([this, walk] { assets_ = scan::WalkGroups(walk); });
  };
  const auto by_path = [](const scan::FileEntry& a, const scan::FileEntry& b) {
    return a.rel_path < b.rel_path;
  };
  if (walked && std::is_sorted(entries_.begin(), entries_.end(), by_path)) group(entries_);
  records_reader.join();
  // A run cancelled by now ends at the poll below, matched or not.
  if (walked && *records && !config_.cancel.IsCancelled()) Identify();
  if (!grouper.joinable() && !files_.Entries().empty()) group(files_.Entries());
  reader.join();
  if (!walked) return std::unexpected(walked.error());
  // Written once the reader is done with the store, not in the walk: the
  // matching above would wait behind the reads for it.
  TRY(store_.SetSkippedRoots(skipped_));
  if (!*records) return std::unexpected(records->error());
  if (!*stored) return std::unexpected(stored->error());
  TRY(Poll(config_.cancel));
  reporter_.Begin("indexing", static_cast<int64_t>(walked_files_));
  if (id_error_) return std::unexpected(*id_error_);
  if (grouper.joinable()) grouper.join();
  // Read before the batches' writer saves the file records.
  std::unique_ptr<AssetProcessor> processor = TRY(Prepare());
  const base::Clock& clock = hooks_.clock ? *hooks_.clock : base::RealClock();
  manifest_.generated_at = base::UnixSeconds(clock.Now());
  manifest_.root = root_text;
  manifest_.roots = ManifestRoots(roots_.available);
  manifest_.device_id = config_.device_id;
  TRY(ProcessBatches(*processor));
  TRY(Finish(*processor));
  // Only the manifest is needed from here on.
  processor.reset();
  stored_.reset();
  // Fresh objects: `= {}` would pick a vector's list assignment, which keeps
  // its capacity. The groups view the files' entries: they go first.
  assets_ = decltype(assets_)();
  files_ = {};
  refs_ = decltype(refs_)();
  built_ = decltype(built_)();

  if (auto faces = RunFaceIndex(config_); !faces) {
    base::Logf("人脸：阶段失败（目录仍可用）: {}", faces.error().Message());
  }
  return std::move(manifest_);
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
  LeftoverThumbnails leftovers(config.out_dir);
  std::unique_ptr<state::Store> store =
      TRY(state::Store::Open(config.state_path, {.read_once = true}));
  MemoryLimitScope memory_limit(config.memory_limit);
  TRY(store->SetRoots(roots.all));

  ScanReporter reporter(
      [&store](const state::ScanStatus& status) { return store->SetScanStatus(status); },
      hooks.clock ? *hooks.clock : base::RealClock());
  reporter.SetStatusMeta(config.status_batch, config.status_current_root, config.status_roots);
  reporter.StartHeartbeat();

  base::Result<manifest::Manifest> result =
      Scan(config, hooks, std::move(roots), *store, reporter, leftovers).Run(root_text);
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
  // Every write of the run is committed or rolled back by now: a close that
  // fails loses nothing, and the run's own result is the one to report.
  (void)store->Close();
  if (!result) return std::unexpected(result.error());
  return result;
}

base::Result<manifest::Manifest> Run(Config config) { return RunWithHooks(std::move(config), {}); }

}  // namespace korvalin::pipeline
