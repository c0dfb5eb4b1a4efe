/*
 * Repeats an asynchronous pass while the service runs, pausing on the supplied clock in between.
 * Start subscribes to isRunningChanged and calls Restart, which takes a new generation number and
 * launches Step; Step awaits the pass and then schedules the next Launch. Work left from an
 * earlier generation is not aborted but drops out when it next checks its number.
 */
#include "KorvalinCompanion/shell/polling.h"

#include "KorvalinCompanion/shell/shell_rules.h"

namespace korvalin::companion::shell {

namespace {

using std::chrono::milliseconds;

// Free coroutines with their arguments by value: a pass may outlive the
// loop that started it.
QCoro::Task<std::optional<milliseconds>> ShellPass(QPointer<model::CompanionAppModel> model,
                                                   QPointer<model::LibraryAdminModel> libraries) {
  if (!model) co_return std::nullopt;
  co_await model->refreshStatus();
  // Either object may be destroyed during the await, so both pointers are tested again before use;
  // an empty result ends the loop.
  if (!model || !libraries) co_return std::nullopt;
  // The configuration as it is now: the owner may have changed it.
  const core::ConfigModel config = model->config();
  co_await libraries->reload(config.port, config.tls_enabled, config.data_dir);
  if (!model || !libraries) co_return std::nullopt;
  co_return ShellRefreshPause(model->scanStatus(), model->storageStatus());
}

QCoro::Task<std::optional<milliseconds>> SettingsPass(QPointer<model::CompanionAppModel> model) {
  if (!model) co_return std::nullopt;
  co_await model->refreshStatus();
  // The model is not touched after the await, so no second null test is needed here.
  co_return kSettingsPause;
}

}  // namespace

void LoadOfflineLibraryList(const model::CompanionAppModel& model,
                            model::LibraryAdminModel& libraries) {
  libraries.applyLibraries(model::ReadOfflineLibraries(model.config().data_dir),
                           /*offline=*/true);
}

RunningKeyedLoop::RunningKeyedLoop(model::CompanionAppModel& model,
                                   std::shared_ptr<PauseClock> clock, Pass pass,
                                   std::function<void()> when_stopped, QObject* parent)
    : QObject(parent),
      model_(model),
      clock_(std::move(clock)),
      pass_(std::move(pass)),
      when_stopped_(std::move(when_stopped)) {}

void RunningKeyedLoop::Start() {
  // A second Start would otherwise connect the signal twice and restart twice per change.
  if (active_) return;
  active_ = true;
  key_ = connect(&model_, &model::CompanionAppModel::isRunningChanged, this,
                 &RunningKeyedLoop::Restart);
  Restart();
}

void RunningKeyedLoop::Stop() {
  active_ = false;
  // A pass or pause still pending finds its number stale when it resumes, even if Start has been
  // called again by then.
  ++generation_;
  disconnect(key_);
}

void RunningKeyedLoop::Restart() {
  if (!active_) return;
  // The number advances before the running check, so a stop also invalidates older work. If run 1
  // is pausing while the service stops and starts again, the number reaches 3 and the old timer
  // does nothing.
  const uint64_t generation = ++generation_;
  if (!model_.isRunning()) {
    if (when_stopped_) when_stopped_();
    return;
  }
  Launch(generation);
}

void RunningKeyedLoop::Launch(uint64_t generation) {
  QCoro::connect(Step(generation), this, [] {});
}

QCoro::Task<void> RunningKeyedLoop::Step(uint64_t generation) {
  QPointer<RunningKeyedLoop> self(this);
  // A count rather than a flag, because a restart can launch a new pass while the cancelled one is
  // still waiting.
  ++passing_;
  std::optional<milliseconds> pause = co_await pass_();
  if (!self) co_return;
  --passing_;
  emit passFinished();
  // A slot on passFinished may delete or stop the loop, so both conditions are tested after the
  // emit.
  if (!self || !Current(generation)) co_return;
  if (!model_.isRunning()) {
    if (when_stopped_) when_stopped_();
    co_return;
  }
  if (!pause) co_return;
  clock_->After(*pause, this, [this, generation] {
    // The state can change during the pause, so it is checked again when the timer fires.
    if (Current(generation) && model_.isRunning()) Launch(generation);
  });
}

std::unique_ptr<RunningKeyedLoop> MakeShellRefreshLoop(model::CompanionAppModel& model,
                                                       model::LibraryAdminModel& libraries,
                                                       std::shared_ptr<PauseClock> clock) {
  QPointer<model::CompanionAppModel> model_ptr(&model);
  QPointer<model::LibraryAdminModel> libraries_ptr(&libraries);
  return std::make_unique<RunningKeyedLoop>(
      model, std::move(clock),
      [model_ptr, libraries_ptr] { return ShellPass(model_ptr, libraries_ptr); },
      [model_ptr, libraries_ptr] {
        if (model_ptr && libraries_ptr) LoadOfflineLibraryList(*model_ptr, *libraries_ptr);
      });
}

std::unique_ptr<RunningKeyedLoop> MakeSettingsRefreshLoop(model::CompanionAppModel& model,
                                                          std::shared_ptr<PauseClock> clock) {
  QPointer<model::CompanionAppModel> model_ptr(&model);
  // The null callback becomes an empty std::function, which Restart and Step test before calling.
  return std::make_unique<RunningKeyedLoop>(
      model, std::move(clock), [model_ptr] { return SettingsPass(model_ptr); }, nullptr);
}

}  // namespace korvalin::companion::shell
