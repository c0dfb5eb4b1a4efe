#pragma once

// Quitting on SIGTERM, SIGINT and SIGHUP the way the menu's quit action does:
// the model's termination handling first, then the event loop's end.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace korvalin::companion::model {

// QuitSignalWatcher turns the three signals into a call of `on_quit` on the
// main thread (through a self-pipe: nothing but a write runs in the
// handler). One per process; it restores the previous handlers when it goes
// away.
class QuitSignalWatcher : public QObject {
  Q_OBJECT

 public:
  explicit QuitSignalWatcher(std::function<void()> on_quit, QObject* parent = nullptr);
  ~QuitSignalWatcher() override;

  QuitSignalWatcher(const QuitSignalWatcher&) = delete;
  QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

 private:
  void Drain();

  std::function<void()> on_quit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

class CompanionAppModel;

// The quit action: the model's termination handling, then the application's
// event loop asked to end.
void QuitApplication(CompanionAppModel& model);

}  // namespace korvalin::companion::model
