/*
 * Runs the self-update from the feed request to the moment the application is asked to quit.
 * UpdateSession makes the HTTPS requests, while CompanionUpdateModel chains the steps as
 * coroutines: check, offer, download, verify, unpack, hand over. Each step awaits the next, so
 * busy_, set when a check begins, stays true until the whole chain has ended, alerts included.
 * Once the archive path exists, each way out goes through abandonDownload. The service is stopped
 * only after the archive has been verified and unpacked, and the two failures that can follow
 * resume it.
 */
#include "KorvalinCompanion/model/update_model.h"

#include <unistd.h>

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <memory>

#include "KorvalinCompanion/core/update_archive.h"
#include "KorvalinCompanion/core/update_installer.h"

#ifndef KORVALIN_UPDATE_PUBLIC_KEY
#define KORVALIN_UPDATE_PUBLIC_KEY ""
#endif

namespace korvalin::companion::model {
namespace {

using namespace std::chrono_literals;

// Used as Qt's transfer time-out, which starts over whenever bytes move, so a slow but live
// download may run longer than this.
constexpr auto kRequestTimeout = 15s;
// Counts from the start of the request and is not extended by progress.
constexpr auto kResourceTimeout = 600s;
// With the default pause of 250 ms, eight answers in a row give the service at least 8 x 250 ms =
// 2 s to go down.
constexpr int kMaxProbes = 8;

inline const base::Error ErrUnsupportedURL = base::Error::Fixed("unsupported URL");
inline const base::Error ErrBadServerResponse = base::Error::Fixed("bad server response");

// An address without a scheme or host, such as "feed.json", is rejected along with plain http.
bool IsHttps(const QUrl& url) {
  return url.isValid() && url.scheme().toLower() == "https" && !url.host().isEmpty();
}

// Follows a redirect only to https; a refused one ends the request.
void GateRedirects(QNetworkReply* reply) {
  // Qt holds the request at each redirect until redirectAllowed is emitted, so every hop of a
  // chain is checked. abort() finishes the reply with an error, which wakes the coroutine awaiting
  // it.
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& url) {
    if (IsHttps(url)) {
      emit reply->redirectAllowed();
    } else {
      reply->abort();
    }
  });
}

// Ends the request once the resource time-out has passed.
void LimitResourceTime(QNetworkReply* reply) {
  // Owned by the reply, so it goes with it and cannot fire on a deleted reply.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
  deadline->start(kResourceTimeout);
}

// Expects a request that has already failed. If Qt saw no error, the status was the problem, as
// with a 304, and the result is a bad server response. Otherwise Qt's own text is used, which
// covers a 404, time-outs and aborts.
std::unexpected<base::Error> ReplyError(const QUrl& url, QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const std::string what = "GET " + url.toDisplayString().toStdString();
  if (reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() != 200) {
    return std::unexpected(base::Error::Wrap(ErrBadServerResponse, what));
  }
  if (reply->error() == QNetworkReply::NoError) {
    return std::unexpected(base::Error::Wrap(ErrBadServerResponse, what));
  }
  return base::Fail(what + ": " + reply->errorString().toStdString());
}

// Without an HTTP answer the attribute is unset and toInt() gives 0, so a failed connection counts
// as not 200.
bool StatusIs200(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

// The length is passed along because a string_view need not end in a null byte.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

UpdateSession::UpdateSession(QList<QSslCertificate> extra_authorities, QObject* parent)
    : QObject(parent), extra_authorities_(std::move(extra_authorities)) {
  // Nothing kept between requests: no cache and no cookies.
  manager_.setCookieJar(nullptr);
  manager_.setCache(nullptr);
}

// Shared by fetch and download. The redirect policy set here relies on GateRedirects being
// connected to the reply; without it a redirected request would not go on.
QNetworkRequest UpdateSession::makeRequest(const QUrl& url) const {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kRequestTimeout).count()));
  // The authorities are added to a copy of the default configuration, so the system's own still
  // count and other network managers in the process are unaffected.
  if (!extra_authorities_.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(extra_authorities_);
    request.setSslConfiguration(tls);
  }
  return request;
}

