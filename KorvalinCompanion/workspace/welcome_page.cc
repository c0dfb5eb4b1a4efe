/*
 * Builds the getting-started page and keeps its step list in line with the service and the
 * selected library. The constructor lays out the fixed parts once and connects model signals to
 * Refresh, which updates the close button and message and rebuilds the step rows when their text
 * changes. Step buttons pass their section to the open_ callback, and dismissing stores the
 * preference before hiding the guide through the bindings. The models, bindings and preferences
 * are held by reference, so they must outlive the page.
 */
#include "KorvalinCompanion/workspace/welcome_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "KorvalinCompanion/workspace/workspace_style.h"

namespace korvalin::companion::workspace {

using widgets::FontRole;

WelcomePage::WelcomePage(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                         ShellBindings& bindings, model::LocalUserPreferences& user_prefs,
                         const core::CompanionPalette& palette,
                         std::function<void(LibrarySection)> open, QWidget* parent)
    : QWidget(parent),
      model_(model),
      libraries_(libraries),
      bindings_(bindings),
      user_prefs_(user_prefs),
      palette_(palette),
      open_(std::move(open)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(18, 18, 18, 18);
  outer->setSpacing(16);

  auto* title_row = new QHBoxLayout;
  QLabel* title = MakeLabel(QStringLiteral("开始使用 Korvalin相册伴侣"), FontRole::kBodySemibold,
                            palette_.TextPrimary(), this, false);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  title->setFont(font);
  title_row->addWidget(title);
  title_row->addStretch(1);
  close_ = new QPushButton(QStringLiteral("关闭引导"), this);
  StylePlain(close_, palette_, palette_.TextSecondary(), FontRole::kCalloutSemibold);
  close_->setToolTip(QStringLiteral("关掉后仍可从侧栏「开始」再打开"));
  connect(close_, &QPushButton::clicked, this, &WelcomePage::dismissWelcome);
  title_row->addWidget(close_);
  outer->addLayout(title_row);

  QLabel* intro =
      MakeLabel(QStringLiteral("把这台 Mac 上的照片，整理成可独立接入手机的图库。照片留在本机，"
                               "手机只经局域网访问你授权的目录。"),
                FontRole::kBody, palette_.TextSecondary(), this);
  intro->setMaximumWidth(560);
  outer->addWidget(intro);

  steps_ = new widgets::CardChromeFrame(palette_, this);
  steps_->setMaximumWidth(560);
  steps_layout_ = new QVBoxLayout(steps_);
  steps_layout_->setContentsMargins(16, 16, 16, 16);
  steps_layout_->setSpacing(10);
  outer->addWidget(steps_);
  message_ = MakeLabel(QString(), FontRole::kCallout, palette_.Warning(), this);
  outer->addWidget(message_);
  outer->addStretch(1);

  // The signals report later changes only, so the direct call below fills the page the first time.
  // It has to come last, because Refresh uses close_, message_ and steps_layout_ without null
  // checks.
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, &WelcomePage::Refresh);
  connect(&libraries_, &model::LibraryAdminModel::librariesChanged, this, &WelcomePage::Refresh);
  connect(&libraries_, &model::LibraryAdminModel::selectedIDChanged, this, &WelcomePage::Refresh);
  connect(&libraries_, &model::LibraryAdminModel::messageChanged, this, &WelcomePage::Refresh);
  Refresh();
}

void WelcomePage::dismissWelcome() {
  // A preference that cannot be written is still taken for this run; the
  // guide closes either way.
  [[maybe_unused]] base::Result<void> stored = user_prefs_.setWelcomeDismissed(true);
  bindings_.setShowsGettingStarted(false);
}

void WelcomePage::Refresh() {
  const bool has_library = libraries_.selectedLibrary().has_value();
  // With no library selected the close button is hidden, so the guide cannot be dismissed from its
  // own button.
  close_->setVisible(has_library);
  message_->setVisible(libraries_.message().has_value());
  SetText(message_, Q(libraries_.message().value_or("")));

  const std::vector<WelcomeStep> steps = WelcomeSteps(model_.isRunning(), has_library);
  // Joins each title and action title, one step per line, to tell whether the rows need
  // rebuilding. A step titled "A" with action "B" adds "AB" and a newline. Number, detail and
  // target section are not compared, so a change to them alone does not redraw the rows.
  std::string signature;
  for (const WelcomeStep& step : steps)
    signature += step.title + step.action_title.value_or("") + "\n";
  if (signature == steps_signature_) return;
  steps_signature_ = signature;
  // takeAt(0) hands over the first item until the layout is empty and returns null. The caller
  // owns the item and deletes it, but the row widget belongs to steps_ and needs its own deletion.
  // deleteLater postpones that to the event loop, so a row is not destroyed while its button is
  // still emitting a click.
  while (QLayoutItem* item = steps_layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  for (const WelcomeStep& step : steps) {
    auto* row = new QWidget(steps_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* badge = new QLabel(QString::number(step.number), row);
    badge->setFixedSize(24, 24);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFont(widgets::PaletteFont(FontRole::kCalloutSemibold));
    // The radius of 12 is half the fixed size of 24, which makes the badge a circle.
    badge->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 12px;")
                             .arg(Css(palette_.Accent())));
    // The number is decoration: the row reads as its title and detail.
    badge->setAccessibleName(QStringLiteral(" "));
    layout->addWidget(badge, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(
        MakeLabel(Q(step.title), FontRole::kBodySemibold, palette_.TextPrimary(), row));
    texts->addWidget(MakeLabel(Q(step.detail), FontRole::kCallout, palette_.TextSecondary(), row));
    // A button needs both a label and a target; a step lacking either shows text only.
    if (step.action_title && step.action) {
      auto* button = new QPushButton(Q(*step.action_title), row);
      StylePlain(button, palette_, palette_.Accent(), FontRole::kCalloutSemibold);
      // Copied out because step refers into the local vector, which is gone by the time the button
      // is clicked.
      const LibrarySection section = *step.action;
      connect(button, &QPushButton::clicked, this, [this, section] { open_(section); });
      texts->addSpacing(2);
      texts->addWidget(button, 0, Qt::AlignLeft);
    }
    layout->addLayout(texts, 1);
    row->setAccessibleName(Q(step.title));
    row->setAccessibleDescription(Q(step.detail));
    steps_layout_->addWidget(row);
  }
}

}  // namespace korvalin::companion::workspace
