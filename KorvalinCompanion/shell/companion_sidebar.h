#pragma once

// The sidebar column of the main window: the header, the getting-started
// chip, the libraries with the entry to a new one, and the service footer
// with its start, stop and the way to the service settings.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/app_event_log.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/shell/new_library_sheet.h"
#include "KorvalinCompanion/shell/service_controls.h"
#include "KorvalinCompanion/shell/service_settings_view.h"
#include "KorvalinCompanion/shell/shell_environment.h"
#include "KorvalinCompanion/shell/shell_style.h"
#include "KorvalinCompanion/workspace/shell_bindings.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvalin::companion::shell {

// An entry in the sidebar's chip look: a symbol tile, a title over a
// subtitle and, for bound libraries, an accent dot. Active: the selected
// background. Exposed as one button named "<title>，<subtitle>", checked
// while active; a click never changes that by itself.
class ChipButton : public QAbstractButton {
 public:
  ChipButton(const core::CompanionPalette& palette, Symbol symbol, const QString& title,
             const QString& subtitle, bool bound_mark, QWidget* parent = nullptr);

  void SetActive(bool active);
  bool active() const { return active_; }
  QString title() const { return title_; }
  QString subtitle() const { return subtitle_; }
  bool hasBoundMark() const { return bound_dot_ != nullptr; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}

 private:
  core::CompanionPalette palette_;
  Symbol symbol_;
  QString title_;
  QString subtitle_;
  QWidget* bound_dot_ = nullptr;
  bool active_ = false;
};

class CompanionSidebar : public QWidget {
  Q_OBJECT

 public:
  CompanionSidebar(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                   model::AppEventLog& event_log, workspace::ShellBindings& bindings,
                   ShellEnvironment environment, QWidget* parent = nullptr);
  ~CompanionSidebar() override;

  // The sidebar's view state and actions.
  SidebarServiceControls& serviceControls() { return *controls_; }
  const std::string& newName() const { return new_name_; }
  void setNewName(std::string name);
  void beginNewLibrary();
  void dismissNewLibrary();
  void submitNewLibrary();
  void selectLibrary(const std::string& id);
  void openServiceSettings();

  // The sheets while shown, else null.
  NewLibrarySheet* newLibrarySheet() const { return new_library_sheet_; }
  ServiceSettingsView* serviceSettings() const { return service_settings_; }

  // The parts tests and assistive technology look at.
  ChipButton* gettingStartedChip() const { return getting_started_; }
  QList<ChipButton*> libraryRows() const;
  QLabel* emptyHint() const { return empty_hint_; }
  SymbolButton* newLibraryButton() const { return plus_; }
  QLabel* startErrorLabel() const { return start_error_; }
  QLabel* statusLabel() const { return status_text_; }
  StatusDot* statusDot() const { return status_dot_; }
  QPushButton* serviceButton() const { return service_button_; }
  QProgressBar* startProgress() const { return start_progress_; }
  SymbolButton* gearButton() const { return gear_; }

 signals:
  // A creation from the new-library form ended (after its reload).
  void creationFinished();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RebuildRows();
  void UpdateSelection();
  void UpdateFooter();

  model::CompanionAppModel& model_;
  QPointer<model::LibraryAdminModel> libraries_;
  QPointer<model::AppEventLog> event_log_;
  workspace::ShellBindings& bindings_;
  ShellEnvironment environment_;
  core::CompanionPalette palette_;
  SidebarServiceControls* controls_;
  std::string new_name_;

  ChipButton* getting_started_ = nullptr;
  SymbolButton* plus_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* empty_hint_ = nullptr;
  QList<ChipButton*> rows_;
  QLabel* start_error_ = nullptr;
  StatusDot* status_dot_ = nullptr;
  QLabel* status_text_ = nullptr;
  SymbolButton* gear_ = nullptr;
  QPushButton* service_button_ = nullptr;
  QProgressBar* start_progress_ = nullptr;
  QPointer<NewLibrarySheet> new_library_sheet_;
  QPointer<ServiceSettingsView> service_settings_;
};

}  // namespace korvalin::companion::shell
