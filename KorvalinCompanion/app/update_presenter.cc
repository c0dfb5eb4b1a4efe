/*
 * Shows the update flow's alerts as message boxes and passes its service calls on to the
 * application model. The two awaitable dialogs open without a nested event loop: each suspends on
 * its box's finished signal, then reads the outcome and deletes the box. The download box is the
 * one kept between calls, from showDownloadProgress until closeDownloadProgress, which also runs
 * before a new box is made and in the destructor. QPointer holds the boxes, so one destroyed
 * meanwhile reads as null.
 */
#include "KorvalinCompanion/app/update_presenter.h"

#include <QCoroSignal>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "KorvalinCompanion/model/quit_signals.h"

namespace korvalin::companion::app {
namespace {

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr char kOkButton[] = "好";
constexpr char kInstallButton[] = "下载并安装";
constexpr char kLaterButton[] = "稍后";
constexpr char kDownloadingText[] = "正在下载更新…";
constexpr char kDownloadedNothing[] = "已下载 0 MB";
constexpr char kAlertTitle[] = "Korvalin相册伴侣";

QMessageBox* MakeAlert(const QString& text) {
  // Deleted by its user once read: a box deleted on close could go before
  // the queued resumption of the coroutine that awaits it.
  auto* box = new QMessageBox;
  box->setWindowTitle(Text(kAlertTitle));
  box->setIcon(QMessageBox::Information);
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  return box;
}

}  // namespace

DialogUpdatePresenter::~DialogUpdatePresenter() { closeDownloadProgress(); }

QCoro::Task<void> DialogUpdatePresenter::showAlert(QString text) {
  QPointer<QMessageBox> box = MakeAlert(text);
  box->addButton(Text(kOkButton), QMessageBox::AcceptRole);
  box->setWindowModality(Qt::ApplicationModal);
  box->open();
  co_await qCoro(box.data(), &QMessageBox::finished);
  if (box != nullptr) box->deleteLater();
}

QCoro::Task<bool> DialogUpdatePresenter::offerUpdate(QString message, QString informative) {
  QPointer<QMessageBox> box = MakeAlert(message);
  box->setInformativeText(informative);
  // The release notes come from the feed: shown as written, never as markup.
  if (auto* notes = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    notes->setTextFormat(Qt::PlainText);
  }
  QPushButton* install = box->addButton(Text(kInstallButton), QMessageBox::AcceptRole);
  box->addButton(Text(kLaterButton), QMessageBox::RejectRole);
  box->setDefaultButton(install);
  box->setWindowModality(Qt::ApplicationModal);
  box->open();
  co_await qCoro(box.data(), &QMessageBox::finished);
  // With no box left there is no clicked button to ask, and the offer counts as declined.
  if (box == nullptr) co_return false;
  // Compared by pointer, so anything but the install button gives false, closing the box included.
  const bool chosen = box->clickedButton() == install;
  box->deleteLater();
  co_return chosen;
}

void DialogUpdatePresenter::showDownloadProgress() {
  closeDownloadProgress();
  QMessageBox* box = MakeAlert(Text(kDownloadingText));
  box->setInformativeText(Text(kDownloadedNothing));
  // The download cannot be cancelled from here.
  box->setStandardButtons(QMessageBox::NoButton);
  auto* bar = new QProgressBar(box);
  // Equal minimum and maximum make Qt draw a busy bar, the right look while no size is known.
  bar->setRange(0, 0);
  bar->setFixedSize(260, 16);
  bar->setTextVisible(false);
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    // Row indexes start at zero, so rowCount() names a new row below the box's own parts; the bar
    // spans every column there.
    grid->addWidget(bar, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignCenter);
  }
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->show();
  download_ = box;
  download_bar_ = bar;
}

void DialogUpdatePresenter::updateDownloadProgress(QString text, qint64 written, qint64 expected) {
  if (download_ == nullptr) return;
  download_->setInformativeText(text);
  if (download_bar_ == nullptr) return;
  // The total can become unknown again after it was known, so the busy look is restored here.
  if (expected < 1) {
    download_bar_->setRange(0, 0);
    return;
  }
  // The bar counts kibibytes: an int holds any archive's size then.
  download_bar_->setRange(0, static_cast<int>(expected / 1024));
  // For an expected size of 5242880 bytes with 1048576 written, the range is 0 to 5120 and the
  // value 1024.
  download_bar_->setValue(static_cast<int>(written / 1024));
}

void DialogUpdatePresenter::closeDownloadProgress() {
  if (download_ != nullptr) {
    // close() hides the box now; deleteLater() frees it only when control is back in the event
    // loop.
    download_->close();
    download_->deleteLater();
  }
  download_ = nullptr;
  download_bar_ = nullptr;
}

void DialogUpdatePresenter::quitApplication() { model::QuitApplication(model_); }

QCoro::Task<void> AppModelServiceHooks::resumeAfterUpdate() { co_await model_.resumeAfterUpdate(); }

QCoro::Task<bool> AppModelServiceHooks::isServiceReachable() {
  const core::ConfigModel& config = model_.config();
  co_return co_await model_.collaborators().health_probe.IsReachable(static_cast<int>(config.port),
                                                                     config.tls_enabled);
}

}  // namespace korvalin::companion::app
