#pragma once

// A fixed set of threads that run one piece of work on every thread at once,
// round after round. Kept from round to round: a thread that ends hands its
// stack back to the system, which flushes the address translations of every
// CPU the process runs on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalin::base {

class TaskThreads {
 public:
  explicit TaskThreads(int count) {
    threads_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] { Loop(static_cast<size_t>(i)); });
    }
  }

  ~TaskThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  size_t size() const { return threads_.size(); }

  // Runs `work` once on every thread, with the thread's number; returns when
  // every call has returned.
  void RunOnAll(const std::function<void(size_t thread)>& work) {
    std::unique_lock lock(mu_);
    work_ = &work;
    running_ = threads_.size();
    ++round_;
    start_.notify_all();
    done_.wait(lock, [this] { return running_ == 0; });
    work_ = nullptr;
  }

 private:
  void Loop(size_t thread) {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const std::function<void(size_t)>* work = work_;
      lock.unlock();
      (*work)(thread);
      lock.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(size_t)>* work_ = nullptr;  // guarded by mu_
  uint64_t round_ = 0;                                 // guarded by mu_
  size_t running_ = 0;                                 // guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace korvalin::base
