#pragma once

// The companion's only contact with the Photos authorisation: the
// directory-backed Photos library keeps the granted status in its
// "authorization" file (one digit, the raw status), the companion asks the
// owner with a prompt of its own, and the privacy settings are that file's
// folder, opened in the desktop's file manager.

#include <QCoroTask>
#include <functional>
#include <string>

#include "KorvalinCompanion/core/application_support.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"

class QWidget;

namespace korvalin::companion::workspace {

// KORVALIN_PHOTOS_LIBRARY when set, else "KorvalinPhotos" in $XDG_DATA_HOME
// (when absolute) or ~/.local/share: where the Photos tool looks too.
std::string PhotosLibraryDirectory(const core::Getenv& getenv = core::ProcessGetenv);

// The status in `directory`'s authorisation file: a missing, unreadable or
// malformed file is "not determined", a digit the platform does not list is
// "denied".
PhotosAccess ReadPhotosAccess(const std::string& directory);
// Writes the raw status in one rename; creates the directory when needed.
base::Result<void> WritePhotosAccess(const std::string& directory, PhotosAccess access);

// The operations the Photos card calls; tests replace them.
struct SystemPhotosAccess {
  std::function<PhotosAccess()> current_status;
  // Asks the owner when nothing is decided yet; else answers at once with
  // the decision on record, as the platform does.
  std::function<QCoro::Task<PhotosAccess>()> request_authorization;
  std::function<void()> open_privacy_settings;

  // The real ones: the library of PhotosLibraryDirectory(), the prompt
  // shown over `parent`, the folder opened through QDesktopServices.
  static SystemPhotosAccess System(QWidget* parent);
};

}  // namespace korvalin::companion::workspace
