/*
 * Puts an icon in the system tray whose menu reports the service state and offers the companion's
 * main actions. The menu's actions hand their work to the models or to the callback for the main
 * window and keep no state of their own. In the other direction, change signals from the models
 * lead to Update, which reads the current values afresh. The models, the service hooks and
 * whatever the callback refers to must outlive the tray, which holds only references to them.
 */
#include "KorvalinCompanion/app/companion_tray.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QPixmap>

#include "KorvalinCompanion/core/update_feed.h"
#include "KorvalinCompanion/model/quit_signals.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::app {
namespace {

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// Draws the same picture at four sizes, so that Qt can pick a near one instead of scaling a single
// bitmap.
QIcon MenuBarLogo(const core::CompanionPalette& palette) {
  QIcon icon;
  for (const int side : {16, 22, 32, 44}) {
    QPixmap pixmap(side, side);
    // A new pixmap has undefined content, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The coordinates below are on a 22 by 22 grid. At side 44 the factor is 2 and the 1.6 line
    // becomes 3.2 pixels wide; at side 16 it is about 0.73.
    painter.scale(side / 22.0, side / 22.0);
    const QColor ink = widgets::ToQColor(palette.TextPrimary());
    painter.setPen(QPen(ink, 1.6));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(2.5, 4.5, 17, 13), 3, 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(QPointF(14.5, 8.5), 1.6, 1.6);
    // Two peaks on a common base at y = 15.5, inside the frame that ends at 17.5; y grows
    // downwards, so the peak at 10 is the higher one. drawPolygon closes the shape.
    const QPointF hills[] = {{4.5, 15.5}, {9, 10}, {12, 13}, {14, 11.5}, {17.5, 15.5}};
    painter.drawPolygon(hills, 5);
    icon.addPixmap(pixmap);
  }
  return icon;
}

CompanionTray::CompanionTray(model::CompanionAppModel& model, model::CompanionUpdateModel& updates,
                             model::UpdateServiceHooks& service,
                             const core::CompanionPalette& palette,
                             std::function<void()> open_main_window, QObject* parent)
    : QObject(parent),
      model_(model),
      updates_(updates),
      service_(service),
      open_main_window_(std::move(open_main_window)) {
  status_ = menu_.addAction(QString());
  // Disabled because the entry only informs; its text stays empty until Update runs.
  status_->setEnabled(false);
  const std::string version = core::VersionDisplayText();
  QAction* version_line =
      menu_.addAction(QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size())));
  version_line->setEnabled(false);
  check_ = menu_.addAction(Text(kMenuCheckUpdates));
  // Nothing is done when the check ends; the entry follows the update model through busyChanged.
  connect(check_, &QAction::triggered, this,
          [this] { QCoro::connect(updates_.checkForUpdates(true, service_), this, [] {}); });
  QAction* open = menu_.addAction(Text(kMenuOpenWindow));
  connect(open, &QAction::triggered, this, [this] { open_main_window_(); });
  lock_separator_ = menu_.addSeparator();
  lock_ = menu_.addAction(Text(kMenuLock));
  connect(lock_, &QAction::triggered, this, [this] { model_.lockAdminSession(); });
  menu_.addSeparator();
  QAction* quit = menu_.addAction(Text(kMenuQuit));
  connect(quit, &QAction::triggered, this, [this] { model::QuitApplication(model_); });

  icon_.setIcon(MenuBarLogo(palette));
  // The icon does not own the menu. menu_ is declared before icon_, so the icon is destroyed first
  // and never points to a dead menu.
  icon_.setContextMenu(&menu_);
  // A click shows the menu too, as the menu-bar extra it stands for does.
  connect(&icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click is handled here, since the context menu set above already covers
            // the other button.
            if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
          });

  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, [this] { Update(); });
  connect(&model_, &model::CompanionAppModel::daemonReachableChanged, this, [this] { Update(); });
  connect(&model_, &model::CompanionAppModel::isUnlockedChanged, this, [this] { Update(); });
  connect(&updates_, &model::CompanionUpdateModel::busyChanged, this, [this] { Update(); });
  Update();
  icon_.show();
}

// Uses the same rule for running as the pill of the login view, so the two agree. The separator is
// hidden along with the lock entry that it introduces.
void CompanionTray::Update() {
  const bool running = model_.isRunning() || model_.daemonReachable();
  status_->setText(Text(running ? kMenuRunningText : kMenuStoppedText));
  icon_.setToolTip(Text(running ? kTrayRunningLabel : kTrayStoppedLabel));
  check_->setEnabled(!updates_.busy());
  lock_separator_->setVisible(model_.isUnlocked());
  lock_->setVisible(model_.isUnlocked());
}

}  // namespace korvalin::companion::app
