#pragma once

// The companion's self-update: one check per launch (and on request), the
// offer, the download over HTTPS with its digest (and, with a public key
// built in, signature) checked, the unpacking, and the hand-over to an
// installer that replaces the bundle once the companion has quit.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/update_feed.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

struct FetchedBody {
  QByteArray bytes;
};

// The feed and download session: ephemeral (nothing stored), 15 s without
// progress or 600 s in all end a request, and a redirect is followed only
// to https.
class UpdateSession : public QObject {
  Q_OBJECT

 public:
  // `extra_authorities` are trusted beside the system's; only tests set them.
  explicit UpdateSession(QList<QSslCertificate> extra_authorities = {}, QObject* parent = nullptr);

  // GET of an https URL: the body when the status is exactly 200.
  QCoro::Task<base::Result<FetchedBody>> fetch(QUrl url);
  // GET of an https URL streamed into `dest` (placed only once complete),
  // `progress` called with bytes written and bytes expected (below 1 when
  // unknown) for every chunk.
  QCoro::Task<base::Result<void>> download(
      QUrl url, QString dest, std::function<void(qint64 written, qint64 expected)> progress);

 private:
  QNetworkRequest makeRequest(const QUrl& url) const;

  QNetworkAccessManager manager_;
  QList<QSslCertificate> extra_authorities_;
};

// Fetches and decodes the feed.
QCoro::Task<base::Result<core::CompanionFeed>> FetchFeed(UpdateSession& session, QString url);

// What the update needs of the application model.
class UpdateServiceHooks {
 public:
  virtual ~UpdateServiceHooks() = default;
  // Records whether the service was running, then stops it however it runs.
  virtual void stopForUpdate() = 0;
  // Clears that record and starts the service unless it runs.
  virtual QCoro::Task<void> resumeAfterUpdate() = 0;
  // Whether anything answers /v1/health on the configured port.
  virtual QCoro::Task<bool> isServiceReachable() = 0;
};

// The alerts and windows of the flow, on the main thread.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;
  // A modal alert with the one button "好".
  virtual QCoro::Task<void> showAlert(QString text) = 0;
  // The offer: true when "下载并安装" was chosen.
  virtual QCoro::Task<bool> offerUpdate(QString message, QString informative) = 0;
  // The download alert: shown, updated (indeterminate when expected < 1),
  // closed.
  virtual void showDownloadProgress() = 0;
  virtual void updateDownloadProgress(QString text, qint64 written, qint64 expected) = 0;
  virtual void closeDownloadProgress() = 0;
  // Asks the application to quit as an ordinary quit.
  virtual void quitApplication() = 0;
};

// Where the flow takes what the running application knows.
struct UpdateSettings {
  std::optional<std::string> feed_url;  // https only
  int64_t current_build = 0;
  std::optional<std::string> install_location;  // the running bundle, when writable
  // Base64 of the raw Ed25519 public key releases are signed with; empty
  // when the application carries none.
  std::string public_key;
  std::string progress_program;              // the progress window's program
  pid_t companion_pid = 0;                   // the process the installer waits for
  QList<QSslCertificate> extra_authorities;  // tests only
  std::chrono::milliseconds probe_pause{250};
};

// The settings of the running application: its Info.plist, its bundle and
// the key built in.
UpdateSettings RunningUpdateSettings();

class CompanionUpdateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  CompanionUpdateModel(UpdateSettings settings, UpdatePresenter& presenter,
                       QObject* parent = nullptr);

  bool busy() const { return busy_; }
  bool didAutoCheck() const { return did_auto_check_; }

  // Checks once per launch; later calls do nothing.
  QCoro::Task<void> autoCheckForUpdates(UpdateServiceHooks& service);
  // The check; a check while one runs returns at once.
  QCoro::Task<void> checkForUpdates(bool user_initiated, UpdateServiceHooks& service);
  QCoro::Task<void> offerUpdate(core::CompanionRelease release, UpdateServiceHooks& service);
  QCoro::Task<void> downloadAndInstall(core::CompanionRelease release, UpdateServiceHooks& service);

 signals:
  void busyChanged(bool busy);

 private:
  QCoro::Task<void> handOver(std::string source, std::string destination, std::string archive,
                             UpdateServiceHooks& service);
  // Closes the download alert and removes the archive.
  void abandonDownload(const std::string& archive);
  void setBusy(bool busy);

  UpdateSettings settings_;
  UpdatePresenter& presenter_;
  UpdateSession session_;
  bool busy_ = false;
  bool did_auto_check_ = false;
  bool download_shown_ = false;
};

}  // namespace korvalin::companion::model
