/*
 * Shows the main window's contents for one unlocked period and ties the lifetime of that period's
 * objects to showing, hiding and locking. The toolbar is built once in the constructor and stays
 * across periods, while the Session is opened by a show event on an unlocked model and dropped on
 * a lock or a hide. Opening builds the models first, then the views that refer to them, then
 * starts the refresh loop. Teardown runs the other way: loop stopped, views removed, then the
 * models they showed. Toolbar state is read afresh from the app model whenever one of its signals
 * fires.
 */
#include "KorvalinCompanion/shell/app_shell_view.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include "KorvalinCompanion/shell/companion_sidebar.h"
#include "KorvalinCompanion/shell/shell_rules.h"
#include "KorvalinCompanion/shell/shell_style.h"
#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/widgets/connected_client_chip_view.h"
#include "KorvalinCompanion/widgets/palette.h"
#include "KorvalinCompanion/workspace/library_workspace_view.h"

namespace korvalin::companion::shell {

using widgets::FontRole;
using widgets::PaletteFont;

// The smart pointers own the models and the loop. The raw pointers are widgets owned through Qt
// parents: the splitter belongs to columns_, and the sidebar and workspace belong to the splitter.
struct AppShellView::Session {
  std::unique_ptr<model::LibraryAdminModel> libraries;
  std::unique_ptr<model::AppEventLog> event_log;
  std::unique_ptr<workspace::ShellBindings> bindings;
  std::unique_ptr<model::LocalUserPreferences> user_prefs;
  // Declared after the models, so destroying the struct destroys the loop before the library model
  // it was given.
  std::unique_ptr<RunningKeyedLoop> loop;
  CompanionSidebar* sidebar = nullptr;
  QWidget* workspace = nullptr;
  QSplitter* split = nullptr;
};

SignedInBadge::SignedInBadge(const core::CompanionPalette& palette, QWidget* parent)
    : QLabel(parent), palette_(palette) {
  // Gives the badge a name, and so a usable size, before the first UpdateToolbar.
  SetName(QStringLiteral("管理员"));
}

void SignedInBadge::SetName(const QString& name) {
  name_ = name;
  // The label's text is what assistive technology reads; the drawing is
  // this widget's own.
  setText(name + QStringLiteral("，管理员"));
  setAccessibleName(text());
  // sizeHint() is computed from name_, so the toolbar layout has to ask for it again.
  updateGeometry();
  update();
}

QString SignedInBadge::initial() const {
  if (name_.isEmpty()) return QString();
  // The first character, a surrogate pair counting as one.
  const qsizetype length = name_.at(0).isHighSurrogate() && name_.size() > 1 ? 2 : 1;
  return name_.left(length).toUpper();
}

// Must match the geometry in paintEvent. The width is 48 plus the text; for 60 pixels of text that
// is 108, of which painting leaves 108 - 36 - 8 = 64, the text and its 4 spare pixels.
QSize SignedInBadge::sizeHint() const {
  const QFontMetrics name(PaletteFont(FontRole::kCalloutSemibold));
  const QFontMetrics role(PaletteFont(FontRole::kCaption));
  const int text = std::max(name.horizontalAdvance(name_), role.horizontalAdvance("管理员"));
  const int height = std::max(26, name.height() + 1 + role.height());
  // A few pixels beyond the text keep rounding from eliding it.
  return QSize(2 + 26 + 8 + text + 4 + 8, height + 4);
}

void SignedInBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dark = palette_.scheme == core::ColorScheme::kDark;
  // Floating-point division keeps the circle centred at odd heights: a height of 41 puts its top
  // at 7.5.
  const QRectF avatar(2, (height() - 26) / 2.0, 26, 26);
  painter.setPen(Qt::NoPen);
  painter.setBrush(RoleColor(palette_, core::kAccent, dark ? 0.22 : 0.12));
  painter.drawEllipse(avatar);
  painter.setFont(PaletteFont(FontRole::kCaptionSemibold));
  painter.setPen(RoleColor(palette_, core::kTextPrimary));
  painter.drawText(avatar, Qt::AlignCenter, initial());

