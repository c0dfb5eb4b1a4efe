#pragma once

// The shell's periodic work: a polling task keyed by whether the service
// runs, like a view's task that the window framework restarts whenever its
// key changes, and the two loops built on it (the shell's status and library
// refresh, the settings sheet's status refresh).

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/shell/pause_clock.h"

namespace korvalin::companion::shell {

// Fills `libraries` from the daemon's libraries file without asking the
// daemon: an empty list when the file is missing or does not decode.
void LoadOfflineLibraryList(const model::CompanionAppModel& model,
                            model::LibraryAdminModel& libraries);

// RunningKeyedLoop runs `pass` again and again while the service runs: each
// pass gives the pause before the next one, or nothing to end the loop. Start
// begins the task; any change of `isRunning` cancels it and starts it afresh,
// so a start polls at once and a stop ends the polling. A task that starts
// while the service is stopped, or a loop that finds it stopped after a
// pass, calls `when_stopped` (when given) and ends. A cancelled task
// completes the pass it is in and skips its pause. Stop, or the loop's
// destruction, cancels it for good. Main thread only.
class RunningKeyedLoop : public QObject {
  Q_OBJECT

 public:
  using Pass = std::function<QCoro::Task<std::optional<std::chrono::milliseconds>>()>;

  RunningKeyedLoop(model::CompanionAppModel& model, std::shared_ptr<PauseClock> clock, Pass pass,
                   std::function<void()> when_stopped, QObject* parent = nullptr);

  void Start();
  void Stop();
  bool IsActive() const { return active_; }
  // A pass is waiting for the daemon; tests let it end before the loop goes.
  bool Passing() const { return passing_ > 0; }

 signals:
  // A pass finished (cancelled or not); tests wait on it.
  void passFinished();

 private:
  void Restart();
  void Launch(uint64_t generation);
  QCoro::Task<void> Step(uint64_t generation);
  bool Current(uint64_t generation) const { return active_ && generation == generation_; }

  model::CompanionAppModel& model_;
  std::shared_ptr<PauseClock> clock_;
  Pass pass_;
  std::function<void()> when_stopped_;
  bool active_ = false;
  int passing_ = 0;
  uint64_t generation_ = 0;
  QMetaObject::Connection key_;
};

// The shell's loop: status refresh and library reload, then 0.8 s while a
// scan is unfinished or an upload active, else 4 s; the offline list while
// the service is stopped.
std::unique_ptr<RunningKeyedLoop> MakeShellRefreshLoop(model::CompanionAppModel& model,
                                                       model::LibraryAdminModel& libraries,
                                                       std::shared_ptr<PauseClock> clock);

// The settings sheet's loop: a status refresh every 2 s; nothing while the
// service is stopped.
std::unique_ptr<RunningKeyedLoop> MakeSettingsRefreshLoop(model::CompanionAppModel& model,
                                                          std::shared_ptr<PauseClock> clock);

}  // namespace korvalin::companion::shell
