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

// The catalog connection's settings while a run writes many groups: the
// random keys of the file ids and digests send each group to pages all over
// their indexes, which a cache of the catalog's read-once size keeps reading
// back in (and, full of a group's changed pages, writes out before the
// commit); and the further apart the checkpoints, the more of the rewrites
// of those pages reach the catalog file once. Put back, with a checkpoint,
// by Narrow or when this goes away. Only a speed-up: the writes are the same
// without it.
class WideWrites {
 public:
  static constexpr int64_t kWritingPageCacheKiB = 32 * 1024;
  static constexpr int64_t kReadOncePageCacheKiB = 4 * 1024;
  static constexpr int64_t kWritingCheckpointPages = 40000;
  static constexpr int64_t kCheckpointPages = 10000;

  // While widened, a connection of its own to the catalog at `state_path`
  // copies the WAL into the catalog every kCheckpointEvery, so that the
  // writer's own checkpoints find little left to copy and stall it briefly.
  static constexpr std::chrono::milliseconds kCheckpointEvery{250};

  WideWrites(state::Store& store, std::string state_path)
      : store_(store), state_path_(std::move(state_path)) {}
  ~WideWrites();
  WideWrites(const WideWrites&) = delete;
  WideWrites& operator=(const WideWrites&) = delete;

  // Once is enough; later calls change nothing.
  void Widen();
  // Puts the settings back and checkpoints, when they were widened.
  void Narrow();

 private:
  void CheckpointLoop();

  state::Store& store_;
  std::string state_path_;
  bool widened_ = false;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by mu_
  std::thread checkpointer_;
};

// What one asset task hands over for writing: its assets, in order, and the
// primary files found to have no camera software (file id, revision).
struct WriteUnit {
  std::vector<BuiltAsset> built;
  std::vector<std::pair<std::string, std::string>> software_read;
};

// Writes units on a thread of its own, in the order they are put (after the
// work it was given to do first, if any), several per transaction: a unit is written as soon as the
// writer gets to it, and a group is committed once it holds kGroupAssets assets, once its first
// unit has waited kGroupDelay, and at Drain and Finish. An open group holds
// the store, so other writes to it wait at most kGroupDelay. Each asset
// still raises the generation as a transaction of its own would, so a run
// that stops keeps every group committed before. A unit's assets are written
// up to the first that fails; the next units go on.
//
// The software-read notes of units written whole wait until kNotesAtOnce
// of them are due, or Finish, and are then written in file-id order in one
// transaction of their own: their keys are random, so written group by group
// each would rewrite a page of their own table at every commit. A run that
// dies loses only the notes since the last such write, which costs the next
// scan one read each.
class GroupWriter {
 public:
  static constexpr size_t kGroupAssets = 512;
  static constexpr std::chrono::milliseconds kGroupDelay{200};
  static constexpr size_t kNotesAtOnce = 65536;

  // Told, on the writer's thread and after the commit, how many of the
  // unit's assets were written and the failure that stopped the rest.
  using Done = std::function<void(WriteUnit& unit, size_t written,
                                  const std::optional<base::Error>& failure)>;

  // Catalog writes that must come before every unit's, done on the writer's
  // thread while the units are being built. When it fails, no unit is
  // written: each is told it failed with its error.
  using Before = std::function<base::Result<void>()>;

  // Widens `wide` once the run has written a full group.
  GroupWriter(state::Store& store, WideWrites& wide, Done done, Before before = {});
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  void Put(WriteUnit unit);
  // Waits until at most `units` of those put are not yet told.
  void WaitBacklog(size_t units);
  // Writes everything put so far and waits for it.
  void Drain();
  // The failure of the work done first, once it has ended.
  std::optional<base::Error> BeforeFailure();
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
    // Commits, tells each unit's outcome and moves the software-read notes
    // of the units written whole to `notes`.
    void Commit(const Done& done, std::vector<std::pair<std::string, std::string>>& notes);

    std::optional<state::Store::WriteGroup> group;
    std::optional<base::Error> failure;  // of opening it
    size_t assets = 0;
    std::vector<WriteUnit> units;
    std::vector<size_t> written;
    std::vector<std::optional<base::Error>> failures;
  };

  void Loop();
  // Writes the notes waiting in notes_, in file-id order.
  void WriteNotes();

  state::Store& store_;
  Done done_;
  Before before_;  // emptied, under mu_, once it has run
  // Set, under mu_, before `before_` is emptied; read by the writer's thread.
  std::optional<base::Error> before_failure_;

  std::mutex mu_;
  std::condition_variable changed_;  // a unit was put, or a drain or the end asked for
  std::condition_variable idle_;     // a group was written
  std::deque<Queued> queue_;         // guarded by mu_
  size_t untold_ = 0;                // units put and not yet told; guarded by mu_
  bool writing_ = false;             // `before` runs or a group is open; guarded by mu_
  bool waiting_ = false;             // the writer waits for changed_; guarded by mu_
  bool draining_ = false;            // guarded by mu_
  bool finishing_ = false;           // guarded by mu_
  size_t written_assets_ = 0;        // the writer's thread only
  // Software-read notes (file id, revision) not yet written; the writer's
  // thread only, then Finish's.
  std::vector<std::pair<std::string, std::string>> notes_;
  WideWrites& wide_;  // the writer's thread only
  std::thread thread_;
};

}  // namespace korvalin::pipeline
