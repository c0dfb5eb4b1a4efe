/*
 * Implements the two clocks and the conversion to Unix seconds. The real one forwards to the
 * standard clocks, while the fake one keeps both times under one mutex, so that Advance() moves
 * them as a pair.
 */
#include "internal/base/clock.h"

#include <chrono>
#include <mutex>

namespace korvalin::base {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& RealClock() {
  // Never destroyed, so it outlives every static that may still read it.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

// Steady time starts an hour past its epoch, so subtracting an age of up to an hour doesn't go
// below zero.
FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::Set(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // floor and not duration_cast, which cuts toward zero: -1 ms gives -1 here, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace korvalin::base
