#pragma once

// The threads that run request handlers. Private to httpx.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvalin::httpx::internal {

// WorkerPool runs tasks on at most `max_threads` threads; more tasks wait in
// line. A thread starts when a task finds none idle, and a thread beyond the
// first `keep_threads` ends once it has had nothing to do for `idle_exit`, so
// the threads of a burst (and the memory they hold) go away after it.
//
// An idle worker (at most two at a time) spins briefly before it sleeps: under load the next task
// usually comes within microseconds, and a sleeping thread costs two system
// calls and a context switch to wake. Thread-safe.
class WorkerPool {
 public:
  struct Limits {
    int max_threads = 1;
    int keep_threads = 2;
    std::chrono::milliseconds idle_exit = std::chrono::seconds(10);
  };

  explicit WorkerPool(Limits limits);
  // Runs the tasks still queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::move_only_function<void()> task);

  // Threads alive now.
  size_t Threads() const;
  // Waits until at most `n` threads are alive or `timeout` has passed;
  // whether they were.
  bool WaitForThreadsAtMost(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Run(std::list<std::thread>::iterator self);
  void Spin(std::unique_lock<std::mutex>& lock);
  // Ends the calling worker: it leaves threads_, joins the worker that ended
  // before it, and stays behind for the next one (or the destructor) to join.
  void Exit(std::unique_lock<std::mutex>& lock, std::list<std::thread>::iterator self);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                         // tasks queued, or stopping
  mutable std::condition_variable exited_cv_;          // a thread left threads_
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by mu_
  std::list<std::thread> threads_;                     // guarded by mu_
  std::thread exited_;              // guarded by mu_; the last worker that ended, not joined yet
  size_t idle_ = 0;                 // guarded by mu_
  size_t spinning_ = 0;             // guarded by mu_
  size_t sleeping_ = 0;             // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  std::atomic<size_t> queued_ = 0;  // tasks_.size(), read without mu_
};

}  // namespace korvalin::httpx::internal
