/*
 * Changes the folders of a library while keeping three places in step: the configuration's
 * authorised roots, the list the running service accepts, and the library's own record. New roots
 * enter the configuration first, are then handed to the service, and after that the record is
 * saved; a failed hand-over takes them out again. If the service asks for a restart, the change is
 * parked until restartAndSave or cancelRestart. BackupEditing shares the free functions for its
 * own save.
 */
#include "KorvalinCompanion/workspace/folder_changes.h"

#include <sys/stat.h>

#include <QPointer>
#include <algorithm>

#include "KorvalinCompanion/core/admin_request.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"

namespace korvalin::companion::workspace {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Asks the disk on each call, so a folder that has been unmounted or deleted shows up the next
// time a row state is read.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SaveConfigIgnoringFailure(model::CompanionAppModel& model) {
  // A configuration that cannot be written stays in memory for this run; the
  // flows go on, as the owner's change has already taken effect here.
  [[maybe_unused]] base::Result<void> saved = model.saveConfig();
}

}  // namespace

// Works on a copy and sets it back whole, then writes it out. An empty list returns early and so
// causes neither a model update nor a write.
void AddConfigRoots(model::CompanionAppModel& model, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  core::ConfigModel config = model.config();
  config.AddRootPaths(paths, core::kDefaultGroupID);
  model.setConfig(std::move(config));
  SaveConfigIgnoringFailure(model);
}

void RemoveConfigRoots(model::CompanionAppModel& model, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  core::ConfigModel config = model.config();
  for (const std::string& path : paths) config.RemoveRootPath(path);
  model.setConfig(std::move(config));
  SaveConfigIgnoringFailure(model);
}

// Expects the new roots to be in the configuration already: `new_roots` merely tells whether there
// is anything to do, and what goes out is the full authorised list. A stopped service or an empty
// list gives the same outcome as a successful hand-over, so callers simply go on.
QCoro::Task<HandOverOutcome> HandOverAddedRoots(model::CompanionAppModel& model,
                                                const model::LibraryAdminModel& libraries,
                                                std::vector<std::string> new_roots) {
  using Case = HandOverOutcome::Case;
  if (!model.isRunning() || new_roots.empty()) co_return HandOverOutcome{};
  const core::ConfigModel config = model.config();
  const std::optional<std::string> secret = core::ReadAdminShellSecret(config.data_dir);
  // Without the secret no request can be made, so this fails before contacting the service.
  if (!secret) co_return HandOverOutcome{Case::kFailed, std::string(kHandOverFailedText)};
  // Built here from the current configuration, borrowing just the fetch function. `libraries` is
  // not used after the suspension below, which is why only the model needs a guard.
  model::LibraryAdminClient client{.use_tls = config.tls_enabled,
                                   .fetch = libraries.client().fetch};
  QPointer<model::CompanionAppModel> alive(&model);
  auto handed = co_await client.setAllowedRoots(config.authorized_roots, config.port, *secret);
  if (alive.isNull()) co_return HandOverOutcome{Case::kFailed, std::string(kHandOverFailedText)};
  if (handed) {
    // Records the list that was sent, from the copy taken above; the model's configuration may
    // have changed while the request was under way.
    model.setLaunchedAllowRoots(config.authorized_roots);
    co_return HandOverOutcome{};
  }
  // These two rejection codes are the cases a restart can settle. Any other code, another kind of
  // error, or an error of a different type, where the pointer is null, counts as a failure.
  const core::LibraryAdminError* admin = core::AsLibraryAdminError(handed.error());
  if (admin != nullptr && admin->kind == core::LibraryAdminError::Case::kRejected &&
      (admin->code == "allow_frozen" || admin->code == "unavailable")) {
    co_return HandOverOutcome{Case::kRestartNeeded};
  }
  co_return HandOverOutcome{Case::kFailed, std::string(kHandOverFailedText)};
}

// Starts from the listed record where there is one, so that saving folders does not write back
// older values of the library's other settings. Just the directories are replaced.
core::AdminLibrary WithDirectories(const model::LibraryAdminModel& libraries,
                                   const core::AdminLibrary& library,
                                   const std::vector<std::string>& paths) {
  core::AdminLibrary record = library;
  for (const core::AdminLibrary& listed : libraries.libraries()) {
    if (listed.id == library.id) {
      record = listed;
      break;
    }
  }
  std::vector<core::AdminLibraryDir> dirs;
  for (const std::string& path : paths) dirs.push_back({.name = std::nullopt, .path = path});
  record.directories = std::move(dirs);
  return record;
}

