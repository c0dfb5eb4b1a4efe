#pragma once

// The update flow's alerts as Qt dialogs, and the application model as the
// service the flow stops and resumes.

#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>

#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/update_model.h"

namespace korvalin::companion::app {

class DialogUpdatePresenter : public model::UpdatePresenter {
 public:
  explicit DialogUpdatePresenter(model::CompanionAppModel& model) : model_(model) {}
  ~DialogUpdatePresenter() override;

  QCoro::Task<void> showAlert(QString text) override;
  QCoro::Task<bool> offerUpdate(QString message, QString informative) override;
  void showDownloadProgress() override;
  void updateDownloadProgress(QString text, qint64 written, qint64 expected) override;
  void closeDownloadProgress() override;
  void quitApplication() override;

 private:
  model::CompanionAppModel& model_;
  QPointer<QMessageBox> download_;
  QPointer<QProgressBar> download_bar_;
};

// The update flow's view of the application model.
class AppModelServiceHooks : public model::UpdateServiceHooks {
 public:
  explicit AppModelServiceHooks(model::CompanionAppModel& model) : model_(model) {}

  void stopForUpdate() override { model_.stopForUpdate(); }
  QCoro::Task<void> resumeAfterUpdate() override;
  QCoro::Task<bool> isServiceReachable() override;

 private:
  model::CompanionAppModel& model_;
};

}  // namespace korvalin::companion::app
