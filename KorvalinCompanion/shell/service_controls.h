#pragma once

// Starting and stopping the local service from the sidebar's footer and from
// the service settings, with what the owner sees around them: the progress
// flag, the failed start's text and one event-log line per start and stop.

#include <QObject>
#include <optional>
#include <string>

#include "KorvalinCompanion/model/app_event_log.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"

namespace korvalin::companion::shell {

// The sidebar's service state (`isStarting`, `startError`) and its two
// actions. A start runs on after the controls are gone; it then only skips
// the steps that need them, the log or the library model. Main thread only.
class SidebarServiceControls : public QObject {
  Q_OBJECT

 public:
  SidebarServiceControls(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                         model::AppEventLog& log, QObject* parent = nullptr);

  bool isStarting() const { return is_starting_; }
  const std::optional<std::string>& startError() const { return start_error_; }

  // Starts the daemon in a task of its own and returns at once.
  void startService();
  // Stops the daemon (with an open session), shows the offline list and logs
  // the stop, whether or not the daemon was stopped.
  void stopService();

 signals:
  void isStartingChanged();
  void startErrorChanged();
  // The start task ended (after its log line).
  void startFinished();

 private:
  friend class StartTaskAccess;
  void SetStarting(bool starting);
  void SetStartError(std::optional<std::string> error);

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  model::AppEventLog& log_;
  bool is_starting_ = false;
  std::optional<std::string> start_error_;
};

// The settings sheet's own start and stop and its two switches.
class SettingsServiceControls : public QObject {
  Q_OBJECT

 public:
  SettingsServiceControls(model::CompanionAppModel& model, model::AppEventLog& log,
                          QObject* parent = nullptr);

  bool isStarting() const { return is_starting_; }

  void startFromSettings();
  void stopFromSettings();
  // Stores the keep-running choice through the model (which restarts a
  // running daemon in the new mode) and logs the outcome.
  void setKeepRunning(bool keep_running);
  // Stores the TLS choice while the service is stopped; ignored while it
  // runs. The save's error is dropped: the choice stays in memory.
  void setTLSEnabled(bool enabled);

 signals:
  void isStartingChanged();
  void startFinished();
  void keepRunningFinished();

 private:
  friend class StartTaskAccess;
  void SetStarting(bool starting);

  model::CompanionAppModel& model_;
  model::AppEventLog& log_;
  bool is_starting_ = false;
};

}  // namespace korvalin::companion::shell
