/*
 * Builds the backup card and keeps it in step with a BackupEditing that holds the form's values.
 * Edits flow from the controls into that object, its `changed` signal calls Refresh, and Refresh
 * writes the values back into the controls. Both directions compare before they write, which stops
 * an update from coming back as an edit. Choosing a folder or saving runs as a coroutine on the
 * main thread, so the card stays responsive meanwhile.
 */
#include "KorvalinCompanion/workspace/backup_editor.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/workspace/folders_editor.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "KorvalinCompanion/workspace/workspace_style.h"

namespace korvalin::companion::workspace {
namespace {

using widgets::FontRole;

// One numbered line of the guide. The digit has a fixed width so that the texts of all steps start
// at the same column, and it is aligned to the top so that it stays beside the first line of a
// wrapped text.
QWidget* GuideStep(const core::CompanionPalette& palette, const QString& number,
                   const QString& text, QWidget* parent) {
  auto* step = new QWidget(parent);
  auto* layout = new QHBoxLayout(step);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  QLabel* digit = MakeLabel(number, FontRole::kCaptionMedium, palette.Accent(), step, false);
  digit->setFixedWidth(14);
  digit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(digit, 0, Qt::AlignTop);
  layout->addWidget(MakeLabel(text, FontRole::kCallout, palette.TextSecondary(), step), 1);
  return step;
}

// A titled box on the ground colour.
QVBoxLayout* FieldBox(const core::CompanionPalette& palette, const QString& title,
                      QVBoxLayout* into, QWidget* parent) {
  // The layouts start without a parent and get one when they are added to another layout or set on
  // the box. The caller fills the returned inner layout and must not delete it.
  auto* holder = new QVBoxLayout;
  holder->setSpacing(5);
  holder->addWidget(MakeLabel(title, FontRole::kCaptionMedium, palette.TextSecondary(), parent));
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("fieldBox"));
  // The selector names this one frame. QLabel is itself a QFrame, so a bare QFrame rule would also
  // draw the box around labels placed inside it.
  box->setStyleSheet(QStringLiteral("QFrame#fieldBox { %1 }").arg(BoxStyle(palette, 8, 0.8, 0.55)));
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(11, 9, 11, 9);
  holder->addWidget(box);
  into->addLayout(holder);
  return inner;
}

}  // namespace

// The editing object is created before the body runs because the connections below need it, and it
// has this widget as parent, so it is deleted along with the card.
BackupEditor::BackupEditor(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                           const core::CompanionPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette), editing_(new BackupEditing(model, libraries, this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new widgets::CompanionCard(palette_, QStringLiteral("备份设置"), this);
  outer->addWidget(card);
  QVBoxLayout* content = card->ContentLayout();
  content->setSpacing(10);

  auto* guide = new QVBoxLayout;
  guide->setSpacing(6);
  guide->addWidget(MakeLabel(QStringLiteral("怎么开手机备份"), FontRole::kBodyMedium,
                             palette_.TextPrimary(), this));
  const QString user_default = Q(kDefaultBackupUser);
  guide->addWidget(
      GuideStep(palette_, QStringLiteral("1"),
                QStringLiteral("点「选择…」挑一个本机文件夹作备份落位（建议单独建一个，"
                               "例如 ~/Pictures/KorvalinBackup）。"),
                this));
  guide->addWidget(GuideStep(palette_, QStringLiteral("2"),
                             QStringLiteral("用户段填英文（如 ") + user_default +
                                 QStringLiteral("），打开「启用手机备份」，再点「保存设置」。"),
                             this));
  guide->addWidget(GuideStep(palette_, QStringLiteral("3"),
                             QStringLiteral("点「保存设置」即可。无论是否打开「启用手机备份」，"
                                            "备份目标都会自动出现在「照片目录」列表里。"),
                             this));
  guide->addWidget(MakeLabel(QStringLiteral("灰色「尚未选择」只是提示，不是已经填好的路径。"),
                             FontRole::kCallout, palette_.TextSecondary(), this));
  content->addLayout(guide);
  content->addSpacing(8);

  // Refresh decides whether this shows, from the target and the folders the library lists at that
  // moment.
  outside_hint_ =
      MakeLabel(QStringLiteral("当前备份目标还不在「照片目录」列表里。请打开「启用手机备份」"
                               "后再次点「保存设置」，会自动加进去。"),
                FontRole::kCallout, palette_.Warning(), this);
  content->addWidget(outside_hint_);

  QVBoxLayout* target_box = FieldBox(palette_, QStringLiteral("备份目标"), content, this);
  auto* target_row = new QHBoxLayout;
  target_row->setSpacing(8);
  path_ = MakeLabel(QString(), FontRole::kBody, palette_.TextPrimary(), this, true, true);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  path_->setAccessibleDescription(QStringLiteral("备份目标"));
  target_row->addWidget(path_, 1);
  auto* choose = new QPushButton(QStringLiteral("选择…"), this);
  StylePlain(choose, palette_, palette_.Accent(), FontRole::kCaptionMedium);
  // QCoro tasks start at once and run on after the returned Task is dropped, so the click handler
  // need not keep it.
  connect(choose, &QPushButton::clicked, this, [this] { ChooseTarget(); });
  target_row->addWidget(choose);
  target_box->addLayout(target_row);

  QVBoxLayout* user_box = FieldBox(palette_, QStringLiteral("用户段"), content, this);
  user_ = new QLineEdit(this);
  user_->setFrame(false);
  user_->setFont(widgets::PaletteFont(FontRole::kBody, true));
  user_->setPlaceholderText(user_default);
  user_->setAccessibleName(QStringLiteral("用户段"));
  user_->setStyleSheet(
      QStringLiteral("background: transparent; color: %1;").arg(Css(palette_.TextPrimary())));
  // Any change, typed or set by assistive technology; the form's own
  // updates of the field are no edit.
  connect(user_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Without the comparison a refresh would call setUser, which clears the result line as if the
    // owner had typed.
    if (text.toStdString() != editing_->user()) editing_->setUser(text.toStdString());
  });
  user_box->addWidget(user_);

  content->addWidget(
      MakeLabel(QStringLiteral("只能用字母、数字和 . _ -，例如 ") + user_default +
                    QStringLiteral("；不能用中文。留空保存时用默认值。用户段子目录在第一次"
                                   "备份成功时自动创建，不必事先建好。"),
                FontRole::kCallout, palette_.TextSecondary(), this));

  auto* switch_row = new QFrame(this);
  switch_row->setObjectName(QStringLiteral("switchRow"));
  // Limited to the row by its object name; the labels in it are QFrames too and would otherwise
  // get the line as well.
  switch_row->setStyleSheet(QStringLiteral("QFrame#switchRow { border: none; border-bottom: 1px "
                                           "solid %1; }")
                                .arg(Css(palette_.Hairline())));
  auto* switch_layout = new QHBoxLayout(switch_row);
  switch_layout->setContentsMargins(0, 11, 0, 11);
  switch_layout->setSpacing(12);
  auto* switch_texts = new QVBoxLayout;
  switch_texts->setSpacing(2);
  switch_texts->addWidget(MakeLabel(QStringLiteral("启用手机备份"), FontRole::kBodyMedium,
                                    palette_.TextPrimary(), switch_row));
  switch_texts->addWidget(MakeLabel(QStringLiteral("打开后，已配对手机可把照片备份到上方目标"),
                                    FontRole::kCallout, palette_.TextSecondary(), switch_row));
  switch_layout->addLayout(switch_texts, 1);
  enabled_ = new QCheckBox(switch_row);
  enabled_->setAccessibleName(QStringLiteral("启用手机备份"));
  // Toggled by a click, the keyboard or assistive technology; the form's own
  // updates of the switch are no edit.
  connect(enabled_, &QCheckBox::toggled, this, [this](bool checked) {
    // Ticking the box with a blank user goes through setEnabled, which fills in the default name;
    // the `changed` that follows brings that name into the text field.
    if (checked != editing_->enabled()) editing_->setEnabled(checked);
  });
  switch_layout->addWidget(enabled_);
  content->addWidget(switch_row);

  feedback_ = MakeLabel(QString(), FontRole::kCallout, palette_.Positive(), this);
  content->addWidget(feedback_);
  save_ = new QPushButton(QStringLiteral("保存设置"), this);
  StyleProminent(save_, palette_);
  connect(save_, &QPushButton::clicked, this, [this] { editing_->saveBackupSettings(); });
  auto* save_row = new QHBoxLayout;
  save_row->addWidget(save_);
  save_row->addStretch(1);
  content->addLayout(save_row);

  // Connected last, and followed by one call by hand: Refresh uses every control created above,
  // and the editing object has not announced its starting values to this card.
  connect(editing_, &BackupEditing::changed, this, &BackupEditor::Refresh);
  Refresh();
}

