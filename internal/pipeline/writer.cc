#include "internal/pipeline/writer.h"

namespace korvalin::pipeline {

GroupWriter::GroupWriter(state::Store& store, Done done)
    : store_(store), done_(std::move(done)), thread_([this] { Loop(); }) {}

GroupWriter::~GroupWriter() { Finish(); }

void GroupWriter::Put(WriteUnit unit) {
  {
    std::lock_guard lock(mu_);
    queued_assets_ += unit.built.size();
    queue_.push_back({std::move(unit), std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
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
  if (thread_.joinable()) thread_.join();
}

void GroupWriter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A full group, the first unit's deadline, a drain or the end.
    while (queued_assets_ < kGroupAssets && !((draining_ || finishing_) && !queue_.empty())) {
      if (queue_.empty()) {
        if (finishing_) return;
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, queue_.front().at + kGroupDelay) ==
                 std::cv_status::timeout) {
        break;
      }
    }
    std::vector<WriteUnit> units;
    size_t assets = 0;
    while (!queue_.empty() && assets < kGroupAssets) {
      assets += queue_.front().unit.built.size();
      units.push_back(std::move(queue_.front().unit));
      queue_.pop_front();
    }
    queued_assets_ -= assets;
    writing_ = true;
    lock.unlock();
    Write(units);
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

void GroupWriter::Write(std::vector<WriteUnit>& units) {
  std::vector<size_t> written(units.size(), 0);
  std::vector<std::optional<base::Error>> failures(units.size());
  auto group = store_.BeginWriteGroup();
  if (!group) {
    for (auto& failure : failures) failure = group.error();
  } else {
    for (size_t u = 0; u < units.size(); ++u) {
      for (const BuiltAsset& built : units[u].built) {
        if (auto upserted = group->UpsertAsset(built.record); !upserted) {
          failures[u] = upserted.error();
          break;
        }
        ++written[u];
      }
      if (failures[u]) continue;
      for (const auto& [file_id, revision] : units[u].software_read) {
        // Only spares a later scan one read: failing to note it costs
        // nothing else.
        (void)group->MarkSoftwareRead(file_id, revision);
      }
    }
    if (auto committed = group->Commit(); !committed) {
      for (size_t u = 0; u < units.size(); ++u) {
        written[u] = 0;
        failures[u] = committed.error();
      }
    }
  }
  for (size_t u = 0; u < units.size(); ++u) done_(units[u], written[u], failures[u]);
}

}  // namespace korvalin::pipeline
