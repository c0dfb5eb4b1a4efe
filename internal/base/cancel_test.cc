/*
 * Checks the promises of tokens and sources, first on one thread and then across several. The
 * single-threaded tests cover default tokens, late and removed callbacks, and the links between
 * parent and child. The threaded ones use promises and not sleeps to bring the threads to a known
 * point.
 */
#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace korvalin::base {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, DefaultTokenIsNeverCancelled) {
  CancelToken token;
  bool ran = false;

  EXPECT_EQ(token.OnCancel([&] { ran = true; }), 0u);
  EXPECT_FALSE(token.IsCancelled());
  EXPECT_FALSE(token.WaitFor(0ms));
  token.RemoveCallback(0);
  EXPECT_FALSE(ran);
}

TEST(CancelTest, CallbacksRunOnceAndCanBeRemoved) {
  CancelSource source;
  CancelToken token = source.Token();
  int first = 0, removed = 0;
  token.OnCancel([&] { ++first; });
  const uint64_t id = token.OnCancel([&] { ++removed; });
  token.RemoveCallback(id);

  source.Cancel();
  source.Cancel();

  EXPECT_TRUE(token.IsCancelled());
  // Returns at once because the flag is checked before sleeping; otherwise the test would hang for
  // a day.
  EXPECT_TRUE(token.WaitFor(24h));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  // Registered late: runs at once, on this thread.
  int late = 0;
  EXPECT_EQ(token.OnCancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(CancelTest, UnobservedWhileNoTokenOrCallbackRemains) {
  CancelSource source;
  EXPECT_TRUE(source.Unobserved());
  {
    CancelToken token = source.Token();
    EXPECT_FALSE(source.Unobserved());
    // A callback outlives the token it was registered through.
    const uint64_t id = token.OnCancel([] {});
    token = CancelToken();
    // The token is gone, so the callback left in the map is what makes this false.
    EXPECT_FALSE(source.Unobserved());
    source.Token().RemoveCallback(id);
  }
  EXPECT_TRUE(source.Unobserved());
  source.Cancel();
  EXPECT_FALSE(source.Unobserved());
}

TEST(CancelTest, CallbackMayUseItsOwnToken) {
  CancelSource source;
  CancelToken token = source.Token();
  uint64_t id = 0;
  bool saw_cancelled = false;
  id = token.OnCancel([&] {
    saw_cancelled = token.IsCancelled();
    token.RemoveCallback(id);  // must not deadlock
    // The flag is already set, so this one runs right here, nested in the outer callback, and
    // doesn't enter the map.
    token.OnCancel([] {});
  });

  source.Cancel();

  EXPECT_TRUE(saw_cancelled);
}

TEST(CancelTest, WaitForWakesWhenAnotherThreadCancels) {
  CancelSource source;
  auto waiter =
      std::async(std::launch::async, [token = source.Token()] { return token.WaitFor(24h); });

  // May come before or after the waiter falls asleep; both orders give true.
  source.Cancel();

  EXPECT_TRUE(waiter.get());
}

TEST(CancelTest, ChildFollowsParentOnly) {
  CancelSource parent;
  CancelSource child(parent.Token());
  CancelSource sibling(parent.Token());

  sibling.Cancel();
  EXPECT_FALSE(parent.IsCancelled());
  EXPECT_FALSE(child.IsCancelled());

  parent.Cancel();
  EXPECT_TRUE(child.IsCancelled());

  // With the parent already cancelled, the hook runs inside this constructor.
  CancelSource late(parent.Token());
  EXPECT_TRUE(late.IsCancelled());
}

TEST(CancelTest, DestroyedChildIsUnregistered) {
  CancelSource parent;
  CancelToken orphan;
  {
    CancelSource child(parent.Token());
    orphan = child.Token();
  }

  parent.Cancel();

  // The destructor took the child's hook out of the parent's map, so this state was not reached.
  EXPECT_FALSE(orphan.IsCancelled());
}

TEST(CancelTest, RemoveCallbackWaitsForARunningCallback) {
  CancelSource source;
  CancelToken token = source.Token();
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  const uint64_t id = token.OnCancel([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  // A started callback has left the map, so RemoveCallback() can't simply erase it and must wait
  // on running_id.
  started.get_future().wait();

  std::promise<void> removing;
  auto remover = std::async(std::launch::async, [&] {
    removing.set_value();
    token.RemoveCallback(id);
    return finished.load();
  });
  removing.get_future().wait();
  release.set_value();

  // True means that the callback had reached its last statement before RemoveCallback() returned.
  EXPECT_TRUE(remover.get());
  canceller.join();
}

}  // namespace
}  // namespace korvalin::base
