/*
 * Runs the service's starts, stops and switches for the sidebar and the settings sheet. Each start
 * and each keep-running flip is a coroutine that holds the controls, the models and the log by
 * QPointer, since they can be destroyed while it is suspended. Stops and the TLS switch finish
 * within the call. A start checks the admin session, starts the daemon, refreshes the status,
 * writes its log line and then clears the progress flag and emits the finish signal, in that
 * order.
 */
#include "KorvalinCompanion/shell/service_controls.h"

#include <QCoroTask>
#include <QPointer>

#include "KorvalinCompanion/core/admin_login.h"
#include "KorvalinCompanion/shell/polling.h"
#include "KorvalinCompanion/shell/shell_rules.h"

namespace korvalin::companion::shell {

using model::AppEventLevel;

// The tasks reach the controls' private setters through this.
class StartTaskAccess {
 public:
  // Starting and Finished are overloaded for both kinds of controls, so each start task can drive
  // its own through the same names.
  static void Starting(SidebarServiceControls& c, bool v) { c.SetStarting(v); }
  static void ClearError(SidebarServiceControls& c) { c.SetStartError(std::nullopt); }
  static void Error(SidebarServiceControls& c, const std::string& e) { c.SetStartError(e); }
  static void Finished(SidebarServiceControls& c) { emit c.startFinished(); }
  static void Starting(SettingsServiceControls& c, bool v) { c.SetStarting(v); }
  static void Finished(SettingsServiceControls& c) { emit c.startFinished(); }
};

namespace {

std::string Source() { return std::string(kServiceSource); }

// Ends an expired session, then starts the daemon while one is still open.
QCoro::Task<base::Result<void>> StartAsAdmin(QPointer<model::CompanionAppModel> model) {
  // Has to come before the check: a session that has run out would otherwise still count as
  // unlocked.
  model->expireSessionIfNeeded();
  if (!model->isUnlocked()) {
    co_return std::unexpected(
        core::AdminLoginError{core::AdminLoginError::Case::kLocked}.ToError());
  }
  co_return co_await model->startDaemon();
}

// A start with the library reload that the settings start lacks. Pointers are tested again after a
// suspension, because a test made before a co_await says nothing about what is alive after it.
QCoro::Task<void> SidebarStart(QPointer<SidebarServiceControls> self,
                               QPointer<model::CompanionAppModel> model,
                               QPointer<model::LibraryAdminModel> libraries,
                               QPointer<model::AppEventLog> log) {
  // Runs before the first suspension, so the caller sees the flag set and the old error gone when
  // startService() returns.
  if (self) {
    StartTaskAccess::ClearError(*self);
    StartTaskAccess::Starting(*self, true);
  }
  base::Result<void> started = co_await StartAsAdmin(model);
  // Without the model there is nothing to refresh or report; the task ends with no log line and no
  // finish signal.
  if (!model) co_return;
  if (started) {
    co_await model->refreshStatus();
    if (model && libraries) {
      // A copy in the coroutine's frame, so port, TLS flag and directory stay valid if the model
      // changes or goes away during the reload.
      const core::ConfigModel config = model->config();
      co_await libraries->reload(config.port, config.tls_enabled, config.data_dir);
    }
    if (model && log)
      log->append(AppEventLevel::kInfo, Source(), StartedLine(model->config().port));
  } else {
    const std::string description = started.error().Message();
    if (self) StartTaskAccess::Error(*self, description);
    if (log) log->append(AppEventLevel::kError, Source(), StartFailedLine(description));
  }
  // After the log line on purpose: whoever reacts to the flag or to startFinished() finds the
  // entry already written.
  if (self) {
    StartTaskAccess::Starting(*self, false);
    StartTaskAccess::Finished(*self);
  }
}

// Unlike the sidebar's start, this one reloads no library list and keeps no error text; a failure
// shows up only in the log, as the bare message.
QCoro::Task<void> SettingsStart(QPointer<SettingsServiceControls> self,
                                QPointer<model::CompanionAppModel> model,
                                QPointer<model::AppEventLog> log) {
  if (self) StartTaskAccess::Starting(*self, true);
  base::Result<void> started = co_await StartAsAdmin(model);
  if (!model) co_return;
  if (started) {
    co_await model->refreshStatus();
    if (log) log->append(AppEventLevel::kInfo, Source(), std::string(kSettingsStartedLine));
  } else if (log) {
    log->append(AppEventLevel::kError, Source(), started.error().Message());
  }
  if (self) {
    StartTaskAccess::Starting(*self, false);
    StartTaskAccess::Finished(*self);
  }
}

// The finish signal follows a failure as well as a success, so a listener can set its switch back
// to what is really stored.
QCoro::Task<void> KeepRunning(QPointer<SettingsServiceControls> self,
                              QPointer<model::CompanionAppModel> model,
                              QPointer<model::AppEventLog> log, bool keep_running) {
  base::Result<void> stored = co_await model->setKeepRunningAfterQuit(keep_running);
  if (log) {
    if (stored) {
      log->append(AppEventLevel::kInfo, Source(),
                  std::string(keep_running ? kKeepRunningOnLine : kKeepRunningOffLine));
    } else {
      log->append(AppEventLevel::kError, Source(), stored.error().Message());
    }
  }
  if (self) emit self->keepRunningFinished();
}

}  // namespace

SidebarServiceControls::SidebarServiceControls(model::CompanionAppModel& model,
                                               model::LibraryAdminModel& libraries,
                                               model::AppEventLog& log, QObject* parent)
    : QObject(parent), model_(model), libraries_(libraries), log_(log) {}

void SidebarServiceControls::startService() {
  // Not tied to the sidebar: the task runs to its end.
  QCoro::connect(SidebarStart(this, &model_, &libraries_, &log_), &model_, [] {});
}

// The service is stopped first, so the list loaded from the file is not mixed up with a running
// daemon's.
void SidebarServiceControls::stopService() {
  model_.stopServiceAsAdmin();
  LoadOfflineLibraryList(model_, libraries_);
  log_.append(AppEventLevel::kInfo, Source(), std::string(kStoppedLine));
}

void SidebarServiceControls::SetStarting(bool starting) {
  // Signals go out for real changes only; setting the same value twice makes no listener redraw.
  if (is_starting_ == starting) return;
  is_starting_ = starting;
  emit isStartingChanged();
}

void SidebarServiceControls::SetStartError(std::optional<std::string> error) {
  if (start_error_ == error) return;
  start_error_ = std::move(error);
  emit startErrorChanged();
}

SettingsServiceControls::SettingsServiceControls(model::CompanionAppModel& model,
                                                 model::AppEventLog& log, QObject* parent)
    : QObject(parent), model_(model), log_(log) {}

void SettingsServiceControls::startFromSettings() {
  QCoro::connect(SettingsStart(this, &model_, &log_), &model_, [] {});
}

void SettingsServiceControls::stopFromSettings() {
  model_.stopServiceAsAdmin();
  log_.append(AppEventLevel::kInfo, Source(), std::string(kSettingsStoppedLine));
}

void SettingsServiceControls::setKeepRunning(bool keep_running) {
  // Every flip runs its own task.
  QCoro::connect(KeepRunning(this, &model_, &log_, keep_running), &model_, [] {});
}

void SettingsServiceControls::setTLSEnabled(bool enabled) {
  if (model_.isRunning()) return;
  // Changes one field of a copy and hands the whole configuration back, leaving the other settings
  // as they were.
  core::ConfigModel config = model_.config();
  config.tls_enabled = enabled;
  model_.setConfig(std::move(config));
  // A failed save leaves the choice in memory; the next save stores it.
  [[maybe_unused]] base::Result<void> saved = model_.saveConfig();
}

void SettingsServiceControls::SetStarting(bool starting) {
  if (is_starting_ == starting) return;
  is_starting_ = starting;
  emit isStartingChanged();
}

}  // namespace korvalin::companion::shell
