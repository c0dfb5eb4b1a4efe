#include "internal/base/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>

namespace korvalin::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock;
  const auto steady = clock.Steady();
  EXPECT_EQ(UnixSeconds(clock.Now()), 1700000000);

  clock.Advance(90s);
  EXPECT_EQ(UnixSeconds(clock.Now()), 1700000090);
  EXPECT_EQ(clock.Steady() - steady, 90s);

  // Setting the wall clock is a reset, not time passing.
  clock.Set(system_clock::time_point(10s));
  EXPECT_EQ(UnixSeconds(clock.Now()), 10);
  EXPECT_EQ(clock.Steady() - steady, 90s);
}

TEST(UnixSecondsTest, RoundsTowardNegativeInfinity) {
  EXPECT_EQ(UnixSeconds(system_clock::time_point(1999ms)), 1);
  EXPECT_EQ(UnixSeconds(system_clock::time_point(-1ms)), -1);
  EXPECT_EQ(UnixSeconds(system_clock::time_point(-1000ms)), -1);
  EXPECT_EQ(UnixSeconds(system_clock::time_point(-1001ms)), -2);
}

TEST(RealClockTest, IsTheSystemClock) {
  // time() reads a coarse clock that can lag the precise one by a tick, so
  // bracket with the precise clock itself.
  auto precise_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  const int64_t before = precise_seconds();
  const int64_t now = UnixSeconds(RealClock().Now());
  const int64_t after = precise_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  const auto first = RealClock().Steady();
  const auto second = RealClock().Steady();
  EXPECT_LE(first, second);
}

}  // namespace
}  // namespace korvalin::base
