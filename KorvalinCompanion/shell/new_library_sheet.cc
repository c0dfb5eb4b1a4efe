/*
 * Builds the dialog once, in the constructor, as bands stacked over a painted background: a title
 * bar with a close button, the name field, and the cancel and create buttons. Input leaves as
 * signals: a text change goes out as nameEdited, and the create button or the Return key as
 * submitRequested. Neither signal closes the dialog, so the receiver has to do that after a
 * submission. The cancel and close buttons end it through QDialog::reject.
 */
#include "KorvalinCompanion/shell/new_library_sheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "KorvalinCompanion/shell/shell_style.h"
#include "KorvalinCompanion/widgets/companion_card.h"
#include "internal/base/strings.h"

namespace korvalin::companion::shell {

using widgets::FontRole;
using widgets::PaletteFont;

NewLibrarySheet::NewLibrarySheet(const core::CompanionPalette& palette, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("新建照片库"));
  setAccessibleName(QStringLiteral("新建照片库"));
  setFixedWidth(400);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* background = new widgets::WarmAtmosphereBackground(palette, 0.9, this);
  outer->addWidget(background);
  auto* column = new QVBoxLayout(background);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The row layouts start without a parent and get one from addLayout. The widgets belong to the
  // background, so Qt deletes them with the dialog and the member pointers own nothing.
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(18, 16, 18, 12);
  bar->addWidget(NewLabel(QStringLiteral("新建照片库"), widgets::TitleFont(),
                          RoleColor(palette, core::kTextPrimary), background));
  bar->addStretch(1);
  bar->addSpacing(8);
  close_ = new SymbolButton(Symbol::kXmark, 30, QStringLiteral("关闭"), background);
  close_->setToolTip(QString());
  close_->SetColor(RoleColor(palette, core::kTextSecondary));
  connect(close_, &QAbstractButton::clicked, this, &QDialog::reject);
  bar->addWidget(close_);
  column->addLayout(bar);
  column->addWidget(NewHairline(RoleColor(palette, core::kHairline), background));

  auto* body = new QVBoxLayout;
  body->setContentsMargins(18, 18, 18, 18);
  body->setSpacing(5);
  body->addWidget(NewLabel(QStringLiteral("照片库名称"), PaletteFont(FontRole::kCaptionMedium),
                           RoleColor(palette, core::kTextSecondary), background));
  name_ = new QLineEdit(background);
  name_->setAccessibleName(QStringLiteral("照片库名称"));
  name_->setPlaceholderText(QStringLiteral("例如：家庭相册"));
  name_->setFont(PaletteFont(FontRole::kBody));
  const bool dark = palette.scheme == core::ColorScheme::kDark;
  // HexArgb keeps the alpha channel in the style sheet color; a plain name() would drop it and
  // paint the fill opaque.
  name_->setStyleSheet(
      QStringLiteral("QLineEdit { background-color: %1; border: 1px solid %2; border-radius: 8px;"
                     " padding: 9px 11px; color: %3; }")
          .arg(RoleColor(palette, core::kGround, dark ? 0.55 : 0.8).name(QColor::HexArgb),
               RoleColor(palette, core::kHairline).name(QColor::HexArgb),
               RoleColor(palette, core::kTextPrimary).name(QColor::HexArgb)));
  body->addWidget(name_);
  column->addLayout(body);

  column->addWidget(NewHairline(RoleColor(palette, core::kHairline), background));
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(18, 12, 18, 12);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), background);
  // Push buttons in a dialog are auto-default. Left that way, a focused cancel button would be
  // clicked by Return instead of passing the key on to keyPressEvent.
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_);
  create_ = new QPushButton(QStringLiteral("创建"), background);
  create_->setDefault(true);
  // The field starts empty and textChanged fires only on a change, so the disabled state has to be
  // set here.
  create_->setEnabled(false);
  StyleFilledButton(*create_, RoleColor(palette, core::kAccent), PaletteFont(FontRole::kBody), 5);
  connect(create_, &QPushButton::clicked, this, &NewLibrarySheet::submitRequested);
  buttons->addWidget(create_);
  column->addLayout(buttons);

  // A name of three spaces trims to nothing and leaves the button disabled, while " a " enables
  // it. The signal carries the text untrimmed, so the receiver has to trim it itself.
  connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
    create_->setEnabled(!base::TrimSpace(text.toStdString()).empty());
    emit nameEdited(text);
  });
  name_->setFocus();
}

void NewLibrarySheet::keyPressEvent(QKeyEvent* event) {
  // Return submits, from the name field (which passes the key on) or
  // anywhere else in the sheet; the submission itself refuses a blank name.
  // The dialog's own default-button handling would accept the dialog.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit submitRequested();
    return;
  }
  // Other keys keep the dialog's own behavior, such as Escape rejecting it.
  QDialog::keyPressEvent(event);
}

}  // namespace korvalin::companion::shell
