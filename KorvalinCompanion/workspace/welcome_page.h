#pragma once

// The getting-started guide shown in place of a library's workspace: six
// steps from starting the service to phone backup, with buttons into the
// workspace's sections once a library is selected.

#include <QWidget>
#include <functional>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/model/local_user_preferences.h"
#include "KorvalinCompanion/workspace/shell_bindings.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvalin::companion::workspace {

class WelcomePage : public QWidget {
  Q_OBJECT

 public:
  WelcomePage(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
              ShellBindings& bindings, model::LocalUserPreferences& user_prefs,
              const core::CompanionPalette& palette, std::function<void(LibrarySection)> open,
              QWidget* parent = nullptr);

  // Stores the dismissal and leaves the guide.
  void dismissWelcome();

 private:
  void Refresh();

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  ShellBindings& bindings_;
  model::LocalUserPreferences& user_prefs_;
  core::CompanionPalette palette_;
  std::function<void(LibrarySection)> open_;
  QPushButton* close_ = nullptr;
  QWidget* steps_ = nullptr;
  QVBoxLayout* steps_layout_ = nullptr;
  QLabel* message_ = nullptr;
  std::string steps_signature_;
};

}  // namespace korvalin::companion::workspace
