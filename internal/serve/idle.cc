// Idle waits and the light reconciliation: background work yields to
// browsing, and while the library is quiet the catalog is checked against
// the disk without walking the folders.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/catalog/catalog.h"
#include "internal/serve/deletion.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/paths.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Error;
using base::Result;
using std::chrono::steady_clock;

// Browsing gets a look-in after every so many files.
constexpr size_t kIdleCheckEvery = 2000;

// Every kind other than the two named here gets the reconciliation label.
std::string_view RunLabel(std::string_view kind) {
  if (kind == kRunFaces) return "人脸分析";
  if (kind == kRunMaintenance) return "后台维护";
  return "轻量对账";
}

// What one pass over the catalog found.
struct Findings {
  std::vector<state::MissingRecord> missing;
  int64_t unreadable = 0;
  int64_t skipped_unavailable = 0;
};

}  // namespace

// The time left is cut to whole seconds, not rounded: 58.7 s shows as 58 s, and 900 ms as 0 s.
std::string WaitBudgetText(std::optional<steady_clock::time_point> deadline,
                           steady_clock::time_point now) {
  if (!deadline) return "无（可被抢占）";
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(*deadline - now));
}

// A single leading slash is ignored, then the first segment is looked up as a root name. With
// roots "a" and "b", "a/x.jpg" belongs to "a", while "a" alone has no segment before a slash and
// matches neither. Paths that match no name fall to the root named "" if there is one.
std::optional<FoundRoot> RootFor(const state::RootMap& roots, std::string_view catalog_path) {
  if (catalog_path.starts_with('/')) catalog_path.remove_prefix(1);
  const size_t slash = catalog_path.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto named = roots.find(std::string(catalog_path.substr(0, slash)));
    if (named != roots.end()) return FoundRoot{named->first, named->second};
  }
  auto anonymous = roots.find("");
  if (anonymous != roots.end()) return FoundRoot{"", anonymous->second};
  return std::nullopt;
}

// For a file id found in both lists the record from `a` wins, because it is added first. Sorting
// comes after that choice, and being stable it keeps records with equal paths in merge order.
std::vector<state::MissingRecord> MergeMissing(std::vector<state::MissingRecord> a,
                                               const std::vector<state::MissingRecord>& b) {
  std::set<std::string> seen;
  std::vector<state::MissingRecord> out;
  out.reserve(a.size() + b.size());
  auto add = [&](state::MissingRecord record) {
    if (seen.insert(record.file_id).second) out.push_back(std::move(record));
  };
  for (state::MissingRecord& record : a) add(std::move(record));
  for (const state::MissingRecord& record : b) add(record);
  std::stable_sort(
      out.begin(), out.end(),
      [](const state::MissingRecord& x, const state::MissingRecord& y) { return x.path < y.path; });
  return out;
}

// Quiet time is measured on the wall clock and the deadline on the steady clock. Quiet is tested
// before the deadline, so a server that is idle passes even when the time is up; cancellation is
// tested before both.
bool Maintenance::WaitForIdle(const ScanRun& run,
                              std::optional<steady_clock::time_point> deadline) {
  const std::string_view label = RunLabel(run.Kind());
  const IdleSettings& idle = settings_.idle;
  bool waited = false;
  for (bool first = true;; first = false) {
    if (run.Cancelled().IsCancelled() || closed_.IsCancelled()) return false;
    if (server_.QuietFor(clock_.Now()) >= idle.quiet_window) {
      if (waited) {
        base::Logf("serve: {}恢复（已空闲 {}）", label, base::FormatDuration(idle.quiet_window));
      }
      return true;
    }
    // Logged once per wait, and before the deadline test, so a wait whose time has already run out
    // still leaves this line.
    if (first) {
      base::Logf("serve: {}等待空闲（需要连续 {} 无内容请求，上限 {}）", label,
                 base::FormatDuration(idle.quiet_window),
                 WaitBudgetText(deadline, clock_.Steady()));
    }
    if (deadline && clock_.Steady() > *deadline) return false;
    if (WaitAny(run.Cancelled(), closed_, idle.poll_interval)) return false;
    // Set only after a full poll interval, so a call that finds the server idle at once logs
    // neither waiting nor resuming.
    waited = true;
  }
}