// Not forced, so hiding and showing the card again keeps unsaved edits as long as the library is
// the same.
void BackupEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  editing_->loadFields(/*force=*/false);
}

// Sets the target in the form and nothing more; it is stored when the owner saves. The old result
// line goes as soon as the dialog is asked for, even if no folder is then chosen.
QCoro::Task<void> BackupEditor::ChooseTarget() {
  editing_->clearFeedback();
  QPointer<BackupEditor> self(this);
  std::optional<std::string> chosen =
      co_await ChooseFolder(this, QStringLiteral("选择手机备份的落位目录"));
  // The card may be destroyed while the dialog is open, so the pointer is tested before editing_
  // is used. No choice leaves the former target in place.
  if (self.isNull() || !chosen) co_return;
  editing_->setInbox(*chosen);
}

// Writes the whole state into the controls on every change, without tracking which value changed.
// It can therefore be called at any time once the controls exist.
void BackupEditor::Refresh() {
  outside_hint_->setVisible(editing_->targetOutsideLibrary());
  const std::string& inbox = editing_->inbox();
  if (inbox.empty()) {
    SetText(path_, QStringLiteral("尚未选择（点右侧选择）"));
    StyleLabel(path_, FontRole::kBody, palette_.TextSecondary(), true);
  } else {
    // The shortened form is for display; the editing object keeps its own string, which is what a
    // save works from.
    SetText(path_, Q(core::AbbreviatingHomeDirectory(inbox, BackupHomeDirectory())));
    StyleLabel(path_, FontRole::kBody, palette_.TextPrimary(), true);
  }
  const QString user = Q(editing_->user());
  // setText moves the cursor to the end, so it is skipped when the text already matches. Typing in
  // the middle of a name would otherwise throw the cursor out of place at each key.
  if (user_->text() != user) user_->setText(user);
  if (enabled_->isChecked() != editing_->enabled()) enabled_->setChecked(editing_->enabled());
  const auto& feedback = editing_->feedback();
  // With no result the label is hidden and its old text left in it; the text is replaced before
  // the next result is drawn.
  feedback_->setVisible(feedback.has_value());
  if (feedback) {
    SetText(feedback_, Q(feedback->text));
    StyleLabel(feedback_, FontRole::kCallout,
               feedback->kind == BackupSaveFeedback::Case::kSuccess ? palette_.Positive()
                                                                    : palette_.Warning());
  }
  // Keeps a second click from starting another save while one is suspended. The button comes back
  // with the `changed` that ends the save, whether it succeeded or failed.
  save_->setEnabled(!editing_->isSaving());
}

}  // namespace korvalin::companion::workspace
