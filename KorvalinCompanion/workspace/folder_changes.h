#pragma once

// How a library's folder list changes: the companion's authorised folders
// first, then the running daemon (its allowed roots, or a restart), then the
// library record. A step that fails takes back what the daemon has not
// taken over. The folders card and the backup form share the hand-over.

#include <QCoroTask>
#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"

namespace korvalin::companion::workspace {

// What became of the new roots at the running daemon.
struct HandOverOutcome {
  enum class Case { kHandedOver, kRestartNeeded, kFailed };
  Case kind = Case::kHandedOver;
  std::string text = {};  // for kFailed: the error line
};

// Sends the configuration's whole authorised list to a running daemon when
// `new_roots` is not empty. "allow_frozen" and "unavailable" refusals mean a
// restart; anything else (no shell secret included) fails.
QCoro::Task<HandOverOutcome> HandOverAddedRoots(model::CompanionAppModel& model,
                                                const model::LibraryAdminModel& libraries,
                                                std::vector<std::string> new_roots);

// Adds `paths` to the configuration's default group and saves it.
void AddConfigRoots(model::CompanionAppModel& model, const std::vector<std::string>& paths);
// Takes `paths` out of the configuration again and saves it.
void RemoveConfigRoots(model::CompanionAppModel& model, const std::vector<std::string>& paths);

// The record to save for `library`: the model's copy when it lists one, else
// `library`, with `paths` as its folders (no names).
core::AdminLibrary WithDirectories(const model::LibraryAdminModel& libraries,
                                   const core::AdminLibrary& library,
                                   const std::vector<std::string>& paths);

// The state and actions of the folders card of one library. Main thread.
// Tasks started here are kept by nobody: a flow that outlives its editor
// ends at its next step.
class FoldersEditing : public QObject {
  Q_OBJECT

 public:
  FoldersEditing(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                 QObject* parent = nullptr);

  const core::AdminLibrary& library() const { return library_; }
  void setLibrary(core::AdminLibrary library);

  bool saving() const { return saving_; }
  const std::optional<std::string>& rowError() const { return row_error_; }
  const std::optional<std::string>& pendingRemove() const { return pending_remove_; }
  const std::optional<std::vector<std::string>>& pendingRestart() const { return pending_restart_; }
  const std::vector<std::string>& restartDirectories() const { return restart_directories_; }

  std::vector<std::string> directoryPaths() const;
  core::DirectoryRowState rowState(const std::string& path) const;
  // The interrupted and pending folders, in list order.
  std::vector<std::string> pendingPaths() const;

  // `chosen`: what the folder chooser returned (the current paths followed
  // by the chosen ones), or nothing when it was cancelled.
  QCoro::Task<void> addFolders(std::optional<std::vector<std::string>> chosen);
  void requestRemove(std::string path);
  QCoro::Task<void> confirmRemove();
  void cancelRemove();
  QCoro::Task<void> restartAndSave();
  void cancelRestart();
  QCoro::Task<void> organize(std::vector<std::string> paths);
  QCoro::Task<void> stopOrganizing(std::string path);

 signals:
  void changed();

 private:
  QCoro::Task<void> saveDirectories(std::vector<std::string> new_list,
                                    std::vector<std::string> new_roots);
  QCoro::Task<std::optional<std::string>> saveLibraryDirectories(std::vector<std::string> paths);
  void setSaving(bool saving);
  void setRowError(std::optional<std::string> error);

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  core::AdminLibrary library_;
  bool saving_ = false;
  std::optional<std::string> row_error_;
  std::optional<std::string> pending_remove_;
  std::optional<std::vector<std::string>> pending_restart_;
  std::vector<std::string> restart_directories_;
};

}  // namespace korvalin::companion::workspace
