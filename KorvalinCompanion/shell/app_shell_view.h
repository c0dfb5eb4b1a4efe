#pragma once

// What the main window shows while an administrator session is open: the
// sidebar of libraries and the library workspace side by side, with a
// toolbar of the connected-phone chip, the lock and the signed-in badge. The
// shell owns the objects of one unlocked period (the library model, the
// event log, the workspace section and getting-started flag, the local
// preferences) and keeps the daemon's status and the libraries fresh while
// it shows.

#include <QLabel>
#include <QWidget>
#include <memory>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/app_event_log.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/model/local_user_preferences.h"
#include "KorvalinCompanion/shell/polling.h"
#include "KorvalinCompanion/shell/shell_environment.h"
#include "KorvalinCompanion/workspace/shell_bindings.h"

class QAbstractButton;
class QPushButton;

namespace korvalin::companion::widgets {
class ConnectedClientChipView;
}

namespace korvalin::companion::shell {

class CompanionSidebar;

// The badge of the signed-in owner: an avatar with the name's initial, the
// name over "管理员". One element for assistive technology.
class SignedInBadge : public QLabel {
 public:
  SignedInBadge(const core::CompanionPalette& palette, QWidget* parent = nullptr);

  void SetName(const QString& name);
  QString name() const { return name_; }
  QString initial() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
  QString name_;
};

class AppShellView : public QWidget {
  Q_OBJECT

 public:
  explicit AppShellView(model::CompanionAppModel& model, QWidget* parent = nullptr);
  AppShellView(model::CompanionAppModel& model, ShellEnvironment environment,
               QWidget* parent = nullptr);
  ~AppShellView() override;

  // The objects of the current unlocked period; all null while none is
  // open (before the shell first shows, after a lock, an expiry or a close).
  struct Session;
  bool hasSession() const { return session_ != nullptr; }
  model::LibraryAdminModel* libraries() const;
  model::AppEventLog* eventLog() const;
  workspace::ShellBindings* bindings() const;
  model::LocalUserPreferences* userPreferences() const;
  CompanionSidebar* sidebar() const;
  QWidget* workspace() const;
  RunningKeyedLoop* refreshLoop() const;

  QAbstractButton* phoneChipButton() const { return chip_button_; }
  widgets::ConnectedClientChipView* phoneChip() const { return chip_; }
  QPushButton* lockButton() const { return lock_; }
  SignedInBadge* badge() const { return badge_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void OpenSession();
  void DiscardSession();
  // The appearance action: the configuration's groups, the offline list,
  // the getting-started flag.
  void PrepareShell();
  void UpdateToolbar();

  model::CompanionAppModel& model_;
  ShellEnvironment environment_;
  core::CompanionPalette palette_;
  QWidget* columns_ = nullptr;
  QAbstractButton* chip_button_ = nullptr;
  widgets::ConnectedClientChipView* chip_ = nullptr;
  QPushButton* lock_ = nullptr;
  SignedInBadge* badge_ = nullptr;
  std::unique_ptr<Session> session_;
};

}  // namespace korvalin::companion::shell
