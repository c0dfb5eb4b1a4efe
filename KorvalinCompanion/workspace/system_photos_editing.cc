/*
 * Drives a library's Photos source through coroutines that ask for access, save the source flag,
 * start the import and poll its progress. They share access_, saving_ and sync_, and emit changed
 * after updating them so that a view can redraw. Every co_await may outlast this object, so a
 * QPointer taken beforehand is checked before members are touched again. A stop request and the
 * polling loop meet only in sync_.
 */
#include "KorvalinCompanion/workspace/system_photos_editing.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

#include "KorvalinCompanion/core/admin_request.h"

namespace korvalin::companion::workspace {

SystemPhotosEditing::SystemPhotosEditing(model::CompanionAppModel& model,
                                         model::LibraryAdminModel& libraries,
                                         SystemPhotosAccess access, QObject* parent)
    : QObject(parent), model_(model), libraries_(libraries), system_(std::move(access)) {
  access_ = system_.current_status();
  // The card follows the model's copy of its library: a saved change of the
  // source reads the access afresh.
  connect(&libraries_, &model::LibraryAdminModel::librariesChanged, this, [this] {
    // The signal also comes for changes that leave the source alone, so access is read again only
    // when the flag flips. last_attached_ is updated first because refreshAccess emits, and
    // listeners should find the two in step.
    if (attached() != last_attached_) {
      last_attached_ = attached();
      refreshAccess();
    }
    Emit();
  });
}

void SystemPhotosEditing::setLibrary(core::AdminLibrary library) {
  library_ = std::move(library);
  if (attached() != last_attached_) {
    last_attached_ = attached();
    refreshAccess();
  }
  Emit();
}

// Matches by id, so attached() follows a saved change without another setLibrary. The record
// handed in serves only while the model does not list that id.
core::AdminLibrary SystemPhotosEditing::currentLibrary() const {
  for (const core::AdminLibrary& listed : libraries_.libraries()) {
    if (listed.id == library_.id) return listed;
  }
  return library_;
}

void SystemPhotosEditing::setPendingRemove(bool pending) {
  if (pending_remove_ == pending) return;
  pending_remove_ = pending;
  Emit();
}

void SystemPhotosEditing::refreshAccess() {
  access_ = system_.current_status();
  Emit();
}

void SystemPhotosEditing::openPrivacySettings() { system_.open_privacy_settings(); }

// saving_ covers the prompt and the save. setSourceEnabled clears it when it ends, so during the
// import that follows it is sync_.syncing that marks the work.
QCoro::Task<void> SystemPhotosEditing::attachSource() {
  saving_ = true;
  Emit();
  QPointer<SystemPhotosEditing> self(this);
  const PhotosAccess status = co_await system_.request_authorization();
  if (self.isNull()) co_return;
  access_ = status;
  Emit();
  if (AllowsOrganizing(status)) {
    co_await setSourceEnabled(true);
    if (self.isNull()) co_return;
    co_await runSync();
    if (self.isNull()) co_return;
    saving_ = false;
    Emit();
    co_return;
  }
  // Two failures are told apart: a refusal points to the settings, while an undecided status, such
  // as an answer that could not be written, asks for another try.
  sync_.row_error = IsRefused(status) ? "需要「照片」权限才能接入。可在系统设置里允许后重试。"
                                      : "未完成授权，请重试。";
  saving_ = false;
  Emit();
}

QCoro::Task<void> SystemPhotosEditing::setSourceEnabled(bool enabled) {
  saving_ = true;
  Emit();
  // Starts from the model's current record, so the save changes the source flag and carries the
  // other fields along unchanged.
  core::AdminLibrary copy = currentLibrary();
  copy.system_photos_enabled = enabled;
  const core::ConfigModel config = model_.config();
  QPointer<SystemPhotosEditing> self(this);
  const std::optional<std::string> code = co_await libraries_.save(
      copy, config.port, config.tls_enabled, config.data_dir, /*updates_message=*/false);
  if (self.isNull()) co_return;
  if (code) {
    sync_.row_error = core::AdminErrorMessage(*code);
    saving_ = false;
    Emit();
    co_return;
  }
  sync_.row_error.reset();
  access_ = system_.current_status();
  // Detaching drops the progress line of an earlier import; attaching leaves it.
  if (!enabled) sync_.sync_line.reset();
  saving_ = false;
  Emit();
}

// Starts the import, then polls until ApplySystemPhotosStatus returns false or this object is
// gone. A start that fails restores the idle state and leaves only the error.
QCoro::Task<void> SystemPhotosEditing::runSync() {
  sync_.row_error.reset();
  sync_.stop_requested = false;
  sync_.syncing = true;
  sync_.sync_line = std::string(kPhotosSyncingText);
  Emit();
  core::ConfigModel config = model_.config();
  QPointer<SystemPhotosEditing> self(this);
  const std::optional<std::string> err = co_await libraries_.syncSystemPhotos(
      currentLibrary().id, config.port, config.tls_enabled, config.data_dir);
  if (self.isNull()) co_return;
  if (err) {
    sync_.row_error = *err;
    sync_.sync_line.reset();
    sync_.syncing = false;
    sync_.stop_requested = false;
    Emit();
    co_return;
  }
  // The wait comes first, so the first progress read happens one poll interval after the start.
  // The configuration is fetched again each round, so a changed port, TLS setting or data
  // directory is used from the next read on.
  while (true) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(poll_interval_);
    co_await timer;
    if (self.isNull()) co_return;
    config = model_.config();
    // Stays empty when the secret is missing, the request fails or the body does not decode. Such
    // a round does not end the import: the loop shows a waiting text and tries again.
    std::optional<core::SystemPhotosStatus> status;
    if (const std::optional<std::string> secret = core::ReadAdminShellSecret(config.data_dir)) {
      model::LibraryAdminClient client{.use_tls = config.tls_enabled,
                                       .fetch = libraries_.client().fetch};
      auto body = co_await client.send("GET", "/admin/api/system-photos/status", std::nullopt,
                                       config.port, *secret);
      if (self.isNull()) co_return;
      if (body) {
        if (auto decoded = core::DecodeSystemPhotosStatus(*body)) status = *decoded;
      }
    }
    if (status) {
      const bool more = ApplySystemPhotosStatus(*status, sync_);
      Emit();
      if (!more) co_return;
      continue;
    }
    // The stop flag picks the text, so a failed read does not replace the stopping message with
    // the ordinary polling one.
    sync_.sync_line = std::string(sync_.stop_requested ? kPhotosStoppingText : kPhotosPollingText);
    Emit();
  }
}

QCoro::Task<void> SystemPhotosEditing::requestStop() {
  // Set before the request goes out, so a poll round that ends meanwhile already sees it. If
  // cancelling fails the flag is withdrawn and polling carries on; if it succeeds, the loop in
  // runSync is left to notice the end.
  sync_.stop_requested = true;
  sync_.sync_line = std::string(kPhotosStoppingText);
  Emit();
  const core::ConfigModel config = model_.config();
  QPointer<SystemPhotosEditing> self(this);
  const std::optional<std::string> err =
      co_await libraries_.cancelSystemPhotos(config.port, config.tls_enabled, config.data_dir);
  if (self.isNull()) co_return;
  if (err) {
    sync_.row_error = *err;
    sync_.stop_requested = false;
    Emit();
  }
}

}  // namespace korvalin::companion::workspace
