/*
 * Carries a quit signal from the handler into Qt's event loop, where ordinary code may run. The
 * handler writes one byte to a socket pair, the notifier sees the other end readable, and `Drain`
 * empties it and calls the callback. The pair and the saved handlers are shared by the whole
 * process.
 */
#include "KorvalinCompanion/model/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <cerrno>

#include "KorvalinCompanion/model/companion_app_model.h"

namespace korvalin::companion::model {

namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe's two ends: the handler writes to [1], the notifier reads [0].
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];

void OnSignal(int) {
  // `write` may change errno, which the interrupted code may still need.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> on_quit, QObject* parent)
    : QObject(parent), on_quit_(std::move(on_quit)) {
  // Non-blocking ends keep the handler from stalling on a full buffer and let the loop in `Drain`
  // end once it is empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignalWatcher::Drain);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kQuitSignals.size(); ++i) {
    ::sigaction(kQuitSignals[i], &action, &g_previous[i]);
  }
}

QuitSignalWatcher::~QuitSignalWatcher() {
  if (g_pipe[0] < 0) return;
  // The old handlers return before the descriptors close, so `OnSignal` is no longer installed by
  // then.
  for (size_t i = 0; i < kQuitSignals.size(); ++i) {
    ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
  }
  notifier_.reset();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignalWatcher::Drain() {
  char buffer[16];
  bool any = false;
  while (::read(g_pipe[0], buffer, sizeof buffer) > 0) any = true;
  // Three signals waiting together are three bytes but one call.
  if (any && on_quit_) on_quit_();
}

void QuitApplication(CompanionAppModel& model) {
  model.handleAppTermination();
  QCoreApplication::quit();
}

}  // namespace korvalin::companion::model
