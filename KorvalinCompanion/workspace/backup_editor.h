/*
 * Declares a widget that shows the values of a BackupEditing and passes edits on to it, keeping no
 * form values of its own.
 */
#pragma once

// The card where the owner sets where a library's phone backups go.

#include <QWidget>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/workspace/backup_editing.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korvalin::companion::workspace {

class BackupEditor : public QWidget {
  Q_OBJECT

 public:
  BackupEditor(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
               const core::CompanionPalette& palette, QWidget* parent = nullptr);

  void setLibrary(core::AdminLibrary library) { editing_->setLibrary(std::move(library)); }
  BackupEditing& editing() { return *editing_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<void> ChooseTarget();
  void Refresh();

  // A copy, because Refresh restyles labels with it long after the constructor's argument may be
  // gone.
  core::CompanionPalette palette_;
  // A child of this widget, set in the constructor and never replaced, so the reference from
  // editing() is valid while the card lives.
  BackupEditing* editing_;
  QLabel* outside_hint_ = nullptr;
  QLabel* path_ = nullptr;
  QLineEdit* user_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QLabel* feedback_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace korvalin::companion::workspace
