#pragma once

// The state and actions of the Photos card of one library: attaching the
// Photos library as a source (after the owner grants access), its import
// with progress, stopping it, and detaching the source.

#include <QCoroTask>
#include <QObject>
#include <chrono>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/workspace/system_photos_access.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"

namespace korvalin::companion::workspace {

// Main thread. Tasks are kept by nobody: a run whose editor goes away ends
// at its next step.
class SystemPhotosEditing : public QObject {
  Q_OBJECT

 public:
  SystemPhotosEditing(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                      SystemPhotosAccess access, QObject* parent = nullptr);

  void setLibrary(core::AdminLibrary library);
  // The model's copy of the library, else the one handed in.
  core::AdminLibrary currentLibrary() const;
  bool attached() const { return currentLibrary().system_photos_enabled; }

  PhotosAccess access() const { return access_; }
  bool saving() const { return saving_; }
  const PhotosSyncState& sync() const { return sync_; }
  bool pendingRemove() const { return pending_remove_; }
  void setPendingRemove(bool pending);

  // The wait between two progress reads; one second for the owner.
  void setPollInterval(std::chrono::milliseconds interval) { poll_interval_ = interval; }

  void refreshAccess();
  QCoro::Task<void> attachSource();
  QCoro::Task<void> setSourceEnabled(bool enabled);
  QCoro::Task<void> runSync();
  QCoro::Task<void> requestStop();
  void openPrivacySettings();

 signals:
  void changed();

 private:
  void Emit() { emit changed(); }

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  SystemPhotosAccess system_;
  core::AdminLibrary library_;
  PhotosAccess access_ = PhotosAccess::kNotDetermined;
  bool saving_ = false;
  PhotosSyncState sync_;
  bool pending_remove_ = false;
  bool last_attached_ = false;
  std::chrono::milliseconds poll_interval_{1000};
};

}  // namespace korvalin::companion::workspace
