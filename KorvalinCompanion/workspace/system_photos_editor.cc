/*
 * Shows the Photos source of a library as one card whose widgets are all derived from the editing
 * object and the service's running state. Button clicks call the editing object, its changed
 * signal comes back to Refresh, and Refresh sets texts, visibility and enabled states afresh.
 * Removal takes a detour: the click only marks it as pending, Refresh then opens the confirmation,
 * and the dialog's answer starts the save.
 */
#include "KorvalinCompanion/workspace/system_photos_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/workspace/workspace_style.h"

namespace korvalin::companion::workspace {

using widgets::FontRole;

// The QWidget base is built before the members, so this can already serve as parent of the prompt
// and of the editing object. As a child, the editing object dies with the card, and its running
// tasks stop at their next check.
SystemPhotosEditor::SystemPhotosEditor(model::CompanionAppModel& model,
                                       model::LibraryAdminModel& libraries,
                                       const core::CompanionPalette& palette,
                                       std::optional<SystemPhotosAccess> access, QWidget* parent)
    : QWidget(parent),
      model_(model),
      palette_(palette),
      editing_(new SystemPhotosEditing(
          model, libraries, access ? std::move(*access) : SystemPhotosAccess::System(this), this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new widgets::CompanionCard(palette_, QStringLiteral("系统照片"), this);
  outer->addWidget(card);
  QVBoxLayout* content = card->ContentLayout();

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* tile = new QLabel(this);
  tile->setPixmap(style()->standardIcon(QStyle::SP_DirHomeIcon).pixmap(18, 18));
  tile->setFixedSize(28, 28);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(BoxStyle(palette_, 7, 0.8, 0.55));
  row->addWidget(tile);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(MakeLabel(QStringLiteral("macOS「照片」图库"), FontRole::kBodySemibold,
                             palette_.TextPrimary(), this));
  description_ = MakeLabel(QString(), FontRole::kCallout, palette_.TextSecondary(), this);
  texts->addWidget(description_);
  sync_line_ = MakeLabel(QString(), FontRole::kCallout, palette_.TextPrimary(), this);
  texts->addWidget(sync_line_);
  row->addLayout(texts, 1);
  row->addSpacing(8);
  busy_ = new QProgressBar(this);
  // An equal minimum and maximum of 0 makes Qt show a moving busy indicator instead of a
  // percentage.
  busy_->setRange(0, 0);
  busy_->setFixedWidth(40);
  busy_->setTextVisible(false);
  row->addWidget(busy_);

  attach_ = new QPushButton(QStringLiteral("接入系统照片"), this);
  StyleProminent(attach_, palette_);
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on after its
  // handle is destroyed. The outcome comes back through changed.
  connect(attach_, &QPushButton::clicked, this, [this] { editing_->attachSource(); });
  settings_ = new QPushButton(QStringLiteral("打开设置"), this);
  StyleBordered(settings_, palette_);
  connect(settings_, &QPushButton::clicked, this, [this] { editing_->openPrivacySettings(); });
  stop_ = new QPushButton(QStringLiteral("停止"), this);
  StyleBordered(stop_, palette_);
  connect(stop_, &QPushButton::clicked, this, [this] { editing_->requestStop(); });
  organize_ = new QPushButton(QStringLiteral("整理"), this);
  StyleProminent(organize_, palette_);
  connect(organize_, &QPushButton::clicked, this, [this] { editing_->runSync(); });
  remove_ = new QPushButton(QStringLiteral("移除"), this);
  StyleBordered(remove_, palette_);
  // Nothing is saved here. Setting the flag emits changed, and Refresh opens the confirmation in
  // response.
  connect(remove_, &QPushButton::clicked, this, [this] { editing_->setPendingRemove(true); });
  for (QPushButton* button : {attach_, settings_, stop_, organize_, remove_})
    row->addWidget(button);
  content->addLayout(row);

  stopped_hint_ = MakeLabel(QStringLiteral("启动服务后可接入、整理或移除系统照片源。"),
                            FontRole::kBody, palette_.TextSecondary(), this);
  content->addWidget(stopped_hint_);
  error_ = MakeLabel(QString(), FontRole::kCallout, palette_.Warning(), this);
  content->addWidget(error_);

  // Connected only once all widgets exist, since Refresh touches every one of them. The direct
  // call after it fills the card for the first time, before any signal has come.
  connect(editing_, &SystemPhotosEditing::changed, this, &SystemPhotosEditor::Refresh);
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, &SystemPhotosEditor::Refresh);
  Refresh();
}

// The authorisation file can change while the card is hidden, so it is read again on each show;
// the changed signal from that read redraws the card.
void SystemPhotosEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  editing_->refreshAccess();
}

void SystemPhotosEditor::Refresh() {
  const bool running = model_.isRunning();
  const bool attached = editing_->attached();
  const PhotosAccess access = editing_->access();
  const PhotosSyncState& sync = editing_->sync();
  const bool saving = editing_->saving();

  const PhotosDescription description = DescribePhotosSource(attached, access);
  SetText(description_, Q(description.text));
  StyleLabel(description_, FontRole::kCallout,
             description.warning ? palette_.Warning() : palette_.TextSecondary());
  sync_line_->setVisible(sync.sync_line.has_value());
  SetText(sync_line_, Q(sync.sync_line.value_or("")));
  busy_->setVisible(saving || sync.syncing);

  // Detached, only the attach button shows. Attached, an import leaves stop in place of organize
  // and remove, and a refused access adds the settings button. For example, attached, idle and
  // refused shows settings, organize and remove.
  attach_->setVisible(!attached);
  // Access is not tested here, because attachSource asks for it itself and reports a refusal in
  // the error line.
  attach_->setEnabled(!saving && running);
  settings_->setVisible(attached && IsRefused(access));
  stop_->setVisible(attached && sync.syncing);
  stop_->setEnabled(running);
  organize_->setVisible(attached && !sync.syncing);
  // Unlike remove, organizing also needs access that allows it, so a source whose access was
  // withdrawn can still be detached.
  organize_->setEnabled(!saving && running && AllowsOrganizing(access));
  remove_->setVisible(attached && !sync.syncing);
  remove_->setEnabled(!saving && running);

  stopped_hint_->setVisible(!running);
  error_->setVisible(sync.row_error.has_value());
  SetText(error_, Q(sync.row_error.value_or("")));

  // Refresh runs on every change, so while the flag is set a visible dialog must keep a second one
  // from opening. The pointer is null before the first dialog and again once a closed one has been
  // deleted.
  if (editing_->pendingRemove() && (remove_dialog_.isNull() || !remove_dialog_->isVisible())) {
    auto* dialog = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("移除系统照片接入？"),
        QStringLiteral(
            "不会删除「照片」App 里的内容。这个图库将停止接入系统照片；已整理的数据会保留。"),
        QMessageBox::NoButton, this);
    QPushButton* remove = dialog->addButton(QStringLiteral("移除"), QMessageBox::DestructiveRole);
    dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QMessageBox::finished, this, [this, dialog, remove] {
      const bool confirmed = dialog->clickedButton() == remove;
      // The flag has to fall before the save starts. setSourceEnabled emits changed at once, and
      // with the flag still set and this dialog already hidden, Refresh would open another one.
      // Cancelling clears the flag too, so the next click on remove counts as a change.
      editing_->setPendingRemove(false);
      if (confirmed) editing_->setSourceEnabled(false);
    });
    // Kept so that later refreshes can see this dialog; open() returns at once, and the answer
    // arrives through finished.
    remove_dialog_ = dialog;
    dialog->open();
  }
}

}  // namespace korvalin::companion::workspace
