#pragma once

// The gate of the main window: reads whether the daemon's data directory has
// an administrator, then sets up the first owner or logs the owner in. The
// root view makes a new gate each time it shows one, so every showing starts
// from an empty form and reads the status again.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <optional>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/widgets/companion_card.h"

namespace korvalin::companion::app {

// The gate's own texts.
inline constexpr char kAppTitle[] = "Korvalin相册伴侣";
inline constexpr char kLoginSubtitle[] = "这台 Mac 上的照片 · 安装与运维入口";
inline constexpr char kServiceRunningText[] = "服务正在运行";
inline constexpr char kServiceStoppedText[] = "服务没有运行";
inline constexpr char kRetryText[] = "重试";
inline constexpr char kSetupTitle[] = "设置管理员";
inline constexpr char kLoginTitle[] = "登录";
inline constexpr char kSetupDescription[] =
    "这台 Mac 还没有管理员。设好用户名和密码后，才能操作这里的服务。密码至少 8 位。";
inline constexpr char kLoginDescription[] =
    "登录后才能操作这台 Mac 上的服务。12 小时后需要重新登录。";
inline constexpr char kUsernameLabel[] = "用户名";
inline constexpr char kPasswordLabel[] = "密码";
inline constexpr char kConfirmLabel[] = "确认密码";
inline constexpr char kUsernamePlaceholder[] = "admin";
inline constexpr char kSetupPasswordPlaceholder[] = "至少 8 位";
inline constexpr char kLoginPasswordPlaceholder[] = "密码";
inline constexpr char kConfirmPlaceholder[] = "再次输入密码";
inline constexpr char kSubmittingText[] = "请稍候…";
inline constexpr char kSetupButton[] = "设置管理员";
inline constexpr char kLoginButton[] = "解锁";
inline constexpr char kSetupFootnote[] = "设置后每 12 小时需重新登录 · 锁定不会停止服务";
inline constexpr char kLoginFootnote[] = "解锁后服务继续运行 · 每 12 小时需重新登录";
inline constexpr char kStatusUnknownText[] = "暂时不能确认管理员";
inline constexpr char kEmptyUsernameText[] = "请填写用户名";
inline constexpr char kEmptyPasswordText[] = "请填写密码";
inline constexpr char kMismatchText[] = "两次输入的密码不一致";
inline constexpr char kLoginFailedText[] = "登录没有成功";

// The capsule that says whether the service runs: a dot (with a ring while
// it runs) and the text.
class ServicePill : public QWidget {
 public:
  ServicePill(const core::CompanionPalette& palette, QWidget* parent = nullptr);

  void SetRunning(bool running);
  bool running() const { return running_; }
  // The dot's centre, in the pill's coordinates.
  QPointF DotCenter() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
  bool running_ = false;
  QWidget* dot_;
  QLabel* text_;
};

// One field with its caption, drawn on the field ground with a thin line.
class EntryFrame : public QWidget {
 public:
  EntryFrame(const core::CompanionPalette& palette, QLineEdit* field, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
};

class AdminLoginView : public widgets::WarmAtmosphereBackground {
 public:
  AdminLoginView(model::CompanionAppModel& model, const core::CompanionPalette& palette,
                 QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class Mode { kLoading, kNoStatus, kSetup, kLogin };

  Mode CurrentMode() const;
  void LoadAccount();
  void Submit();
  void SetError(std::optional<QString> text);
  void Render();
  void UpdatePill();

  model::CompanionAppModel& model_;
  core::CompanionPalette palette_;

  std::optional<QString> error_text_;
  bool submitting_ = false;
  bool loading_account_ = true;

  ServicePill* pill_;
  QProgressBar* loading_;
  QWidget* no_status_;
  QLabel* status_error_;
  QPushButton* retry_;
  QWidget* form_;
  QLabel* form_title_;
  QLabel* description_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLineEdit* confirm_;
  QWidget* confirm_row_;
  QLabel* form_error_;
  QPushButton* submit_;
  QLabel* footnote_;
};

}  // namespace korvalin::companion::app
