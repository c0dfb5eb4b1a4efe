#pragma once

// Time behind an interface, so rules about ages and intervals are tested
// without sleeping.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace korvalin::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for published times.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time, for ages and time-outs.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The process's real clock; lives for the whole program.
Clock& RealClock();

// A clock that moves only when told. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  // Moves both the wall clock and the monotonic clock forward.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock only: like a real clock being reset, the monotonic
  // clock does not jump.
  void Set(std::chrono::system_clock::time_point now);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;     // guarded by mu_
  std::chrono::steady_clock::time_point steady_;  // guarded by mu_
};

// Whole Unix seconds of a time point (rounded toward negative infinity).
int64_t UnixSeconds(std::chrono::system_clock::time_point t);

}  // namespace korvalin::base