FoldersEditing::FoldersEditing(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                               QObject* parent)
    : QObject(parent), model_(model), libraries_(libraries) {}

void FoldersEditing::setLibrary(core::AdminLibrary library) {
  if (library_ == library) return;
  library_ = std::move(library);
  emit changed();
}

// Read from the library handed in. A successful save does not change library_, so the new folders
// appear here once setLibrary brings the updated record.
std::vector<std::string> FoldersEditing::directoryPaths() const { return DirectoryPaths(library_); }

core::DirectoryRowState FoldersEditing::rowState(const std::string& path) const {
  return core::RowState(
      FolderRowFacts(path, library_, model_.scanProgress(path), IsDirectory(path)));
}

// Folders whose organising was interrupted or has not begun, in the library's order; rows in any
// other state are left out.
std::vector<std::string> FoldersEditing::pendingPaths() const {
  std::vector<std::string> pending;
  for (const std::string& path : directoryPaths()) {
    const core::DirectoryRowState state = rowState(path);
    if (std::holds_alternative<core::row::Interrupted>(state) ||
        std::holds_alternative<core::row::Pending>(state)) {
      pending.push_back(path);
    }
  }
  return pending;
}

void FoldersEditing::setSaving(bool saving) {
  if (saving_ == saving) return;
  saving_ = saving;
  emit changed();
}

void FoldersEditing::setRowError(std::optional<std::string> error) {
  if (row_error_ == error) return;
  row_error_ = std::move(error);
  emit changed();
}

// No value means nothing was chosen. A nesting conflict puts up a message but does not stop the
// call: whatever the merge still adds is saved, and an unchanged list ends it.
QCoro::Task<void> FoldersEditing::addFolders(std::optional<std::vector<std::string>> chosen) {
  if (!chosen) co_return;
  const std::vector<std::string> current = directoryPaths();
  const std::vector<std::string>& candidates = *chosen;
  if (!core::NestedPathConflicts(current, candidates).empty()) {
    setRowError(std::string(core::kNestedFoldersText));
  }
  std::vector<std::string> new_list = core::MergeNonNestedPaths(current, candidates);
  if (new_list == current) co_return;
  std::vector<std::string> new_roots;
  for (const std::string& path : new_list) {
    if (!Contains(model_.config().authorized_roots, path)) new_roots.push_back(path);
  }
  co_await saveDirectories(std::move(new_list), std::move(new_roots));
}

// Removal takes two steps: this notes the folder and lets the view ask, and nothing is changed
// until confirmRemove.
void FoldersEditing::requestRemove(std::string path) {
  pending_remove_ = std::move(path);
  emit changed();
}

void FoldersEditing::cancelRemove() {
  if (!pending_remove_) return;
  pending_remove_.reset();
  emit changed();
}

QCoro::Task<void> FoldersEditing::confirmRemove() {
  if (!pending_remove_) co_return;
  // Copied out before the reset, which destroys the stored string.
  const std::string path = *pending_remove_;
  pending_remove_.reset();
  emit changed();
  std::vector<std::string> new_list = directoryPaths();
  std::erase(new_list, path);
  // No new roots, so the hand-over inside returns at once and the service is not contacted for a
  // removal.
  co_await saveDirectories(std::move(new_list), {});
}