// The address is taken by value because the coroutine reads it again after suspending, when a
// caller's temporary could be gone.
QCoro::Task<base::Result<FetchedBody>> UpdateSession::fetch(QUrl url) {
  if (!IsHttps(url)) co_return std::unexpected(ErrUnsupportedURL);
  QNetworkReply* reply = manager_.get(makeRequest(url));
  GateRedirects(reply);
  LimitResourceTime(reply);
  co_await reply;
  // Only queues the deletion, so the reply can still be read until control returns to the event
  // loop.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError || !StatusIs200(reply)) {
    co_return ReplyError(url, reply);
  }
  co_return FetchedBody{reply->readAll()};
}

QCoro::Task<base::Result<void>> UpdateSession::download(
    QUrl url, QString dest, std::function<void(qint64, qint64)> progress) {
  if (!IsHttps(url)) co_return std::unexpected(ErrUnsupportedURL);
  // Streamed into a sibling of `dest`, which appears only when complete.
  const QString partial = dest + ".part";
  // Shared with the readyRead handler, which belongs to the reply and can outlast this coroutine's
  // frame.
  auto file = std::make_shared<QFile>(partial);
  // NewOnly fails if the file exists, so two downloads can never write into one partial file; a
  // leftover one ends the download with an error.
  if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    co_return base::Fail("create " + partial.toStdString() + ": " +
                         file->errorString().toStdString());
  }
  QNetworkReply* reply = manager_.get(makeRequest(url));
  GateRedirects(reply);
  LimitResourceTime(reply);
  // Kept apart from the reply's error: the abort() after a failed write would otherwise be
  // reported as a cancelled request and hide the cause.
  auto write_failed = std::make_shared<bool>(false);
  auto written = std::make_shared<qint64>(0);
  QObject::connect(reply, &QNetworkReply::readyRead, reply,
                   [reply, file, write_failed, written, progress] {
                     // Read before the status check, so the body of a redirect or error answer is
                     // drained and dropped.
                     const QByteArray chunk = reply->readAll();
                     // Only the final answer's body is the archive.
                     if (!StatusIs200(reply) || *write_failed) return;
                     // A failed write returns -1 and a partial one a short count; both make the
                     // file useless.
                     if (file->write(chunk) != chunk.size()) {
                       *write_failed = true;
                       reply->abort();
                       return;
                     }
                     *written += chunk.size();
                     const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                     if (progress) progress(*written, length.isValid() ? length.toLongLong() : -1);
                   });
  // Time-outs, refused redirects and failed writes also finish the reply, so each of them resumes
  // here.
  co_await reply;
  reply->deleteLater();
  // Takes what is still buffered at the end. These bytes are neither added to `written` nor
  // reported as progress.
  if (reply->bytesAvailable() > 0 && StatusIs200(reply)) {
    const QByteArray rest = reply->readAll();
    if (file->write(rest) != rest.size()) *write_failed = true;
  }
  // QFile buffers its writes, so a full disk may show only here.
  const bool flushed = file->flush();
  file->close();
  if (reply->error() != QNetworkReply::NoError || !StatusIs200(reply) || *write_failed ||
      !flushed) {
    QFile::remove(partial);
    if (*write_failed || !flushed) co_return base::Fail("write " + partial.toStdString());
    co_return ReplyError(url, reply);
  }
  // QFile::rename does not replace an existing file, so an old `dest` must go first. If the rename
  // then fails, neither file is left.
  QFile::remove(dest);
  if (!QFile::rename(partial, dest)) {
    QFile::remove(partial);
    co_return base::Fail("move download to " + dest.toStdString());
  }
  co_return base::Result<void>{};
}

// `session` is held by reference and must outlive the task.
QCoro::Task<base::Result<core::CompanionFeed>> FetchFeed(UpdateSession& session, QString url) {
  const QUrl parsed(url);
  base::Result<FetchedBody> body = co_await session.fetch(parsed);
  if (!body) co_return std::unexpected(body.error());
  co_return core::DecodeCompanionFeed(
      std::string_view(body->bytes.constData(), static_cast<size_t>(body->bytes.size())));
}

