#pragma once

// The state and the save of the backup form of one library: where paired
// phones back up into (a folder that must be one of the library's folders
// and one the service may reach), the user segment below it and the switch.

#include <QCoroTask>
#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"

namespace korvalin::companion::workspace {

struct BackupSaveFeedback {
  enum class Case { kSuccess, kError };
  Case kind = Case::kSuccess;
  std::string text;
  bool operator==(const BackupSaveFeedback&) const = default;
};

// Main thread. The editor outlives a change of library (its fields reload);
// a save is kept by nobody and ends at its next step when the editor goes.
class BackupEditing : public QObject {
  Q_OBJECT

 public:
  BackupEditing(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                QObject* parent = nullptr);

  // Hands in the library on show: another id clears the result line and
  // reloads the fields.
  void setLibrary(core::AdminLibrary library);
  // The fields from the library handed in, unless they already hold that
  // library's values and `force` is false.
  void loadFields(bool force);
  core::AdminLibrary currentLibrary() const;

  bool enabled() const { return enabled_; }
  const std::string& inbox() const { return inbox_; }
  const std::string& user() const { return user_; }
  const std::optional<BackupSaveFeedback>& feedback() const { return feedback_; }
  bool isSaving() const { return is_saving_; }

  // The owner's edits; each clears the result line.
  void setEnabled(bool enabled);
  void setInbox(std::string inbox);
  void setUser(std::string user);
  void clearFeedback();

  // The hint that the target is not among the library's folders yet.
  bool targetOutsideLibrary() const;

  QCoro::Task<void> saveBackupSettings();

 signals:
  void changed();

 private:
  QCoro::Task<std::optional<std::string>> handOverNewRoots(std::vector<std::string> merged);

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  core::AdminLibrary library_;
  bool enabled_ = false;
  std::string inbox_;
  std::string user_;
  std::string loaded_id_;
  std::optional<BackupSaveFeedback> feedback_;
  bool is_saving_ = false;
};

// The home folder the form expands "~" with.
std::string BackupHomeDirectory();

}  // namespace korvalin::companion::workspace
