/*
 * Backs the pause interface with single-shot timers, which drop the callback if the context object
 * dies first and need a running event loop.
 */
#include "KorvalinCompanion/shell/pause_clock.h"

#include <QTimer>

namespace korvalin::companion::shell {

void SystemPauseClock::After(std::chrono::milliseconds pause, QObject* context,
                             std::function<void()> then) {
  QTimer::singleShot(pause, Qt::PreciseTimer, context, std::move(then));
}

std::shared_ptr<PauseClock> SystemClock() { return std::make_shared<SystemPauseClock>(); }

}  // namespace korvalin::companion::shell
