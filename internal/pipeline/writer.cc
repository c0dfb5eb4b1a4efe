#include "internal/pipeline/writer.h"

#include <algorithm>
#include <iterator>

namespace korvalin::pipeline {

WideWrites::~WideWrites() { Narrow(); }

void WideWrites::Narrow() {
  if (!widened_) return;
  widened_ = false;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  // Tuning only: a setting that does not take costs speed, never data, and
  // the writes' own results report a broken connection.
  (void)store_.SetPageCacheKiB(kReadOncePageCacheKiB);
  (void)store_.SetAutoCheckpointPages(kCheckpointPages);
  (void)store_.Checkpoint();
}

void WideWrites::Widen() {
  if (widened_) return;
  // Tuning only, as in Narrow.
  (void)store_.SetPageCacheKiB(kWritingPageCacheKiB);
  (void)store_.SetAutoCheckpointPages(kWritingCheckpointPages);
  widened_ = true;
  stopping_ = false;
  checkpointer_ = std::thread([this] { CheckpointLoop(); });
}

void WideWrites::CheckpointLoop() {
  // Without a connection of its own the writer checkpoints alone, as before.
  base::Result<std::unique_ptr<state::Store>> own =
      state::Store::Open(state_path_, {.read_once = true});
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_.wait_for(lock, kCheckpointEvery, [this] { return stopping_; })) break;
    if (!own) continue;
    lock.unlock();
    // Passive: it never holds up the writer, and copies what the writer's
    // commits added since the last one.
    (void)(*own)->Checkpoint();
    lock.lock();
  }
  lock.unlock();
  // The connection only ever checkpointed: closing it loses nothing.
  if (own) (void)(*own)->Close();
}

GroupWriter::GroupWriter(state::Store& store, WideWrites& wide, Done done, Before before)
    : store_(store),
      done_(std::move(done)),
      before_(std::move(before)),
      writing_(static_cast<bool>(before_)),
      wide_(wide),
      thread_([this] { Loop(); }) {}

GroupWriter::~GroupWriter() { Finish(); }

void GroupWriter::Put(WriteUnit unit) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(unit), std::chrono::steady_clock::now()});
    ++untold_;
    wake = waiting_;
  }
  // A writer busy with earlier units takes this one when it is done.
  if (wake) changed_.notify_all();
}

void GroupWriter::WaitBacklog(size_t units) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this, units] { return untold_ <= units; });
}

void GroupWriter::Drain() {
  std::unique_lock lock(mu_);
  draining_ = true;
  changed_.notify_all();
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  draining_ = false;
}

std::optional<base::Error> GroupWriter::BeforeFailure() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !before_; });
  return before_failure_;
}

void GroupWriter::Finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (!thread_.joinable()) return;
  thread_.join();
  WriteNotes();
}

void GroupWriter::Loop() {
  if (before_) {
    base::Result<void> done = before_();
    std::lock_guard lock(mu_);
    if (!done) before_failure_ = done.error();
    before_ = nullptr;
    writing_ = false;
    idle_.notify_all();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (finishing_) return;
      waiting_ = true;
      changed_.wait(lock);
      waiting_ = false;
    }
    // The group is open from its first unit on, and its units are written
    // as they come, while the tasks build the next ones; only the commit
    // waits for a full group, the first unit's deadline, a drain or the end.
    const auto deadline = queue_.front().at + kGroupDelay;
    writing_ = true;
    lock.unlock();
    // Only once the run has written a full group: a rescan that writes a
    // few assets keeps its small cache and its memory.
    if (written_assets_ >= kGroupAssets) wide_.Widen();
    Group group(before_failure_
                    ? base::Result<state::Store::WriteGroup>(std::unexpected(*before_failure_))
                    : store_.BeginWriteGroup());
    lock.lock();
    for (;;) {
      std::vector<WriteUnit> units;
      while (!queue_.empty() && group.assets < kGroupAssets) {
        group.assets += queue_.front().unit.built.size();
        units.push_back(std::move(queue_.front().unit));
        queue_.pop_front();
      }
      if (!units.empty()) {
        lock.unlock();
        for (WriteUnit& unit : units) group.Write(std::move(unit));
        lock.lock();
      }
      const bool due = std::chrono::steady_clock::now() >= deadline;
      if (!queue_.empty() && group.assets < kGroupAssets && !due) continue;
      if (group.assets >= kGroupAssets || draining_ || finishing_ || due) break;
      waiting_ = true;
      changed_.wait_until(lock, deadline);
      waiting_ = false;
    }
    written_assets_ += group.assets;
    lock.unlock();
    group.Commit(done_, notes_);
    if (notes_.size() >= kNotesAtOnce) WriteNotes();
    lock.lock();
    untold_ -= group.units.size();
    writing_ = false;
    idle_.notify_all();
  }
}

GroupWriter::Group::Group(base::Result<state::Store::WriteGroup> opened) {
  if (opened) {
    group.emplace(std::move(*opened));
  } else {
    failure = opened.error();
  }
}

void GroupWriter::Group::Write(WriteUnit unit) {
  size_t written = 0;
  std::optional<base::Error> failed = failure;
  if (!failed) {
    for (const BuiltAsset& built : unit.built) {
      if (auto upserted = group->UpsertAsset(built.record); !upserted) {
        failed = upserted.error();
        break;
      }
      ++written;
    }
  }
  units.push_back(std::move(unit));
  this->written.push_back(written);
  failures.push_back(std::move(failed));
}

void GroupWriter::Group::Commit(const Done& done,
                                std::vector<std::pair<std::string, std::string>>& notes) {
  if (group) {
    if (auto committed = group->Commit(); !committed) {
      for (size_t u = 0; u < units.size(); ++u) {
        written[u] = 0;
        failures[u] = committed.error();
      }
    }
  }
  for (size_t u = 0; u < units.size(); ++u) {
    if (!failures[u]) {
      std::move(units[u].software_read.begin(), units[u].software_read.end(),
                std::back_inserter(notes));
    }
    done(units[u], written[u], failures[u]);
  }
}

void GroupWriter::WriteNotes() {
  if (notes_.empty()) return;
  std::sort(notes_.begin(), notes_.end());
  // Only spares a later scan one read each: failing to note them costs
  // nothing else.
  if (auto group = store_.BeginWriteGroup()) {
    for (const auto& [file_id, revision] : notes_) {
      (void)group->MarkSoftwareRead(file_id, revision);  // see above
    }
    (void)group->Commit();  // see above
  }
  notes_.clear();
  notes_.shrink_to_fit();
}

}  // namespace korvalin::pipeline
