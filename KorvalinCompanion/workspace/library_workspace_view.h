#pragma once

// The right-hand pane of the main window: the selected library in one of
// three sections (pairing phones, photo folders, phone backup) under a
// header with its name, rename field and phone chip, or the welcome page
// when the owner asks for it or no library exists. It also keeps the
// selected library's first pairing code requested and runs the unbinding.

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/model/local_user_preferences.h"
#include "KorvalinCompanion/workspace/phone_section.h"
#include "KorvalinCompanion/workspace/shell_bindings.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QTabBar;

namespace korvalin::companion::widgets {
class ConnectedClientChipView;
}

namespace korvalin::companion::workspace {

class BackupEditor;
class FoldersEditor;
class SystemPhotosEditor;
class WelcomePage;

class LibraryWorkspaceView : public QWidget {
  Q_OBJECT

 public:
  LibraryWorkspaceView(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                       ShellBindings& bindings, model::LocalUserPreferences& user_prefs,
                       QWidget* parent = nullptr);

  // Leaves the guide for `section`.
  void openSection(LibrarySection section);

  // The header's rename.
  void beginRename();
  QCoro::Task<void> commitRename();
  void setNameDraft(std::string draft);
  bool editingName() const { return editing_name_; }
  const std::string& nameDraft() const { return name_draft_; }
  const std::optional<std::string>& nameError() const { return name_error_; }

  // The library chip.
  void refreshLibraryChip();
  const core::ConnectedClientChipState& libraryChipDisplayed() const { return chip_displayed_; }
  void setClock(std::function<std::chrono::system_clock::time_point()> clock) {
    clock_ = std::move(clock);
  }
  // The LAN address pairing codes advertise.
  void setLanAddressSource(LanAddressSource source) { lan_ = std::move(source); }

  // The unbind confirmation.
  const std::optional<std::string>& pendingUnbindLibraryID() const { return pending_unbind_; }
  void requestUnbind(std::string library_id);
  void cancelUnbind();
  QCoro::Task<void> confirmUnbind();

  FoldersEditor& foldersEditor() { return *folders_; }
  SystemPhotosEditor& photosEditor() { return *photos_; }
  BackupEditor& backupEditor() { return *backup_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<void> Unbind(std::string library_id);
  void RunPairCodeTask();
  void OnSelectionMaybeChanged();
  void Refresh();
  void RefreshHeader();
  void RefreshTabs();
  void SyncUnbindDialog();
  QWidget* BuildHeader();
  QWidget* BuildTabs();

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  ShellBindings& bindings_;
  model::LocalUserPreferences& user_prefs_;
  core::CompanionPalette palette_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  LanAddressSource lan_;

  bool editing_name_ = false;
  std::string name_draft_;
  std::optional<std::string> name_error_;
  core::ConnectedClientChipHysteresis chip_hysteresis_;
  core::ConnectedClientChipState chip_displayed_;
  std::optional<std::string> pending_unbind_;
  std::optional<std::string> shown_library_id_;
  bool seen_selection_ = false;
  std::string chip_signature_;
  std::optional<std::string> pair_code_key_;
  bool workspace_showing_ = false;

  QStackedWidget* pages_ = nullptr;
  WelcomePage* welcome_ = nullptr;
  QWidget* workspace_ = nullptr;
  // Header.
  QPushButton* title_ = nullptr;
  QWidget* rename_row_ = nullptr;
  QLineEdit* name_field_ = nullptr;
  QWidget* chip_holder_ = nullptr;
  widgets::ConnectedClientChipView* chip_ = nullptr;
  QLabel* stopped_ = nullptr;
  QLabel* name_error_label_ = nullptr;
  // Tabs and sections.
  QTabBar* tabs_ = nullptr;
  QStackedWidget* sections_ = nullptr;
  PairingCardContent* pairing_ = nullptr;
  PhoneConnectionContent* connection_ = nullptr;
  FoldersEditor* folders_ = nullptr;
  SystemPhotosEditor* photos_ = nullptr;
  BackupEditor* backup_ = nullptr;
  QLabel* message_ = nullptr;
  QPointer<QMessageBox> unbind_dialog_;
};

}  // namespace korvalin::companion::workspace
