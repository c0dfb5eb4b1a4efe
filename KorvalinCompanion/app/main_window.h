#pragma once

// The main window "Korvalin相册伴侣": its content exists while the window is
// open, and each showing of new content runs the window's start-up work.

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>

#include "KorvalinCompanion/app/content_view.h"
#include "KorvalinCompanion/model/companion_app_model.h"

namespace korvalin::companion::app {

inline constexpr char kMainWindowTitle[] = "Korvalin相册伴侣";
inline constexpr QSize kMainWindowDefaultSize{1100, 700};

class MainWindow : public QMainWindow {
 public:
  // `on_content_shown` runs each time the window shows new content: at the
  // first showing and whenever it is opened again after a close.
  MainWindow(model::CompanionAppModel& model, std::function<void()> on_content_shown,
             QWidget* parent = nullptr);

  // Shows the window, restored and in front, and gives it the focus.
  void ShowAndRaise();
  // ShowAndRaise now and once more on the next turn of the event loop, once
  // the window manager has mapped the window.
  void ScheduleShowAndRaise();

  ContentView* Content() const { return content_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  model::CompanionAppModel& model_;
  std::function<void()> on_content_shown_;
  QPointer<ContentView> content_;
};

}  // namespace korvalin::companion::app
