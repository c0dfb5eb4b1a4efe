/*
 * Shows a card that either sets up a first owner or logs an existing one in, according to what the
 * model reports. What is visible follows from three pieces of state: whether the status is being
 * read, the model's needsOwnerSetup and the current error text. Render turns them into texts and
 * visibility, so code that changes one of them has to end in a Render. Reading the status and
 * submitting the form are asynchronous tasks whose callbacks are bound to the view and are dropped
 * if it is destroyed first.
 */
#include "KorvalinCompanion/app/admin_login_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <string>

#include "KorvalinCompanion/core/admin_login.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::app {
namespace {

using widgets::FontRole;
using widgets::PaletteFont;
using widgets::ToQColor;
using widgets::WithOpacity;

bool IsDark(const core::CompanionPalette& palette) {
  return palette.scheme == core::ColorScheme::kDark;
}

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// The length is passed along, so the text need not end in a zero byte; the cast is there because
// Qt counts in signed sizes.
QString FromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Setting a colour without naming a group changes the active, inactive and disabled groups alike,
// so the text keeps its colour when its widget is disabled.
void SetTextColor(QWidget& widget, const QColor& color) {
  QPalette colors = widget.palette();
  colors.setColor(QPalette::WindowText, color);
  colors.setColor(QPalette::Text, color);
  widget.setPalette(colors);
}

QLabel* MakeLabel(const QString& text, const QFont& font, core::RGBColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Plain text is forced because labels also show error messages from the model; with Qt's
  // automatic detection, a message containing tags could be laid out as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  SetTextColor(*label, ToQColor(color));
  return label;
}

// The text to show for a failure: the error's own text, else `fallback`.
QString ErrorText(const base::Error& error, const char* fallback) {
  return error.Message().empty() ? Text(fallback) : FromStd(error.Message());
}

}  // namespace

// dot_ paints nothing: it only reserves a place in the row, and paintEvent draws the dot there on
// the pill's own surface. The first text is the stopped one, to agree with running_ starting as
// false.
ServicePill::ServicePill(const core::CompanionPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(11, 3, 11, 3);
  row->setSpacing(7);
  dot_ = new QWidget(this);
  dot_->setFixedSize(12, 12);  // room for the ring around the 8-point dot
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  text_ = MakeLabel(Text(kServiceStoppedText), PaletteFont(FontRole::kCallout),
                    palette_.TextSecondary(), this);
  row->addWidget(text_, 0, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ServicePill::SetRunning(bool running) {
  running_ = running;
  text_->setText(Text(running ? kServiceRunningText : kServiceStoppedText));
  // The two texts can differ in width, so the pill is fitted again; update then repaints the dot
  // even when the size stays the same.
  adjustSize();
  update();
}

// The conversion to QRectF gives the true middle. For a 12-wide box at x = 11 it yields 17, while
// the integer QRect::center would round to 16 and put the dot off centre.
QPointF ServicePill::DotCenter() const { return QRectF(dot_->geometry()).center(); }

void ServicePill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  // Half the height as the corner radius turns both ends into half circles, whatever height the
  // font gives the pill.
  const double radius = bounds.height() / 2.0;
  painter.fillPath(widgets::RoundedShape(bounds, radius),
                   WithOpacity(palette_.Ground(), IsDark(palette_) ? 0.55 : 0.7));
  painter.setPen(QPen(ToQColor(palette_.Hairline()), 1.0));
  painter.setBrush(Qt::NoBrush);
  // The outline is inset by half its width so that the 1-wide pen stays inside the widget instead
  // of being cut at the edge. The radius shrinks by the same 0.5 to keep the curves parallel.
  painter.drawPath(widgets::RoundedShape(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));

  const QPointF center = DotCenter();
  const core::RGBColor dot = running_ ? palette_.Positive() : palette_.TextSecondary();
  painter.setPen(Qt::NoPen);
  painter.setBrush(ToQColor(dot));
  painter.drawEllipse(center, 4.0, 4.0);
  if (running_) {
    painter.setBrush(Qt::NoBrush);
    // A 3-wide pen on radius 6 covers 4.5 to 7.5 from the centre, leaving a gap of 0.5 around the
    // dot of radius 4. The ring reaches 1.5 beyond the 12-wide box, into the row's margin and
    // spacing.
    painter.setPen(QPen(WithOpacity(palette_.Positive(), 0.28), 3.0));
    painter.drawEllipse(center, 6.0, 6.0);
  }
}

// Takes over a field made elsewhere: setParent makes the frame its owner. The field loses its own
// border and gets a transparent base, so that the ground and outline painted by the frame show
// around and behind the text.
EntryFrame::EntryFrame(const core::CompanionPalette& palette, QLineEdit* field, QWidget* parent)
    : QWidget(parent), palette_(palette) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  field->setParent(this);
  field->setFrame(false);
  field->setFont(PaletteFont(FontRole::kBody));
  QPalette colors = field->palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Text, ToQColor(palette_.TextPrimary()));
  colors.setColor(QPalette::PlaceholderText, ToQColor(palette_.TextSecondary()));
  field->setPalette(colors);
  layout->addWidget(field);
}

void EntryFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  painter.fillPath(widgets::RoundedShape(bounds, 8),
                   WithOpacity(palette_.Ground(), IsDark(palette_) ? 0.65 : 0.85));
  painter.setPen(QPen(ToQColor(palette_.Hairline()), 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(widgets::RoundedShape(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 7.5));
}

// Builds the widgets of all modes once; later changes only show, hide and relabel them. The calls
// at the end need every widget in place, because Render and UpdatePill use the pointers without
// checking them.
AdminLoginView::AdminLoginView(model::CompanionAppModel& model,
                               const core::CompanionPalette& palette, QWidget* parent)
    : widgets::WarmAtmosphereBackground(palette, 1.1, parent), model_(model), palette_(palette) {
  setObjectName(QStringLiteral("AdminLoginView"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(32, 32, 32, 32);
  auto* card = new widgets::CardChromeFrame(palette_, this);
  // The content column is at most 392 wide and the card's layout adds 28 on each side, which gives
  // 448. A change to those margins has to be made here too.
  card->setMaximumWidth(392 + 2 * 28);
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* centre_row = new QHBoxLayout;
  centre_row->addStretch(1);
  // With factors 1, 100 and 1 the card gets nearly all the width in a narrow window. Once it
  // reaches its maximum, the two equal stretches share the rest and keep it centred.
  centre_row->addWidget(card, 100);
  centre_row->addStretch(1);
  outer->addStretch(1);
  outer->addLayout(centre_row);
  outer->addStretch(1);

  auto* stack = new QVBoxLayout(card);
  stack->setContentsMargins(28, 28, 28, 28);
  stack->setSpacing(16);

  // Header: the mark, the title and the line below it.
  auto* header = new QHBoxLayout;
  header->setSpacing(11);
  header->addWidget(new widgets::CompanionBrandMark(palette_, 36, card), 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(MakeLabel(Text(kAppTitle), widgets::TitleFont(), palette_.TextPrimary(), card));
  auto* subtitle = MakeLabel(Text(kLoginSubtitle), PaletteFont(FontRole::kCallout),
                             palette_.TextSecondary(), card);
  subtitle->setWordWrap(true);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  stack->addLayout(header);

  pill_ = new ServicePill(palette_, card);
  stack->addWidget(pill_, 0, Qt::AlignLeft);

  // Loading: a small busy indicator in the accent.
  loading_ = new QProgressBar(card);
  // A range of 0 to 0 makes the bar show continuous motion instead of a share of work done.
  loading_->setRange(0, 0);
  loading_->setTextVisible(false);
  loading_->setFixedSize(120, 6);
  QPalette busy = loading_->palette();
  busy.setColor(QPalette::Highlight, ToQColor(palette_.Accent()));
  loading_->setPalette(busy);
  stack->addWidget(loading_, 0, Qt::AlignLeft);

  // No status yet, after a failed read: the message and a retry.
  no_status_ = new QWidget(card);
  auto* no_status_layout = new QVBoxLayout(no_status_);
  no_status_layout->setContentsMargins(0, 0, 0, 0);
  no_status_layout->setSpacing(16);
  status_error_ = MakeLabel({}, PaletteFont(FontRole::kCallout), palette_.Warning(), no_status_);
  status_error_->setWordWrap(true);
  no_status_layout->addWidget(status_error_);
  retry_ = new QPushButton(Text(kRetryText), no_status_);
  no_status_layout->addWidget(retry_, 0, Qt::AlignLeft);
  stack->addWidget(no_status_);
  connect(retry_, &QPushButton::clicked, this, [this] { LoadAccount(); });

  // The form of both modes.
  form_ = new QWidget(card);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(16);
  form_title_ = MakeLabel({}, widgets::TitleFont(), palette_.TextPrimary(), form_);
  form->addWidget(form_title_);
  description_ = MakeLabel({}, PaletteFont(FontRole::kCallout), palette_.TextSecondary(), form_);
  description_->setWordWrap(true);
  form->addWidget(description_);

  auto* fields = new QVBoxLayout;
  fields->setSpacing(14);
  // Builds one captioned row and appends it to the fields. The field comes in without a parent and
  // gets one from EntryFrame. The caption doubles as the accessible name, and the row is returned
  // so that a caller can hide caption and field together.
  auto field_row = [&](const char* caption, QLineEdit* field) {
    auto* row = new QWidget(form_);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* label = MakeLabel(Text(caption), PaletteFont(FontRole::kCaptionMedium),
                            palette_.TextSecondary(), row);
    label->setBuddy(field);
    field->setAccessibleName(Text(caption));
    layout->addWidget(label);
    layout->addWidget(new EntryFrame(palette_, field, row));
    fields->addWidget(row);
    return row;
  };
  username_ = new QLineEdit;
  username_->setPlaceholderText(Text(kUsernamePlaceholder));
  field_row(kUsernameLabel, username_);
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  field_row(kPasswordLabel, password_);
  confirm_ = new QLineEdit;
  confirm_->setEchoMode(QLineEdit::Password);
  confirm_->setPlaceholderText(Text(kConfirmPlaceholder));
  confirm_row_ = field_row(kConfirmLabel, confirm_);
  form->addLayout(fields);

  form_error_ = MakeLabel({}, PaletteFont(FontRole::kCallout), palette_.Warning(), form_);
  form_error_->setWordWrap(true);
  form->addWidget(form_error_);

  submit_ = new QPushButton(form_);
  submit_->setFont(PaletteFont(FontRole::kBodySemibold));
  submit_->setDefault(true);
  submit_->setAutoDefault(true);
  submit_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  const QColor accent = ToQColor(palette_.Accent());
  // The disabled colour is written as HexArgb because the plain name leaves out the alpha and
  // would look just like the enabled accent. The pressed colour has its brightness divided by
  // 1.15.
  submit_->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; "
                                        "border: none; border-radius: 6px; padding: 6px 12px; }"
                                        "QPushButton:pressed { background-color: %2; }"
                                        "QPushButton:disabled { background-color: %3; "
                                        "color: rgba(255, 255, 255, 180); }")
                             .arg(accent.name(), accent.darker(115).name(),
                                  WithOpacity(palette_.Accent(), 0.5).name(QColor::HexArgb)));
  form->addWidget(submit_);
  footnote_ = MakeLabel({}, PaletteFont(FontRole::kCaption), palette_.TextSecondary(), form_);
  footnote_->setWordWrap(true);
  form->addWidget(footnote_);
  stack->addWidget(form_);

  connect(username_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
  connect(password_, &QLineEdit::returnPressed, this, [this] { Submit(); });
  connect(confirm_, &QLineEdit::returnPressed, this, [this] { Submit(); });
  connect(submit_, &QPushButton::clicked, this, [this] { Submit(); });

  // Render also runs when the model's answer changes outside this view's own tasks, so the form
  // switches between setup and login without a new read.
  connect(&model_, &model::CompanionAppModel::needsOwnerSetupChanged, this, [this] { Render(); });
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, [this] { UpdatePill(); });
  connect(&model_, &model::CompanionAppModel::daemonReachableChanged, this,
          [this] { UpdatePill(); });

  UpdatePill();
  Render();
  LoadAccount();
}

// The mode is worked out on each call and not stored, so it cannot disagree with the model.
// Loading is tested first, which hides an earlier answer while a new read runs; an empty optional
// means that there is no answer to build a form from.
AdminLoginView::Mode AdminLoginView::CurrentMode() const {
  if (loading_account_) return Mode::kLoading;
  const std::optional<bool>& needs_setup = model_.needsOwnerSetup();
  if (!needs_setup) return Mode::kNoStatus;
  return *needs_setup ? Mode::kSetup : Mode::kLogin;
}

void AdminLoginView::UpdatePill() {
  // Either sign is enough: a daemon that answers on its port counts as running even when isRunning
  // is false.
  pill_->SetRunning(model_.isRunning() || model_.daemonReachable());
}

// Replaces the one error text shared by all modes, or clears it with nullopt, and redraws.
void AdminLoginView::SetError(std::optional<QString> text) {
  error_text_ = std::move(text);
  Render();
}

void AdminLoginView::Render() {
  const Mode mode = CurrentMode();
  loading_->setVisible(mode == Mode::kLoading);
  // An error is shown in one of two places: here beside the retry button when there is no answer,
  // or in form_error_ when the model still holds one and the form is up.
  no_status_->setVisible(mode == Mode::kNoStatus && error_text_.has_value());
  status_error_->setText(error_text_.value_or(QString()));
  const bool form = mode == Mode::kSetup || mode == Mode::kLogin;
  form_->setVisible(form);
  // Without a form its widgets keep their old texts unseen; the next Render in a form mode sets
  // them again.
  if (!form) return;
  const bool setup = mode == Mode::kSetup;
  form_title_->setText(Text(setup ? kSetupTitle : kLoginTitle));
  description_->setText(Text(setup ? kSetupDescription : kLoginDescription));
  password_->setPlaceholderText(
      Text(setup ? kSetupPasswordPlaceholder : kLoginPasswordPlaceholder));
  // The descriptions copy the placeholders, so this has to come after the password's placeholder
  // is chosen for the mode.
  password_->setAccessibleDescription(password_->placeholderText());
  username_->setAccessibleDescription(username_->placeholderText());
  confirm_->setAccessibleDescription(confirm_->placeholderText());
  confirm_row_->setVisible(setup);
  form_error_->setVisible(error_text_.has_value());
  form_error_->setText(error_text_.value_or(QString()));
  submit_->setText(Text(submitting_ ? kSubmittingText : setup ? kSetupButton : kLoginButton));
  submit_->setEnabled(!submitting_);
  footnote_->setText(Text(setup ? kSetupFootnote : kLoginFootnote));
}

// Also serves the retry button. The flag is set before SetError, so the Render inside it already
// shows the busy bar and drops the error of the previous attempt.
void AdminLoginView::LoadAccount() {
  loading_account_ = true;
  SetError(std::nullopt);
  QCoro::connect(model_.refreshAdminStatus(), this, [this](base::Result<void> loaded) {
    if (loaded) {
      const std::optional<std::string>& last = model_.lastSignedInName();
      // The remembered name fills only an empty field, so a retry does not overwrite what the user
      // has typed.
      if (username_->text().isEmpty() && last && !last->empty()) username_->setText(FromStd(*last));
    } else {
      error_text_ = ErrorText(loaded.error(), kStatusUnknownText);
    }
    // Cleared before Render, since CurrentMode would otherwise still report loading and keep the
    // form hidden.
    loading_account_ = false;
    Render();
    // Login starts at the password, as the name may be filled in already. When an owner has to be
    // set up, the focus is left alone.
    if (model_.needsOwnerSetup() != std::optional<bool>(true)) password_->setFocus();
  });
}

// Checks the input in field order, stops at the first problem and otherwise starts one task. The
// name is trimmed, so " anna " is sent as "anna"; the password is taken as typed, so spaces in it
// count.
void AdminLoginView::Submit() {
  // A second submission while one runs would race the first (two setups at
  // once): Return in the fields does nothing until it ends.
  if (submitting_) return;
  const QString name = username_->text().trimmed();
  if (name.isEmpty()) {
    SetError(Text(kEmptyUsernameText));
    return;
  }
  if (password_->text().isEmpty()) {
    SetError(Text(kEmptyPasswordText));
    password_->setFocus();
    return;
  }
  // Anything but a definite true counts as login, and then the hidden second password is not
  // compared.
  const bool setup = model_.needsOwnerSetup() == std::optional<bool>(true);
  if (setup && password_->text() != confirm_->text()) {
    SetError(Text(kMismatchText));
    return;
  }
  // Set before SetError so that its single Render both clears the old error and disables the
  // button.
  submitting_ = true;
  SetError(std::nullopt);
  // The task gets its own copies, so edits made while it runs do not change what was submitted.
  std::string user = name.toStdString();
  std::string password = password_->text().toStdString();
  auto task = setup ? model_.setUpOwner(std::move(user), std::move(password))
                    : model_.logIn(std::move(user), std::move(password));
  // Success needs no text here: ContentView replaces this view when the session state changes. On
  // failure the typed values stay in the form for another attempt.
  QCoro::connect(std::move(task), this, [this](base::Result<void> done) {
    if (!done) {
      const base::Error& error = done.error();
      error_text_ = ErrorText(error, kLoginFailedText);
      // These two errors show that the form was in the wrong mode, so the model's answer is
      // corrected and the other form appears. The error text is set first and stays visible after
      // the switch.
      if (base::Is(error, core::ErrAdminAlreadyInitialized)) {
        model_.setNeedsOwnerSetup(false);
      } else if (base::Is(error, core::ErrAdminNeedsSetup)) {
        model_.setNeedsOwnerSetup(true);
      }
    }
    submitting_ = false;
    Render();
  });
}

// QLineEdit passes Return on to its parents after handling it, so the focus test keeps one key
// press from acting twice. Without it, Return in the name field would move to the password and
// then submit as well. With no focused widget the cast gives null and Return submits.
void AdminLoginView::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The fields handle their own Return; elsewhere Return is the main button.
  if (enter && form_->isVisible() &&
      qobject_cast<QLineEdit*>(QApplication::focusWidget()) == nullptr) {
    Submit();
    return;
  }
  widgets::WarmAtmosphereBackground::keyPressEvent(event);
}

}  // namespace korvalin::companion::app
