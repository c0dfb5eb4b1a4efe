#pragma once

// The companion's tray icon and its menu, the small control surface that is
// always there: whether the service runs, the version, the update check, the
// way back to the main window, the lock of the administrator session and
// quit.

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/update_model.h"

namespace korvalin::companion::app {

inline constexpr char kMenuRunningText[] = "daemon 运行中";
inline constexpr char kMenuStoppedText[] = "daemon 未运行";
inline constexpr char kMenuCheckUpdates[] = "检查更新";
inline constexpr char kMenuOpenWindow[] = "打开主窗口";
inline constexpr char kMenuLock[] = "锁定";
inline constexpr char kMenuQuit[] = "退出 Korvalin相册伴侣";
inline constexpr char kTrayRunningLabel[] = "Korvalin相册伴侣，服务运行中";
inline constexpr char kTrayStoppedLabel[] = "Korvalin相册伴侣，服务未运行";

// The tray's picture: a small monochrome photo frame in `palette`'s text
// colour.
QIcon MenuBarLogo(const core::CompanionPalette& palette);

class CompanionTray : public QObject {
 public:
  CompanionTray(model::CompanionAppModel& model, model::CompanionUpdateModel& updates,
                model::UpdateServiceHooks& service, const core::CompanionPalette& palette,
                std::function<void()> open_main_window, QObject* parent = nullptr);

  QSystemTrayIcon& Icon() { return icon_; }
  QMenu& Menu() { return menu_; }

 private:
  void Update();

  model::CompanionAppModel& model_;
  model::CompanionUpdateModel& updates_;
  model::UpdateServiceHooks& service_;
  std::function<void()> open_main_window_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  QAction* status_;
  QAction* check_;
  QAction* lock_separator_;
  QAction* lock_;
};

}  // namespace korvalin::companion::app