QCoro::Task<void> FoldersEditing::saveDirectories(std::vector<std::string> new_list,
                                                  std::vector<std::string> new_roots) {
  // If the library had {/a, /b} and new_list is {/a}, removed is {/b}. That root leaves the
  // configuration unless another library lists /b.
  const std::vector<std::string> before = directoryPaths();
  std::vector<std::string> removed;
  for (const std::string& path : before) {
    if (!Contains(new_list, path) && !Contains(removed, path)) removed.push_back(path);
  }
  // Has to precede the hand-over, which reads the roots from the configuration.
  AddConfigRoots(model_, new_roots);
  // The authorised folders serve every library: one that another library
  // still lists stays, or that library would lose it at the next start.
  std::vector<std::string> unlisted;
  for (const std::string& path : removed) {
    bool elsewhere = false;
    for (const core::AdminLibrary& other : libraries_.libraries()) {
      if (other.id != library_.id && Contains(DirectoryPaths(other), path)) elsewhere = true;
    }
    if (!elsewhere) unlisted.push_back(path);
  }
  RemoveConfigRoots(model_, unlisted);
  setSaving(true);

  QPointer<FoldersEditing> self(this);
  const HandOverOutcome outcome = co_await HandOverAddedRoots(model_, libraries_, new_roots);
  if (self.isNull()) co_return;
  switch (outcome.kind) {
    case HandOverOutcome::Case::kRestartNeeded:
      // Nothing is saved yet. The new roots stay in the configuration so that a restarted service
      // can start with them, and the intended list waits beside them.
      pending_restart_ = new_roots;
      restart_directories_ = new_list;
      // Set directly rather than through setSaving, so that a single `changed` announces the whole
      // new state.
      saving_ = false;
      emit changed();
      co_return;
    case HandOverOutcome::Case::kFailed:
      RemoveConfigRoots(model_, new_roots);
      row_error_ = outcome.text;
      saving_ = false;
      emit changed();
      co_return;
    case HandOverOutcome::Case::kHandedOver:
      break;
  }
  const std::optional<std::string> code = co_await saveLibraryDirectories(new_list);
  if (self.isNull()) co_return;
  if (code) {
    // With the service stopped the new roots are withdrawn. While it runs they stay, as it has
    // already been handed the list that contains them.
    if (!model_.isRunning()) RemoveConfigRoots(model_, new_roots);
    row_error_ = core::AdminErrorMessage(*code);
  } else {
    row_error_.reset();
  }
  saving_ = false;
  emit changed();
}

QCoro::Task<std::optional<std::string>> FoldersEditing::saveLibraryDirectories(
    std::vector<std::string> paths) {
  const core::AdminLibrary record = WithDirectories(libraries_, library_, paths);
  const core::ConfigModel config = model_.config();
  co_return co_await libraries_.save(record, config.port, config.tls_enabled, config.data_dir,
                                     /*updates_message=*/false);
}

QCoro::Task<void> FoldersEditing::restartAndSave() {
  // Moved into locals and cleared before the first suspension, so a cancelRestart during the
  // restart finds nothing pending and cannot withdraw the roots in use.
  const std::vector<std::string> roots = pending_restart_.value_or(std::vector<std::string>{});
  const std::vector<std::string> paths = restart_directories_;
  pending_restart_.reset();
  restart_directories_.clear();
  saving_ = true;
  emit changed();
  QPointer<FoldersEditing> self(this);
  const base::Result<void> restarted = co_await model_.restartDaemon();
  if (self.isNull()) co_return;
  if (!restarted) {
    // The service did not come back with the new roots, so they leave the configuration and the
    // library's record remains unsaved.
    RemoveConfigRoots(model_, roots);
    row_error_ = std::string(kHandOverFailedText);
    saving_ = false;
    emit changed();
    co_return;
  }
  const std::optional<std::string> code = co_await saveLibraryDirectories(paths);
  if (self.isNull()) co_return;
  if (code) {
    row_error_ = core::AdminErrorMessage(*code);
  } else {
    row_error_.reset();
  }
  saving_ = false;
  emit changed();
}

void FoldersEditing::cancelRestart() {
  if (pending_restart_) RemoveConfigRoots(model_, *pending_restart_);
  // Worked out before the resets below; a call with nothing pending stays silent.
  const bool had = pending_restart_.has_value() || !restart_directories_.empty();
  pending_restart_.reset();
  restart_directories_.clear();
  if (had) emit changed();
}

// Clears the previous row error first, so whatever shows afterwards belongs to this run. The
// scan's progress is not kept here; rowState reads it from the model.
QCoro::Task<void> FoldersEditing::organize(std::vector<std::string> paths) {
  setRowError(std::nullopt);
  QPointer<FoldersEditing> self(this);
  const base::Result<void> done = co_await model_.scanDirectories(std::move(paths));
  if (self.isNull()) co_return;
  if (!done) setRowError(done.error().Message());
}

QCoro::Task<void> FoldersEditing::stopOrganizing(std::string path) {
  setRowError(std::nullopt);
  QPointer<FoldersEditing> self(this);
  const base::Result<void> done = co_await model_.cancelScan(std::move(path));
  // The editor may be gone by the time the cancellation is answered, and then the error has no row
  // to go to.
  if (self.isNull()) co_return;
  if (!done) setRowError(done.error().Message());
}

}  // namespace korvalin::companion::workspace
