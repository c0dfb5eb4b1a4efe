#include "internal/state/write_gate.h"

#include <map>
#include <utility>

namespace korvalin::state::sqlite {

std::shared_ptr<WriteGate> WriteGate::For(dev_t device, ino_t inode) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriteGate>> gates;
  std::lock_guard lock(mu);
  std::weak_ptr<WriteGate>& slot = gates[{device, inode}];
  std::shared_ptr<WriteGate> gate = slot.lock();
  if (gate == nullptr) {
    // Entries of closed catalogs go once nobody holds them.
    std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
    gate = std::make_shared<WriteGate>();
    gates[{device, inode}] = gate;
  }
  return gate;
}

bool WriteGate::Overdue(std::chrono::steady_clock::time_point now) const {
  return !queue_.empty() && now - queue_.front()->since >= kPatience;
}

bool WriteGate::Enter(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!held_ && !Overdue(now)) {
    held_ = true;
    return true;
  }
  Waiter me{.since = now};
  auto position = queue_.insert(queue_.end(), &me);
  // Admitted by a leaving holder, or the gate is free and no one before
  // this waiter is still waiting.
  auto my_turn = [&] { return me.admitted || (!held_ && queue_.front() == &me); };
  if (cv_.wait_until(lock, now + timeout, my_turn)) {
    if (!me.admitted) {
      queue_.erase(position);
      held_ = true;
    }
    return true;
  }
  queue_.erase(position);
  // Whoever was behind may be first now.
  cv_.notify_all();
  return false;
}

void WriteGate::Leave() {
  std::lock_guard lock(mu_);
  if (Overdue(std::chrono::steady_clock::now())) {
    // Straight to the longest waiter: the one leaving cannot take the turn
    // back before that waiter wakes.
    queue_.front()->admitted = true;
    queue_.pop_front();
  } else {
    held_ = false;
  }
  cv_.notify_all();
}

size_t WriteGate::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace korvalin::state::sqlite
