/*
 * Opens an existing folder in the desktop's file manager and reports whether that worked.
 */
#include <QDesktopServices>
#include <QUrl>
#include <filesystem>

#include "KorvalinCompanion/shell/shell_environment.h"
#include "internal/base/strings.h"

namespace korvalin::companion::shell {

bool RevealInFileManager(const std::string& path) {
  const std::string trimmed(base::TrimSpace(path));
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be checked counts as no directory.
  if (trimmed.empty() || !std::filesystem::is_directory(trimmed, ec)) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(trimmed)));
}

}  // namespace korvalin::companion::shell
