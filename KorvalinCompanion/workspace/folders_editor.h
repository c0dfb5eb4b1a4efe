#pragma once

// The card of a library's photo folders: one row per folder with its
// organise state, adding folders through a folder chooser, removing one
// after a confirmation, organising and stopping, and opening a folder in the
// desktop's file manager.

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/workspace/folder_changes.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvalin::companion::workspace {

// Asks the owner for folders: the current paths followed by the chosen ones
// (trimmed, blank ones and repeats dropped), or nothing when cancelled.
using FolderChooser = std::function<QCoro::Task<std::optional<std::vector<std::string>>>(
    QWidget* parent, std::vector<std::string> current)>;
// The non-native Qt folder dialog (reachable by assistive technology),
// several folders at once, confirm button "选择".
FolderChooser DialogFolderChooser();
// One folder, or nothing when cancelled; `message` titles the dialog.
QCoro::Task<std::optional<std::string>> ChooseFolder(QWidget* parent, QString message);

// Opens an existing folder in the desktop's file manager; false when `path`
// (trimmed) is no directory or nothing opened it.
bool RevealInFileManager(const std::string& path);

class FoldersEditor : public QWidget {
  Q_OBJECT

 public:
  FoldersEditor(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                const core::CompanionPalette& palette, QWidget* parent = nullptr);

  void setLibrary(core::AdminLibrary library) { editing_->setLibrary(std::move(library)); }
  FoldersEditing& editing() { return *editing_; }
  void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

 private:
  QCoro::Task<void> AddFolders();
  void Refresh();
  void RebuildRows();
  void SyncDialogs();

  model::CompanionAppModel& model_;
  core::CompanionPalette palette_;
  FoldersEditing* editing_;
  FolderChooser chooser_;
  QPushButton* add_ = nullptr;
  QPushButton* organize_all_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QLabel* stopped_hint_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rows_layout_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* error_ = nullptr;
  std::string rows_signature_;
  QPointer<QMessageBox> remove_dialog_;
  QPointer<QMessageBox> restart_dialog_;
};

}  // namespace korvalin::companion::workspace
