#pragma once

// The main window's content: the administrator gate while no session is
// open, the shell while one is; and the window's slow heartbeat, a probe of
// the daemon's port every 4 s that also ends a session whose time is up.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>

#include "KorvalinCompanion/model/companion_app_model.h"

class QVBoxLayout;

namespace korvalin::companion::app {

inline constexpr std::chrono::milliseconds kReachabilityInterval{4000};

// The shell shown while a session is open.
QWidget* MakeAppShellView(model::CompanionAppModel& model, QWidget* parent);

class ContentView : public QWidget {
 public:
  explicit ContentView(model::CompanionAppModel& model, QWidget* parent = nullptr);

  // The view shown now: the gate or the shell.
  QWidget* Current() const { return current_; }

 private:
  // Shows the view for the session state and restarts the heartbeat.
  void ShowForSession();
  void StartReachabilityLoop();
  void ReachabilityPass(uint64_t loop);

  model::CompanionAppModel& model_;
  QVBoxLayout* layout_;
  QPointer<QWidget> current_;
  // The probe of the running loop, taken once per loop; shared with the
  // probe in flight so that it outlives this view if need be.
  std::shared_ptr<const model::DaemonHealthProbe> probe_;
  QTimer pause_;
  uint64_t loop_ = 0;  // the running loop's number; a new number ends the old loop
};

}  // namespace korvalin::companion::app