// A key missing from the property list reaches the helpers as nullopt. Without an install location
// progress_program stays empty, and handOver then opens no progress window.
UpdateSettings RunningUpdateSettings() {
  const auto plist = core::RunningInfoPlist();
  auto lookup = [&](std::string_view key) -> std::optional<std::string> {
    auto it = plist.find(std::string(key));
    if (it == plist.end()) return std::nullopt;
    return it->second;
  };
  UpdateSettings settings;
  settings.feed_url = core::FeedURLFrom(lookup(core::kFeedURLKey));
  settings.current_build = core::BuildFrom(lookup(core::kBuildKey));
  settings.install_location = core::InstallLocation();
  settings.public_key = KORVALIN_UPDATE_PUBLIC_KEY;
  if (settings.install_location) {
    settings.progress_program =
        *settings.install_location + "/Contents/MacOS/" + std::string(core::kProgressProgram);
  }
  settings.companion_pid = ::getpid();
  return settings;
}

// session_ reads settings_ and not the moved-from parameter, which works because settings_ is
// declared first. The presenter is only referenced and must outlive the model.
CompanionUpdateModel::CompanionUpdateModel(UpdateSettings settings, UpdatePresenter& presenter,
                                           QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      presenter_(presenter),
      session_(settings_.extra_authorities) {}

// May close an alert that is already closed: handOver closes it before launching the installer and
// comes here again if the launch fails or the quit returns. Presenters must accept that.
void CompanionUpdateModel::abandonDownload(const std::string& archive) {
  presenter_.closeDownloadProgress();
  download_shown_ = false;
  core::RemoveTemporaryItem(archive);
}

void CompanionUpdateModel::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged(busy);
}

// The flag is set before the check, so one that fails, or meets another check under way, still
// uses up the launch's automatic check.
QCoro::Task<void> CompanionUpdateModel::autoCheckForUpdates(UpdateServiceHooks& service) {
  if (did_auto_check_) co_return;
  did_auto_check_ = true;
  co_await checkForUpdates(false, service);
}

QCoro::Task<void> CompanionUpdateModel::checkForUpdates(bool user_initiated,
                                                        UpdateServiceHooks& service) {
  // A QCoro task starts running when called and busy_ is set before the first suspension, so a
  // second caller is turned away here.
  if (busy_) co_return;
  setBusy(true);
  // Every awaited result is held in a plain local: GCC 12 mishandles the
  // lifetime of an awaited value inside a condition.
  std::optional<std::string_view> failure;
  std::optional<core::CompanionRelease> offered;
  if (!settings_.feed_url) {
    failure = core::kCheckFailedText;
  } else {
    const QString url = Q(*settings_.feed_url);
    base::Result<core::CompanionFeed> feed = co_await FetchFeed(session_, url);
    if (!feed) {
      failure = core::kCheckFailedText;
    } else {
      const core::CompanionUpdateDecision decision =
          core::DecideUpdate(settings_.current_build, feed->macos);
      switch (decision.kind) {
        case core::UpdateDecisionKind::kIncomparable:
          failure = core::kIncomparableText;
          break;
        case core::UpdateDecisionKind::kUpToDate:
          failure = core::kUpToDateText;
          break;
        case core::UpdateDecisionKind::kUnusable:
          failure = core::kCheckFailedText;
          break;
        case core::UpdateDecisionKind::kAvailable:
          // Copied out because `decision` ends with this block, before the offer is made.
          offered = decision.release;
          break;
      }
    }
  }
  if (offered) co_await offerUpdate(*offered, service);
  // An automatic check keeps its outcome to itself. Failures after an accepted offer are alerted
  // either way, in downloadAndInstall and handOver.
  if (failure && user_initiated) co_await presenter_.showAlert(Q(*failure));
  setBusy(false);
}

QCoro::Task<void> CompanionUpdateModel::offerUpdate(core::CompanionRelease release,
                                                    UpdateServiceHooks& service) {
  const bool accepted = co_await presenter_.offerUpdate(Q(core::OfferMessageText(release)),
                                                        Q(core::OfferInformativeText(release)));
  // A refusal is not recorded, so the next check offers the same release again.
  if (accepted) co_await downloadAndInstall(std::move(release), service);
}

