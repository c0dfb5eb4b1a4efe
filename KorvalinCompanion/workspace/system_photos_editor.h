/*
 * Declares the widget that shows and edits the Photos source of one library. The library and its
 * edits live in a SystemPhotosEditing object, which setLibrary feeds and editing() exposes, while
 * the widget keeps pointers to its labels, buttons and progress bar.
 */
#pragma once

// The card that makes the Photos library a source of one library.

#include <QPointer>
#include <QWidget>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/workspace/system_photos_editing.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace korvalin::companion::workspace {

class SystemPhotosEditor : public QWidget {
  Q_OBJECT

 public:
  // `access`: the Photos authorisation to use; the system's when empty.
  SystemPhotosEditor(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                     const core::CompanionPalette& palette,
                     std::optional<SystemPhotosAccess> access = std::nullopt,
                     QWidget* parent = nullptr);

  // Dereferences editing_ without a check, and that pointer has no default value, so the
  // constructor must set it before any call.
  void setLibrary(core::AdminLibrary library) { editing_->setLibrary(std::move(library)); }
  SystemPhotosEditing& editing() { return *editing_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();

  model::CompanionAppModel& model_;
  core::CompanionPalette palette_;
  SystemPhotosEditing* editing_;
  QLabel* description_ = nullptr;
  QLabel* sync_line_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QPushButton* attach_ = nullptr;
  QPushButton* settings_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* organize_ = nullptr;
  QPushButton* remove_ = nullptr;
  QLabel* stopped_hint_ = nullptr;
  QLabel* error_ = nullptr;
  // QPointer turns null when the dialog is destroyed, so a closed dialog leaves no dangling
  // pointer.
  QPointer<QMessageBox> remove_dialog_;
};

}  // namespace korvalin::companion::workspace