  const QFont name_font = PaletteFont(FontRole::kCalloutSemibold);
  const QFont role_font = PaletteFont(FontRole::kCaption);
  const QFontMetrics nm(name_font), rm(role_font);
  const int left = 2 + 26 + 8;
  // Clamped at 0 so a badge narrower than its margins does not pass a negative width to the
  // eliding.
  const int width = std::max(0, this->width() - left - 8);
  int y = (height() - (nm.height() + 1 + rm.height())) / 2;
  painter.setFont(name_font);
  painter.drawText(QRect(left, y, width, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nm.elidedText(name_, Qt::ElideRight, width));
  y += nm.height() + 1;
  painter.setFont(role_font);
  painter.setPen(RoleColor(palette_, core::kTextSecondary));
  painter.drawText(QRect(left, y, width, rm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("管理员"));
}

AppShellView::AppShellView(model::CompanionAppModel& model, QWidget* parent)
    : AppShellView(model, ShellEnvironment{}, parent) {}

AppShellView::AppShellView(model::CompanionAppModel& model, ShellEnvironment environment,
                           QWidget* parent)
    : QWidget(parent),
      model_(model),
      environment_(std::move(environment)),
      palette_(widgets::PaletteOf(*this)) {
  setAccessibleName(QStringLiteral("AppShellView"));
  setMinimumSize(960, 600);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The toolbar: its one item at the trailing end.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(12, 6, 12, 6);
  toolbar->setSpacing(8);
  toolbar->addStretch(1);
  // The button supplies click, focus and tooltip, and the chip laid out inside it supplies the
  // picture.
  auto* chip_button = new QPushButton(this);
  chip_button->setFlat(true);
  chip_button->setStyleSheet(
      QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
  chip_button->setToolTip(QStringLiteral("查看手机连接"));
  chip_button->setCursor(Qt::PointingHandCursor);
  auto* chip_layout = new QHBoxLayout(chip_button);
  chip_layout->setContentsMargins(0, 0, 0, 0);
  chip_ = new widgets::ConnectedClientChipView(palette_, chip_button);
  // Lets mouse events fall through to the button; otherwise the chip covering it would be the
  // widget under the cursor.
  chip_->setAttribute(Qt::WA_TransparentForMouseEvents);
  chip_layout->addWidget(chip_);
  // The button outlives each period, so a click has to check that there is a session.
  connect(chip_button, &QPushButton::clicked, this, [this] {
    if (session_) session_->bindings->setSection(workspace::LibrarySection::kPhone);
  });
  chip_button_ = chip_button;
  toolbar->addWidget(chip_button_, 0, Qt::AlignVCenter);
  lock_ = new QPushButton(QStringLiteral("锁定"), this);
  StyleTextButton(*lock_, RoleColor(palette_, core::kTextSecondary),
                  PaletteFont(FontRole::kCalloutSemibold), 10, 6);
  lock_->setToolTip(QStringLiteral("锁定后需要重新登录。服务继续运行。"));
  // Touches the model alone; the session ends through the isUnlockedChanged handler below.
  connect(lock_, &QPushButton::clicked, this, [this] { model_.lockAdminSession(); });
  toolbar->addWidget(lock_, 0, Qt::AlignVCenter);
  badge_ = new SignedInBadge(palette_, this);
  toolbar->addWidget(badge_, 0, Qt::AlignVCenter);
  column->addLayout(toolbar);

  // Empty between periods. OpenSession puts the splitter into its layout.
  columns_ = new QWidget(this);
  auto* columns_layout = new QHBoxLayout(columns_);
  columns_layout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(columns_, 1);

  connect(&model_, &model::CompanionAppModel::connectedChipChanged, this,
          &AppShellView::UpdateToolbar);
  connect(&model_, &model::CompanionAppModel::signedInNameChanged, this,
          &AppShellView::UpdateToolbar);
  // An unlock opens nothing here; showEvent does that.
  connect(&model_, &model::CompanionAppModel::isUnlockedChanged, this, [this] {
    // A lock or an expiry ends the unlocked period and everything it owns.
    if (!model_.isUnlocked()) DiscardSession();
  });
  // The signals report later changes, so the current state is read once by hand.
  UpdateToolbar();
}

AppShellView::~AppShellView() {
  if (!session_) return;
  // Nothing of the period is running a handler now: the views go at once,
  // then what they showed.
  session_->loop->Stop();
  // Must precede the reset. Left to QWidget's destructor, the views would be deleted after
  // session_ and would outlive the models they refer to.
  delete session_->split;
  session_.reset();
}

void AppShellView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  widgets::PaintWarmAtmosphere(painter, QRectF(rect()), palette_, 1.0);
}

// This and the accessors below lend pointers that hold for the current period, so callers should
// fetch them again after a lock or a close.
model::LibraryAdminModel* AppShellView::libraries() const {
  return session_ ? session_->libraries.get() : nullptr;
}
model::AppEventLog* AppShellView::eventLog() const {
  return session_ ? session_->event_log.get() : nullptr;
}
workspace::ShellBindings* AppShellView::bindings() const {
  return session_ ? session_->bindings.get() : nullptr;
}
model::LocalUserPreferences* AppShellView::userPreferences() const {
  return session_ ? session_->user_prefs.get() : nullptr;
}
CompanionSidebar* AppShellView::sidebar() const { return session_ ? session_->sidebar : nullptr; }
QWidget* AppShellView::workspace() const { return session_ ? session_->workspace : nullptr; }
RunningKeyedLoop* AppShellView::refreshLoop() const {
  return session_ ? session_->loop.get() : nullptr;
}

void AppShellView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring a minimised window is a spontaneous show and keeps the existing session; the
  // session_ test prevents opening a second one over it.
  if (!event->spontaneous() && !session_ && model_.isUnlocked()) OpenSession();
}

void AppShellView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Closing the window (or the root view leaving the shell) ends the period;
  // a minimised window only hides spontaneously and keeps it.
  if (!event->spontaneous()) DiscardSession();
}