QCoro::Task<void> CompanionUpdateModel::downloadAndInstall(core::CompanionRelease release,
                                                           UpdateServiceHooks& service) {
  if (!settings_.install_location) {
    co_await presenter_.showAlert(Q(core::kMoveAppText));
    co_return;
  }
  // Strict parsing rejects a malformed address, where the default mode would try to repair it.
  const QUrl url(Q(release.url), QUrl::StrictMode);
  if (!IsHttps(url)) {
    co_await presenter_.showAlert(Q(core::kCheckFailedText));
    co_return;
  }
  const std::string archive = core::TemporaryItemPath("korvalin-update-", ".zip");
  presenter_.showDownloadProgress();
  download_shown_ = true;
  // The model awaits the download, so it outlives every progress call.
  std::function<void(qint64, qint64)> progress = [this](qint64 written, qint64 expected) {
    // Progress after the alert closed is dropped.
    if (!download_shown_) return;
    presenter_.updateDownloadProgress(Q(core::DownloadProgressText(written, expected)), written,
                                      expected);
  };
  const QString destination = Q(archive);
  base::Result<void> downloaded = co_await session_.download(url, destination, progress);
  if (!downloaded) {
    co_await presenter_.showAlert(Q(core::kCheckFailedText));
    abandonDownload(archive);
    co_return;
  }
  // A digest from the archive's own server proves nothing against that
  // server; with a key built in, the release must also be signed.
  const bool verified = core::MatchesSHA256(archive, release.sha256) &&
                        (settings_.public_key.empty() ||
                         (release.signature && core::MatchesSignature(archive, *release.signature,
                                                                      settings_.public_key)));
  if (!verified) {
    co_await presenter_.showAlert(Q(core::kCorruptDownloadText));
    abandonDownload(archive);
    co_return;
  }
  auto bundle = core::UnpackUpdate(archive);
  if (!bundle) {
    co_await presenter_.showAlert(Q(core::kCorruptDownloadText));
    abandonDownload(archive);
    co_return;
  }
  co_await handOver(*bundle, *settings_.install_location, archive, service);
}

QCoro::Task<void> CompanionUpdateModel::handOver(std::string source, std::string destination,
                                                 std::string archive, UpdateServiceHooks& service) {
  service.stopForUpdate();
  // Probes first and pauses afterwards, so a service that is already down costs one probe and no
  // wait. After the eighth positive answer there is one more pause, but no ninth probe.
  for (int probes = 0;;) {
    const bool reachable = co_await service.isServiceReachable();
    if (!reachable) break;
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(settings_.probe_pause);
    co_await pause;
    if (++probes == kMaxProbes) {
      // Resumed before the alert, so the service is not down while the alert waits for the user.
      co_await service.resumeAfterUpdate();
      co_await presenter_.showAlert(Q(core::kServiceStillRunningText));
      abandonDownload(archive);
      co_return;
    }
  }
  presenter_.closeDownloadProgress();
  download_shown_ = false;
  const std::string status = core::TemporaryItemPath("korvalin-update-status-", ".txt");
  // Without a status line the window shows its first step anyway.
  (void)core::WriteStatusLine(status, core::kStatusStopping);
  if (!settings_.progress_program.empty()) {
    core::ShowInstallProgressWindow(settings_.progress_program, status);
  }
  // Launched while the companion still runs, which is why the installer is given its process id to
  // wait for.
  auto installer = core::LaunchInstaller(destination, source, status, settings_.companion_pid);
  if (!installer) {
    // Only closes the progress window; the alert below says what failed.
    (void)core::WriteStatusLine(status, core::kStatusDone);
    co_await service.resumeAfterUpdate();
    co_await presenter_.showAlert(Q(core::kCheckFailedText));
    abandonDownload(archive);
    co_return;
  }
  // The installer was given the unpacked bundle and not the archive, so removing the archive
  // afterwards takes nothing from it.
  presenter_.quitApplication();
  // The quit returned (cancelled, or a presenter that does not quit).
  abandonDownload(archive);
}

}  // namespace korvalin::companion::model
