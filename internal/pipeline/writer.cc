#include "internal/pipeline/writer.h"

namespace korvalin::pipeline {

GroupWriter::GroupWriter(state::Store& store, Done done)
    : store_(store), done_(std::move(done)), thread_([this] { Loop(); }) {}

GroupWriter::~GroupWriter() { Finish(); }

void GroupWriter::Put(WriteUnit unit) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(unit), std::chrono::steady_clock::now()});
    wake = waiting_;
  }
  // A writer busy with earlier units takes this one when it is done.
  if (wake) changed_.notify_all();
}

void GroupWriter::Drain() {
  std::unique_lock lock(mu_);
  draining_ = true;
  changed_.notify_all();
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  draining_ = false;
}

void GroupWriter::Finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (!thread_.joinable()) return;
  thread_.join();
  if (!widened_) return;
  (void)store_.SetPageCacheKiB(kReadOncePageCacheKiB);
  (void)store_.SetAutoCheckpointPages(kCheckpointPages);
  (void)store_.Checkpoint();
}

void GroupWriter::Loop() {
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
    // few assets keeps its small cache and its memory. Only a speed-up: the
    // writes are the same without it.
    if (!widened_ && written_assets_ >= kGroupAssets) {
      (void)store_.SetPageCacheKiB(kWritingPageCacheKiB);
      (void)store_.SetAutoCheckpointPages(kWritingCheckpointPages);
      widened_ = true;
    }
    Group group(store_.BeginWriteGroup());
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
    group.Commit(done_);
    lock.lock();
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
    if (!failed) {
      for (const auto& [file_id, revision] : unit.software_read) {
        // Only spares a later scan one read: failing to note it costs
        // nothing else.
        (void)group->MarkSoftwareRead(file_id, revision);
      }
    }
  }
  units.push_back(std::move(unit));
  this->written.push_back(written);
  failures.push_back(std::move(failed));
}

void GroupWriter::Group::Commit(const Done& done) {
  if (group) {
    if (auto committed = group->Commit(); !committed) {
      for (size_t u = 0; u < units.size(); ++u) {
        written[u] = 0;
        failures[u] = committed.error();
      }
    }
  }
  for (size_t u = 0; u < units.size(); ++u) done(units[u], written[u], failures[u]);
}

}  // namespace korvalin::pipeline