void AppShellView::OpenSession() {
  // Set before anything else because PrepareShell reaches the models through session_.
  session_ = std::make_unique<Session>();
  Session& s = *session_;
  s.libraries = std::make_unique<model::LibraryAdminModel>();
  // A client supplied by the environment replaces the model's default before any view or the loop
  // can use it.
  if (environment_.library_client) s.libraries->setClient(*environment_.library_client);
  s.event_log = std::make_unique<model::AppEventLog>();
  s.bindings = std::make_unique<workspace::ShellBindings>();
  s.user_prefs = std::make_unique<model::LocalUserPreferences>(environment_.user_defaults(),
                                                               environment_.local_names());
  s.split = new QSplitter(Qt::Horizontal, columns_);
  s.split->setChildrenCollapsible(false);
  s.sidebar =
      new CompanionSidebar(model_, *s.libraries, *s.event_log, *s.bindings, environment_, s.split);
  s.sidebar->setMinimumWidth(190);
  s.sidebar->setMaximumWidth(320);
  s.workspace = new workspace::LibraryWorkspaceView(model_, *s.libraries, *s.bindings,
                                                    *s.user_prefs, s.split);
  s.split->addWidget(s.sidebar);
  s.split->addWidget(s.workspace);
  s.split->setStretchFactor(1, 1);
  // A 1200 pixel shell starts as 240 and 960. The lower bound of 1 keeps the second size positive
  // in a narrow shell.
  s.split->setSizes({240, std::max(1, width() - 240)});
  columns_->layout()->addWidget(s.split);
  s.split->show();
  // This connection ends with the bindings object, so each period makes its own.
  connect(s.bindings.get(), &workspace::ShellBindings::sectionChanged, this,
          &AppShellView::UpdateToolbar);
  // Runs before the loop starts, so the configuration, the offline list and the getting-started
  // flag are already in place.
  PrepareShell();
  s.loop = MakeShellRefreshLoop(model_, *s.libraries, environment_.clock);
  s.loop->Start();
}

void AppShellView::DiscardSession() {
  if (!session_) return;
  // Emptying session_ first makes the accessors return null at once and turns a nested call into a
  // no-op.
  std::unique_ptr<Session> old = std::move(session_);
  old->loop->Stop();
  // The views go first, then what they showed. Later, not now: a click of
  // one of them may be what ended the period.
  old->split->hide();
  old->split->deleteLater();
  // release() keeps the end of this function from deleting the object immediately. Deferred
  // deletions run in the order they were posted, so the order of these calls is the order of
  // destruction.
  old->libraries.release()->deleteLater();
  old->event_log.release()->deleteLater();
  old->bindings.release()->deleteLater();
  old->user_prefs.release()->deleteLater();
  old->loop.release()->deleteLater();
}

// Needs an open session.
void AppShellView::PrepareShell() {
  model_.setConfig(PreparedConfig(model_.config()));
  // A failed save leaves the prepared configuration in memory.
  [[maybe_unused]] base::Result<void> saved = model_.saveConfig();
  if (!model_.isRunning()) LoadOfflineLibraryList(model_, *session_->libraries);
  // Comes after the offline load, since that may provide the selected library that decides the
  // flag.
  session_->bindings->setShowsGettingStarted(!session_->libraries->selectedLibrary().has_value());
}

// Rereads the chip and the name whichever signal called it, so repeated calls do no harm. The
// chip's state must be set before its size hint is taken.
void AppShellView::UpdateToolbar() {
  const core::ConnectedClientChipState& chip = model_.connectedChip();
  chip_->SetState(chip);
  // A button sizes itself by its own text, not by the chip laid out in it.
  chip_button_->setFixedSize(chip_->sizeHint());
  chip_button_->setVisible(chip.kind != core::ConnectedClientChipState::Case::kNone);
  chip_button_->setAccessibleName(widgets::ChipAccessibleText(chip));
  badge_->SetName(QString::fromStdString(BadgeName(model_.signedInName())));
}

}  // namespace korvalin::companion::shell
