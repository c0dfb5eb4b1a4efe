#include "internal/httpx/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace korvalin::httpx::internal {
namespace {

// A safety net against a hung pool, never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(30);

TEST(WorkerPoolTest, ThreadsStayWithinTheLimitAndQueuedTasksRunLater) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch three_running(3);
  std::atomic<int> started = 0;
  std::latch all_done(10);
  // Last, so that its threads are gone before what they use.
  WorkerPool pool({.max_threads = 3, .keep_threads = 3, .idle_exit = std::chrono::seconds(60)});

  for (int i = 0; i < 10; ++i) {
    pool.Post([&, released] {
      if (started.fetch_add(1) < 3) {
        three_running.count_down();
        released.wait();
      }
      all_done.count_down();
    });
  }
  three_running.wait();

  // Three tasks hold every thread; the other seven wait in line.
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(started.load(), 3);
  release.set_value();
  all_done.wait();
  EXPECT_EQ(started.load(), 10);
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(WorkerPoolTest, ThreadsBeyondTheKeptOnesEndWhenIdle) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch burst(5);
  std::promise<int> answer;
  WorkerPool pool(
      {.max_threads = 8, .keep_threads = 1, .idle_exit = std::chrono::milliseconds(20)});

  // A burst that needs five threads at once.
  for (int i = 0; i < 5; ++i) {
    pool.Post([&burst, released] {
      burst.count_down();
      released.wait();
    });
  }
  burst.wait();
  EXPECT_EQ(pool.Threads(), 5u);
  release.set_value();

  ASSERT_TRUE(pool.WaitForThreadsAtMost(1, kPatience));
  EXPECT_EQ(pool.Threads(), 1u);
  // The pool still runs work, starting threads again as needed.
  pool.Post([&] { answer.set_value(42); });
  EXPECT_EQ(answer.get_future().get(), 42);
}

TEST(WorkerPoolTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran = 0;
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    WorkerPool pool({.max_threads = 1, .keep_threads = 0, .idle_exit = std::chrono::seconds(60)});
    pool.Post([released, &ran] {
      released.wait();
      ++ran;
    });
    for (int i = 0; i < 4; ++i) pool.Post([&] { ++ran; });
    release.set_value();
  }

  EXPECT_EQ(ran.load(), 5);
}

// Idle workers beyond the two that spin sleep; tasks posted from many
// threads in bursts and trickles must wake enough of them, and none may be
// left in line.
TEST(WorkerPoolTest, TasksFromManyThreadsAllRun) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> ran = 0;
  std::latch done(kPosters * kEach);
  WorkerPool pool({.max_threads = 8, .keep_threads = 8, .idle_exit = std::chrono::seconds(60)});
  // Every thread started and idle first.
  {
    std::latch started(8);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 8; ++i) {
      pool.Post([&started, released] {
        started.count_down();
        released.wait();
      });
    }
    started.wait();
    release.set_value();
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        pool.Post([&] {
          ran.fetch_add(1, std::memory_order_relaxed);
          done.count_down();
        });
        // Now and then a pause long enough for the spinners to give up.
        if (i % 200 == p) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  done.wait();
  EXPECT_EQ(ran.load(), kPosters * kEach);
}

}  // namespace
}  // namespace korvalin::httpx::internal
