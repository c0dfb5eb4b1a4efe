#pragma once

// The catalog writes of a batch, several assets per transaction. Private to
// the pipeline component.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/pipeline/processor.h"
#include "internal/state/store.h"

namespace korvalin::pipeline {

// What one asset task hands over for writing: its assets, in order, and the
// primary files found to have no camera software (file id, revision).
struct WriteUnit {
  std::vector<BuiltAsset> built;
  std::vector<std::pair<std::string, std::string>> software_read;
};

// Writes units on a thread of its own, in the order they are put, several
// per transaction: a unit is written as soon as the writer gets to it, and
// a group is committed once it holds kGroupAssets assets, once its first
// unit has waited kGroupDelay, and at Drain and Finish. An open group holds
// the store, so other writes to it wait at most kGroupDelay. Each asset
// still raises the generation as a transaction of its own would, so a run
// that stops keeps every group committed before. A unit's assets are written
// up to the first that fails; the next units go on.
class GroupWriter {
 public:
  static constexpr size_t kGroupAssets = 512;
  static constexpr std::chrono::milliseconds kGroupDelay{200};
  // The page cache while groups are written, and after: the random keys of
  // the file ids and digests send each group to pages all over their
  // indexes, which a cache of the catalog's read-once size keeps reading
  // back in.
  static constexpr int64_t kWritingPageCacheKiB = 32 * 1024;
  static constexpr int64_t kReadOncePageCacheKiB = 4 * 1024;
  // WAL pages between checkpoints while groups are written, and after. Each
  // group rewrites pages all over the random-keyed indexes; the further apart
  // the checkpoints, the more of those rewrites reach the catalog file once.
  static constexpr int64_t kWritingCheckpointPages = 40000;
  static constexpr int64_t kCheckpointPages = 10000;

  // Told, on the writer's thread and after the commit, how many of the
  // unit's assets were written and the failure that stopped the rest.
  using Done = std::function<void(WriteUnit& unit, size_t written,
                                  const std::optional<base::Error>& failure)>;

  GroupWriter(state::Store& store, Done done);
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  void Put(WriteUnit unit);
  // Writes everything put so far and waits for it.
  void Drain();
  // Writes everything put so far, waits for it and ends the thread.
  void Finish();

 private:
  struct Queued {
    WriteUnit unit;
    std::chrono::steady_clock::time_point at;
  };

  // One transaction's units, as they were written into it.
  struct Group {
    explicit Group(base::Result<state::Store::WriteGroup> opened);
    void Write(WriteUnit unit);
    // Commits and tells each unit's outcome.
    void Commit(const Done& done);

    std::optional<state::Store::WriteGroup> group;
    std::optional<base::Error> failure;  // of opening it
    size_t assets = 0;
    std::vector<WriteUnit> units;
    std::vector<size_t> written;
    std::vector<std::optional<base::Error>> failures;
  };

  void Loop();

  state::Store& store_;
  Done done_;

  std::mutex mu_;
  std::condition_variable changed_;  // a unit was put, or a drain or the end asked for
  std::condition_variable idle_;     // a group was written
  std::deque<Queued> queue_;         // guarded by mu_
  bool writing_ = false;             // a group is open; guarded by mu_
  bool waiting_ = false;             // the writer waits for changed_; guarded by mu_
  bool draining_ = false;            // guarded by mu_
  bool finishing_ = false;           // guarded by mu_
  size_t written_assets_ = 0;        // the writer's thread only
  bool widened_ = false;             // the page cache; set on the writer's thread
  std::thread thread_;
};

}  // namespace korvalin::pipeline