Result<void> Maintenance::VerifyMissing(const ScanRun& run) {
  const IdleSettings& idle = settings_.idle;
  // One deadline covers the whole pass: the wait below and the later checks between files draw on
  // the same time.
  const steady_clock::time_point deadline = clock_.Steady() + idle.max_wait;
  // Giving up returns success, because nothing has been changed yet.
  if (!WaitForIdle(run, deadline)) {
    base::Logf("serve: 轻量对账未开始：等待空闲超过 {}（浏览活动持续）",
               base::FormatDuration(idle.max_wait));
    return {};
  }
  const steady_clock::time_point started = clock_.Steady();
  std::shared_ptr<const Catalog> catalog =
      TRY_WRAP(server_.SnapshotWithin(std::chrono::nanoseconds::zero()), "读取目录快照");
  if (catalog->roots.empty()) return std::unexpected(ErrNoScanRoots);

  // Every member with an original, by file id in byte order.
  std::vector<const SnapshotMember*> files;
  // The pointers refer to members of the snapshot, which `catalog` keeps alive for the whole
  // function.
  files.reserve(catalog->members.size());
  for (const SnapshotMember& member : catalog->members) {
    if (!member.original.empty()) files.push_back(&member);
  }
  std::sort(files.begin(), files.end(), [](const SnapshotMember* a, const SnapshotMember* b) {
    return a->file_id < b->file_id;
  });
  std::map<std::string, bool> unavailable;
  // Each root is probed once, before any file. Without this, an unplugged disk would make all its
  // files look deleted and their records would be pruned.
  for (const auto& [name, dir] : catalog->roots) {
    unavailable[name] = catalog::RootUnavailable(dir);
  }

  Findings found;
  for (size_t i = 0; i < files.size(); ++i) {
    const SnapshotMember& file = *files[i];
    // Photos items have no file under a root.
    if (file.original.starts_with(kPhotosystemPrefix)) continue;
    if (auto root = RootFor(catalog->roots, file.original); root && unavailable[root->name]) {
      ++found.skipped_unavailable;
      continue;
    }
    std::optional<std::string> path = AbsolutePath(catalog->roots, file.original);
    // A path that resolves to no place under a root is passed over without being counted as
    // missing or unreadable.
    if (!path) continue;
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      // Only ENOENT proves a file gone. Other errors, such as ENOTDIR or a denied permission,
      // leave the record in the catalog.
      if (errno == ENOENT) {
        found.missing.push_back({std::string(file.file_id), std::string(file.original)});
      } else {
        ++found.unreadable;
      }
    }
    // Up to this point the findings live only in memory, so stopping part-way leaves the catalog,
    // the missing list and the thumbnails untouched.
    if ((i + 1) % kIdleCheckEvery == 0 && !WaitForIdle(run, deadline)) {
      base::Logf("serve: 轻量对账中止：已检查 {}/{}，未写入任何记录（浏览活动持续或被抢占）", i + 1,
                 files.size());
      return {};
    }
  }

  // Stored rows go first, so a file already listed keeps the path it was listed with.
  std::vector<state::MissingRecord> merged = MergeMissing(
      store_.ReadMissingRows().value_or(std::vector<state::MissingRecord>{}), found.missing);
  int64_t pruned = 0;
  if (!found.missing.empty()) {
    std::vector<std::string> ids;
    for (const state::MissingRecord& record : found.missing) {
      deletions_.RemoveThumbnails(record.file_id, OrientedDigest(*catalog, record.file_id));
      ids.push_back(record.file_id);
    }
    // A failed prune returns here, before the missing list is replaced.
    pruned = TRY_WRAP(store_.PruneFiles(ids), "清除消失记录");
  }
  // Done even when nothing new was found; the merged list then holds just the stored rows.
  TRY_WRAP(store_.ReplaceMissing(merged), "写入消失清单");
  base::Logf(
      "serve: 轻量对账完成 files={} missing={} pruned={} unreadable={} skippedUnavailableRoots={} "
      "elapsedMs={}",
      files.size(), found.missing.size(), pruned, found.unreadable, found.skipped_unavailable,
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - started).count());
  return {};
}

}  // namespace korvalin::serve
