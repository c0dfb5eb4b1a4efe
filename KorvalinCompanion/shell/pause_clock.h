#pragma once

// The clock the shell's polling loops and timers pause on. The application
// uses Qt's precise timers, which run on the monotonic clock; tests hand in
// a clock they advance themselves, so a pace is checked without waiting.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace korvalin::companion::shell {

class PauseClock {
 public:
  virtual ~PauseClock() = default;

  // Calls `then` on the main thread once `pause` has passed, unless
  // `context` is gone by then. Never calls it synchronously.
  virtual void After(std::chrono::milliseconds pause, QObject* context,
                     std::function<void()> then) = 0;
};

// Qt's precise single-shot timers.
class SystemPauseClock : public PauseClock {
 public:
  void After(std::chrono::milliseconds pause, QObject* context,
             std::function<void()> then) override;
};

std::shared_ptr<PauseClock> SystemClock();

}  // namespace korvalin::companion::shell
