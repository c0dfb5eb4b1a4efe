/*
 * Keeps the state that tokens and sources share: a flag, a condition variable and a map of
 * callbacks, under one mutex. Cancelling sets the flag, wakes sleepers, then drains the map in
 * order of registration. A source with a parent puts a hook into the parent's map, so cancellation
 * travels down and not up.
 */
#include "internal/base/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace korvalin::base {
namespace internal {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Atomic so that IsCancelled() can poll without the lock; written under mu so that a waiter
  // can't miss it between its check and its sleep.
  std::atomic<bool> cancelled{false};                   // written under mu
  uint64_t next_id = 1;                                 // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t running_id = 0;                              // guarded by mu
  std::thread::id running_thread;                       // guarded by mu

  void Cancel() {
    std::unique_lock lock(mu);
    if (cancelled.load()) return;
    cancelled.store(true);
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    // One at a time, each outside the lock, so a callback may touch this
    // token (or remove itself) without deadlock.
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running_id = first->first;
      std::function<void()> callback = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      callback();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }
};

}  // namespace internal

bool CancelToken::IsCancelled() const { return state_ != nullptr && state_->cancelled.load(); }

bool CancelToken::WaitFor(std::chrono::steady_clock::duration timeout) const {
  if (state_ == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->cancelled.load(); });
}

uint64_t CancelToken::OnCancel(std::function<void()> callback) const {
  if (state_ == nullptr) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancelToken::RemoveCallback(uint64_t id) const {
  if (state_ == nullptr || id == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  // On the cancelling thread the running callback is further up this same stack, so waiting for it
  // would never end.
  if (state_->running_thread == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&] { return state_->running_id != id; });
}

CancelSource::CancelSource() : state_(std::make_shared<internal::CancelState>()) {}

bool CancelSource::Unobserved() const {
  // 1 is this source's own pointer; a token, or the hook in a parent's map, holds another.
  if (state_.use_count() != 1) return false;
  std::lock_guard lock(state_->mu);
  return state_->callbacks.empty() && !state_->cancelled.load();
}

CancelSource::CancelSource(const CancelToken& parent)
    : state_(std::make_shared<internal::CancelState>()), parent_(parent) {
  parent_callback_ = parent_.OnCancel([state = state_] { state->Cancel(); });
}

// Unhooks without cancelling, so tokens that outlive this source stay uncancelled. Waits while
// another thread is running the hook.
CancelSource::~CancelSource() { parent_.RemoveCallback(parent_callback_); }

void CancelSource::Cancel() { state_->Cancel(); }

}  // namespace korvalin::base
