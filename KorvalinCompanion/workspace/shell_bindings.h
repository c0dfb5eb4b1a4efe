#pragma once

#include <QObject>

namespace korvalin::companion::workspace {

// The sections of a library's workspace.
enum class LibrarySection { kPhone, kFolders, kBackup };

// What the shell owns and binds into the sidebar and the workspace: the
// workspace section shown and whether the getting-started page shows.
class ShellBindings : public QObject {
  Q_OBJECT

 public:
  explicit ShellBindings(QObject* parent = nullptr) : QObject(parent) {}

  LibrarySection section() const { return section_; }
  void setSection(LibrarySection section) {
    if (section_ == section) return;
    section_ = section;
    emit sectionChanged();
  }
  bool showsGettingStarted() const { return shows_getting_started_; }
  void setShowsGettingStarted(bool shows) {
    if (shows_getting_started_ == shows) return;
    shows_getting_started_ = shows;
    emit showsGettingStartedChanged();
  }

 signals:
  void sectionChanged();
  void showsGettingStartedChanged();

 private:
  LibrarySection section_ = LibrarySection::kPhone;
  bool shows_getting_started_ = true;
};

}  // namespace korvalin::companion::workspace
