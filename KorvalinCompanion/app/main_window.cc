/*
 * Keeps the main window alive while its content comes and goes: showing it builds a ContentView,
 * closing it throws that away.
 */
#include "KorvalinCompanion/app/main_window.h"

#include <QCloseEvent>
#include <QTimer>

namespace korvalin::companion::app {

MainWindow::MainWindow(model::CompanionAppModel& model, std::function<void()> on_content_shown,
                       QWidget* parent)
    : QMainWindow(parent), model_(model), on_content_shown_(std::move(on_content_shown)) {
  setWindowTitle(QString::fromUtf8(kMainWindowTitle));
  setAccessibleName(QString::fromUtf8(kMainWindowTitle));
  resize(kMainWindowDefaultSize);
}

void MainWindow::ShowAndRaise() {
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void MainWindow::ScheduleShowAndRaise() {
  // Runs once pending events are handled and then once more a turn later. Both timers are tied to
  // the window and lapse with it.
  QTimer::singleShot(0, this, [this] {
    ShowAndRaise();
    QTimer::singleShot(0, this, [this] { ShowAndRaise(); });
  });
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events also arrive when a minimized window is restored; the content is then kept and the
  // callback is not run again.
  if (content_ != nullptr) return;
  content_ = new ContentView(model_, this);
  setCentralWidget(content_);
  if (on_content_shown_) on_content_shown_();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing ends the content, its heartbeat and its session views; the
  // application keeps running in the tray.
  if (content_ != nullptr) {
    // Taking the widget out hands its ownership back, so it has to be deleted here. The null
    // pointer makes the next show build fresh content.
    QWidget* content = takeCentralWidget();
    content->hide();
    content->deleteLater();
    content_ = nullptr;
  }
  event->accept();
}

}  // namespace korvalin::companion::app
