/*
 * Swaps the window between the login gate and the shell whenever the session opens or closes, and
 * keeps checking whether the daemon can be reached. Each swap discards the old view and starts a
 * new numbered loop. Within a loop, a pass probes the port, updates the model and then arms a
 * single-shot timer for the next pass.
 */
#include "KorvalinCompanion/app/content_view.h"

#include <QAccessible>
#include <QVBoxLayout>

#include "KorvalinCompanion/app/admin_login_view.h"
#include "KorvalinCompanion/shell/app_shell_view.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::app {
namespace {

// Holds the probe in the task's own frame for as long as the probe runs.
QCoro::Task<bool> Probe(std::shared_ptr<const model::DaemonHealthProbe> probe, int port, bool tls) {
  co_return co_await probe->IsReachable(port, tls);
}

}  // namespace

QWidget* MakeAppShellView(model::CompanionAppModel& model, QWidget* parent) {
  return new shell::AppShellView(model, parent);
}

ContentView::ContentView(model::CompanionAppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  pause_.setSingleShot(true);
  // The timer is stopped whenever a new loop begins, so a timeout belongs to the loop numbered
  // loop_.
  connect(&pause_, &QTimer::timeout, this, [this] { ReachabilityPass(loop_); });
  connect(&model_, &model::CompanionAppModel::isUnlockedChanged, this,
          [this] { ShowForSession(); });
  ShowForSession();
}

void ContentView::ShowForSession() {
  if (current_ != nullptr) {
    layout_->removeWidget(current_);
    // Its state goes with it: the next gate or shell starts afresh.
    current_->hide();
    // Deletion waits for the event loop, because the session signal may have been raised by code
    // of this very view that is still running.
    current_->deleteLater();
  }
  if (model_.isUnlocked()) {
    current_ = MakeAppShellView(model_, this);
  } else {
    current_ = new AdminLoginView(model_, widgets::PaletteOf(*this), this);
  }
  layout_->addWidget(current_);
  current_->show();
  StartReachabilityLoop();
}

void ContentView::StartReachabilityLoop() {
  const uint64_t loop = ++loop_;
  pause_.stop();
  probe_ = std::make_shared<const model::DaemonHealthProbe>(model_.collaborators().health_probe);
  QCoro::connect(model_.refreshReachability(), this, [this, loop] {
    // If the session changed during the refresh, loop 1 finds loop_ at 2 and stops here, leaving
    // the timer to the newer loop.
    if (loop != loop_) return;
    pause_.start(kReachabilityInterval);
  });
}

// Port and TLS are read on each pass, so a changed configuration counts from the next one. The
// timer starts only after the answer, so a loop never has two probes in flight.
void ContentView::ReachabilityPass(uint64_t loop) {
  const core::ConfigModel& config = model_.config();
  QCoro::connect(Probe(probe_, static_cast<int>(config.port), config.tls_enabled), this,
                 [this, loop](bool reachable) {
                   if (reachable != model_.daemonReachable()) model_.setDaemonReachable(reachable);
                   model_.expireSessionIfNeeded();
                   // Tested after the expiry call, which may close the session and thereby start a
                   // new loop.
                   if (loop != loop_) return;
                   pause_.start(kReachabilityInterval);
                 });
}

}  // namespace korvalin::companion::app
