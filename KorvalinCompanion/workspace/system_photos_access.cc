/*
 * Stores the Photos decision as a short number in a text file and offers reading it, asking for it
 * and opening its folder as three callbacks. Each callback works out the directory again when it
 * runs. A request reads the file first and shows the prompt only when that yields "not
 * determined". The answer is written before it is returned, so the next status read agrees with
 * it.
 */
#include "KorvalinCompanion/workspace/system_photos_access.h"

#include <QCoroSignal>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace korvalin::companion::workspace {
namespace {

constexpr char kAuthorizationFile[] = "authorization";

// A HOME that does not start with a slash, the empty one included, gives way to Qt's home path.
std::string HomeOf(const core::Getenv& getenv) {
  const std::string home = getenv("HOME");
  return home.starts_with('/') ? home : QDir::homePath().toStdString();
}

}  // namespace

std::string PhotosLibraryDirectory(const core::Getenv& getenv) {
  // The override is taken as it stands, even when relative, while XDG_DATA_HOME counts only when
  // absolute: "/data" gives "/data/KorvalinPhotos", but "data" falls through to the home
  // directory.
  if (std::string dir = getenv("KORVALIN_PHOTOS_LIBRARY"); !dir.empty()) return dir;
  const std::string data_home = getenv("XDG_DATA_HOME");
  if (data_home.starts_with('/')) return data_home + "/KorvalinPhotos";
  return HomeOf(getenv) + "/.local/share/KorvalinPhotos";
}

PhotosAccess ReadPhotosAccess(const std::string& directory) {
  base::Result<std::string> text = base::ReadFile(directory + "/" + kAuthorizationFile);
  if (!text) return PhotosAccess::kNotDetermined;
  const std::string_view digits = base::TrimSpace(*text);
  // At most three digits means raw cannot pass 999, so the sum below cannot overflow. "12" runs 0
  // to 1 to 12; "1234" is refused before the loop.
  if (digits.empty() || digits.size() > 3) return PhotosAccess::kNotDetermined;
  int64_t raw = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return PhotosAccess::kNotDetermined;
    raw = raw * 10 + (c - '0');
  }
  return PhotosAccessFromRaw(raw);
}

base::Result<void> WritePhotosAccess(const std::string& directory, PhotosAccess access) {
  std::error_code ec;
  // A directory that already exists is no error here, and failures arrive in ec instead of as an
  // exception.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(base::Error::Os("mkdir", directory, ec.value()));
  return base::WriteFileAtomic(directory + "/" + kAuthorizationFile,
                               std::to_string(PhotosAccessRaw(access)) + "\n");
}

SystemPhotosAccess SystemPhotosAccess::System(QWidget* parent) {
  // The callback can be called after the widget is gone; the pointer is then null and the prompt
  // opens without a parent.
  QPointer<QWidget> owner(parent);
  SystemPhotosAccess access;
  access.current_status = [] { return ReadPhotosAccess(PhotosLibraryDirectory()); };
  access.request_authorization = [owner]() -> QCoro::Task<PhotosAccess> {
    const std::string directory = PhotosLibraryDirectory();
    const PhotosAccess current = ReadPhotosAccess(directory);
    if (current != PhotosAccess::kNotDetermined) co_return current;
    // Window-modal and opened without a nested event loop, so the rest of
    // the companion (and assistive technology) keeps running meanwhile.
    auto* prompt =
        new QMessageBox(QMessageBox::Question, QStringLiteral("“Korvalin相册伴侣”想访问你的照片"),
                        QStringLiteral("允许后，本机服务可以把「照片」图库整理进你的图库。"),
                        QMessageBox::NoButton, owner.data());
    QPushButton* allow =
        prompt->addButton(QStringLiteral("允许访问所有照片"), QMessageBox::AcceptRole);
    prompt->addButton(QStringLiteral("不允许"), QMessageBox::RejectRole);
    // The box has to outlive its closing, because the clicked button is read after finished
    // arrives; deleteLater then frees it.
    prompt->setAttribute(Qt::WA_DeleteOnClose, false);
    prompt->open();
    co_await qCoro(prompt, &QMessageBox::finished);
    // Anything but the allow button counts as a refusal, so dismissing the box with Escape is
    // recorded as denied too.
    const bool allowed = prompt->clickedButton() == allow;
    prompt->deleteLater();
    const PhotosAccess decided = allowed ? PhotosAccess::kAuthorized : PhotosAccess::kDenied;
    // An answer that could not be stored is reported as not determined, so no permission is handed
    // out that the file does not hold.
    if (!WritePhotosAccess(directory, decided)) co_return PhotosAccess::kNotDetermined;
    co_return decided;
  };
  access.open_privacy_settings = [] {
    QString folder = QString::fromStdString(PhotosLibraryDirectory());
    // Before anything is stored the folder may not exist, so its parent is opened: "/data" for
    // "/data/KorvalinPhotos".
    if (!QDir(folder).exists()) folder = QFileInfo(folder).absolutePath();
    // Nothing is reported when no file manager opens it, as with the
    // platform's settings link.
    [[maybe_unused]] const bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  };
  return access;
}

}  // namespace korvalin::companion::workspace
