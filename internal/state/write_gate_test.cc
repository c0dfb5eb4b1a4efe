#include "internal/state/write_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalin::state::sqlite {
namespace {

using namespace std::chrono_literals;

TEST(WriteGateTest, OneFileOneGate) {
  auto a = WriteGate::For(1, 2);
  EXPECT_EQ(WriteGate::For(1, 2), a);
  EXPECT_NE(WriteGate::For(1, 3), a);
  EXPECT_NE(WriteGate::For(2, 2), a);
}

TEST(WriteGateTest, AWaiterGivesUpAtItsTimeoutAndLeavesNoTrace) {
  WriteGate gate;
  ASSERT_TRUE(gate.Enter(0ms));
  std::thread waiter([&gate] { EXPECT_FALSE(gate.Enter(20ms)); });
  waiter.join();
  EXPECT_EQ(gate.Waiting(), 0u);
  gate.Leave();
  // Free again: the one who gave up holds nothing.
  EXPECT_TRUE(gate.Enter(0ms));
  gate.Leave();
}

// Waiters that have waited past their patience get their turns in the order
// they asked, whatever the scheduler does when the holder leaves and asks
// again at once.
TEST(WriteGateTest, WaitersPastTheirPatienceGoInArrivalOrder) {
  WriteGate gate;
  ASSERT_TRUE(gate.Enter(0ms));
  constexpr int kWaiters = 6;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(gate.Enter(60s));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      gate.Leave();
    });
    while (gate.Waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  std::this_thread::sleep_for(20ms);  // well past the few milliseconds of patience
  gate.Leave();
  // The first holder asks again: it queues behind everyone already waiting.
  ASSERT_TRUE(gate.Enter(60s));
  {
    std::lock_guard lock(mu);
    order.push_back(kWaiters);
  }
  gate.Leave();
  for (std::thread& t : waiters) t.join();

  std::vector<int> want;
  for (int i = 0; i <= kWaiters; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace korvalin::state::sqlite
