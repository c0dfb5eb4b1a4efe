#include "internal/httpx/worker_pool.h"

#include <algorithm>
#include <utility>

namespace korvalin::httpx::internal {

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);
// Idle workers that spin at once; the rest sleep at once. More spinners only
// burn the cores the I/O threads need, since one of them takes the next task.
constexpr size_t kMaxSpinning = 2;

}  // namespace

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  exited_cv_.wait(lock, [&] { return threads_.empty(); });
  std::thread last = std::move(exited_);
  lock.unlock();
  // The last worker to end joined the one before it, and so on.
  if (last.joinable()) last.join();
}

void WorkerPool::Post(std::move_only_function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  queued_.store(tasks_.size(), std::memory_order_release);
  const size_t max = static_cast<size_t>(std::max(1, limits_.max_threads));
  if (tasks_.size() > idle_ && threads_.size() < max) {
    auto self = threads_.emplace(threads_.end());
    // Starts once the lock is released, with its own handle in place.
    *self = std::thread([this, self] { Run(self); });
  } else if (sleeping_ > 0 && tasks_.size() > spinning_) {
    lock.unlock();
    cv_.notify_one();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool WorkerPool::WaitForThreadsAtMost(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return exited_cv_.wait_for(lock, timeout, [&] { return threads_.size() <= n; });
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    if (tasks_.empty() && !stop_ && spinning_ < kMaxSpinning) Spin(lock);
    bool rested = false;
    if (tasks_.empty() && !stop_) {
      ++sleeping_;
      rested = !cv_.wait_for(lock, limits_.idle_exit, [&] { return stop_ || !tasks_.empty(); });
      --sleeping_;
    }
    --idle_;
    if (tasks_.empty()) {
      const bool spare = threads_.size() > static_cast<size_t>(std::max(0, limits_.keep_threads));
      if (stop_ || (rested && spare)) return Exit(lock, self);
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    lock.unlock();
    task();
    task = nullptr;  // release what it holds before waiting again
    lock.lock();
  }
}

void WorkerPool::Exit(std::unique_lock<std::mutex>& lock, std::list<std::thread>::iterator self) {
  std::thread me = std::move(*self);
  threads_.erase(self);
  std::thread previous = std::exchange(exited_, std::move(me));
  exited_cv_.notify_all();
  lock.unlock();
  // Nothing of the pool is touched from here: the destructor may be running.
  if (previous.joinable()) previous.join();
}

// Waits for a task without the lock and without sleeping, for a moment.
void WorkerPool::Spin(std::unique_lock<std::mutex>& lock) {
  ++spinning_;
  lock.unlock();
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    __builtin_ia32_pause();
  }
  lock.lock();
  --spinning_;
}

}  // namespace korvalin::httpx::internal
