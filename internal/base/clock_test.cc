#include "internal/base/clock.h"

#include <gtest/gtest.h>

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
  const std::time_t before = std::time(nullptr);
  const int64_t now = UnixSeconds(RealClock().Now());
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  const auto first = RealClock().Steady();
  const auto second = RealClock().Steady();
  EXPECT_LE(first, second);
}

}  // namespace
}  // namespace korvalin::base
