#pragma once

// One companion per user session: the first to start holds a lock and
// listens on a local socket beside it; a later start asks it to show its
// main window and ends.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace korvalin::companion::app {

class SingleInstance : public QObject {
 public:
  // The lock and the socket live in `directory`.
  explicit SingleInstance(QString directory, QObject* parent = nullptr);
  ~SingleInstance() override;

  // The session's directory: $XDG_RUNTIME_DIR when it names a folder, else a
  // folder of this user's own in the temporary directory.
  static QString DefaultDirectory();

  // True when this process is now the companion of the session; then
  // `on_show_requested` runs whenever a later start asks. False when another
  // process is: it has been asked to show its window.
  bool Claim(std::function<void()> on_show_requested);

 private:
  void AskRunningInstance() const;

  QString directory_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  std::function<void()> on_show_requested_;
};

}  // namespace korvalin::companion::app
