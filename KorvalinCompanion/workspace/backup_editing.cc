/*
 * Holds the backup form's unsaved values beside the library they came from and carries them
 * through a save. setLibrary fills the fields, the setters change them, and `changed` tells a view
 * to redraw. A save checks the input, gets folders new to the configuration accepted by the
 * service, writes the library record and then reloads the list, in that order. These steps can
 * suspend, so after each co_await a QPointer is tested before members are touched again.
 */
#include "KorvalinCompanion/workspace/backup_editing.h"

#include <sys/stat.h>

#include <QDir>
#include <QPointer>
#include <algorithm>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/workspace/folder_changes.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "internal/base/strings.h"

namespace korvalin::companion::workspace {
namespace {

// stat follows symbolic links, so a link to a folder passes; a path that is missing or cannot be
// examined counts as no folder.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string BackupHomeDirectory() { return QDir::homePath().toStdString(); }

BackupEditing::BackupEditing(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                             QObject* parent)
    : QObject(parent), model_(model), libraries_(libraries) {
  // targetOutsideLibrary reads the listed folders, so its answer can change without an edit in
  // this form.
  connect(&libraries_, &model::LibraryAdminModel::librariesChanged, this,
          [this] { emit changed(); });
}

void BackupEditing::setLibrary(core::AdminLibrary library) {
  // The ids are compared before library_ is overwritten. Newer data under the same id replaces
  // library_ but leaves the fields alone, so unsaved edits survive a refresh.
  const bool other = library.id != library_.id;
  library_ = std::move(library);
  if (other) {
    feedback_.reset();
    loadFields(/*force=*/true);
  } else {
    loadFields(/*force=*/false);
  }
  emit changed();
}

void BackupEditing::loadFields(bool force) {
  if (!force && loaded_id_ == library_.id) return;
  loaded_id_ = library_.id;
  enabled_ = library_.backup_enabled;
  inbox_ = library_.backup_inbox.value_or("");
  user_ = library_.backup_user.value_or("");
  emit changed();
}

// Prefers the record in the loaded list, which may be newer than the one handed in; an id that is
// not listed falls back to library_.
core::AdminLibrary BackupEditing::currentLibrary() const {
  for (const core::AdminLibrary& listed : libraries_.libraries()) {
    if (listed.id == library_.id) return listed;
  }
  return library_;
}

void BackupEditing::setEnabled(bool enabled) {
  feedback_.reset();
  enabled_ = enabled;
  // Switching on with a blank user, spaces included, fills in the default; a name already typed
  // stays.
  if (enabled && base::TrimSpace(user_).empty()) user_ = std::string(kDefaultBackupUser);
  emit changed();
}

void BackupEditing::setInbox(std::string inbox) {
  inbox_ = std::move(inbox);
  emit changed();
}

void BackupEditing::setUser(std::string user) {
  feedback_.reset();
  user_ = std::move(user);
  emit changed();
}

void BackupEditing::clearFeedback() {
  if (!feedback_) return;
  feedback_.reset();
  emit changed();
}

bool BackupEditing::targetOutsideLibrary() const {
  const std::string target = ExpandedBackupTarget(inbox_, BackupHomeDirectory());
  if (target.empty()) return false;
  return !IsInsideLibraryDirectories(target, DirectoryPaths(currentLibrary()));
}

QCoro::Task<void> BackupEditing::saveBackupSettings() {
  feedback_.reset();
  const std::string target = ExpandedBackupTarget(inbox_, BackupHomeDirectory());
  std::string segment(base::TrimSpace(user_));
  if (segment.empty()) segment = std::string(kDefaultBackupUser);
  // Refused input ends here, before is_saving_ is set, so there is no saving state to undo.
  if (std::optional<std::string> refusal =
          BackupSaveRefusal(segment, target, IsDirectory(target), model_.isRunning())) {
    feedback_ = BackupSaveFeedback{BackupSaveFeedback::Case::kError, std::move(*refusal)};
    emit changed();
    co_return;
  }
  is_saving_ = true;
  emit changed();

  QPointer<BackupEditing> self(this);
  const core::AdminLibrary current = currentLibrary();
  const std::vector<std::string> folders = DirectoryPaths(current);
  const std::vector<std::string> merged = core::MergeNonNestedPaths(folders, {target});
  // When the merge leaves the list as it was, both the hand-over and the rewriting of the
  // directories are skipped.
  const bool added = merged != folders;
  core::AdminLibrary record = current;
  if (added) {
    const std::optional<std::string> failure = co_await handOverNewRoots(merged);
    if (self.isNull()) co_return;
    if (failure) {
      feedback_ = BackupSaveFeedback{BackupSaveFeedback::Case::kError, *failure};
      is_saving_ = false;
      emit changed();
      co_return;
    }
    std::vector<core::AdminLibraryDir> dirs;
    for (const std::string& path : merged) dirs.push_back({.name = std::nullopt, .path = path});
    record.directories = std::move(dirs);
  }
  record.backup_enabled = enabled_;
  record.backup_inbox = target;
  record.backup_user = segment;
  // Read after the hand-over, since the configuration may have changed while this was suspended.
  core::ConfigModel config = model_.config();
  const std::optional<std::string> code = co_await libraries_.save(
      record, config.port, config.tls_enabled, config.data_dir, /*updates_message=*/false);
  if (self.isNull()) co_return;
  if (code) {
    feedback_ =
        BackupSaveFeedback{BackupSaveFeedback::Case::kError, core::AdminErrorMessage(*code)};
    is_saving_ = false;
    emit changed();
    co_return;
  }
  // The fields take over what was saved: a user of two spaces now reads as the default.
  inbox_ = target;
  user_ = segment;
  emit changed();
  config = model_.config();
  co_await libraries_.reload(config.port, config.tls_enabled, config.data_dir);
  if (self.isNull()) co_return;
  feedback_ = BackupSaveFeedback{
      BackupSaveFeedback::Case::kSuccess,
      BackupSuccessText(enabled_, core::AbbreviatingHomeDirectory(target, BackupHomeDirectory()),
                        added)};
  is_saving_ = false;
  emit changed();
}

// Gives nullopt on success, otherwise the text for the result line. The list comes by value so
// that the coroutine owns it across its suspensions.
QCoro::Task<std::optional<std::string>> BackupEditing::handOverNewRoots(
    std::vector<std::string> merged) {
  // The whole merged list is checked, not just the target: with merged {/a, /b} and authorised
  // roots {/a}, missing becomes {/b}.
  std::vector<std::string> missing;
  for (const std::string& path : merged) {
    const auto& roots = model_.config().authorized_roots;
    if (std::find(roots.begin(), roots.end(), path) == roots.end()) missing.push_back(path);
  }
  if (missing.empty()) co_return std::nullopt;
  // Must come before the hand-over, which sends the configuration's full list of roots rather than
  // `missing`.
  AddConfigRoots(model_, missing);
  QPointer<BackupEditing> self(this);
  // A stopped service cannot be handed anything; the save refuses that
  // earlier, so a stop in between counts as a failed hand-over.
  HandOverOutcome outcome{HandOverOutcome::Case::kFailed, std::string(kHandOverFailedText)};
  if (model_.isRunning()) outcome = co_await HandOverAddedRoots(model_, libraries_, missing);
  if (self.isNull()) co_return std::string(kHandOverFailedText);
  switch (outcome.kind) {
    case HandOverOutcome::Case::kHandedOver:
      co_return std::nullopt;
    // Here a restart takes the place of the hand-over, and the roots are withdrawn if it fails.
    case HandOverOutcome::Case::kRestartNeeded: {
      const base::Result<void> restarted = co_await model_.restartDaemon();
      if (self.isNull()) co_return std::string(kRestartFailedText);
      if (restarted) co_return std::nullopt;
      RemoveConfigRoots(model_, missing);
      co_return std::string(kRestartFailedText);
    }
    case HandOverOutcome::Case::kFailed:
      break;
  }
  // Takes back just what was added above; roots authorised earlier stay.
  RemoveConfigRoots(model_, missing);
  co_return std::string(kHandOverFailedText);
}

}  // namespace korvalin::companion::workspace
