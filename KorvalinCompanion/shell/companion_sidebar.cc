/*
 * Draws the sidebar of the unlocked shell: a getting-started chip, one row per library, and a
 * footer that starts or stops the service. Clicks write to the shared library model and shell
 * bindings, and the highlighting follows from their change signals instead of being set by the
 * click. Rows are rebuilt whole when the list or the running state changes, and each rebuild ends
 * by applying the selection again. The new-library and settings sheets exist one at a time each,
 * and creating a library runs as a coroutine that may outlast the sidebar.
 */
#include "KorvalinCompanion/shell/companion_sidebar.h"

#include <QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "KorvalinCompanion/core/admin_request.h"
#include "KorvalinCompanion/shell/new_library_sheet.h"
#include "KorvalinCompanion/shell/service_settings_view.h"
#include "KorvalinCompanion/shell/shell_rules.h"
#include "KorvalinCompanion/widgets/companion_card.h"
#include "internal/base/strings.h"

namespace korvalin::companion::shell {

namespace {

using widgets::FontRole;
using widgets::PaletteFont;

inline constexpr char kCreateFailedText[] = "没有建成新图库";

// The creation task of the new-library form; it outlives the sidebar.
QCoro::Task<void> CreateLibrary(QPointer<CompanionSidebar> sidebar,
                                QPointer<model::CompanionAppModel> model,
                                QPointer<model::LibraryAdminModel> libraries, std::string name) {
  // The arguments are guarded pointers because a lock or a close can delete the sidebar and the
  // library model while a request is pending.
  if (!model || !libraries) co_return;
  // A copy, so the port, the TLS flag and the data directory stay the same across the awaits even
  // if the model's configuration is replaced meanwhile.
  const core::ConfigModel config = model->config();
  const std::optional<std::string> secret = core::ReadAdminShellSecret(config.data_dir);
  if (!secret) co_return;
  // Reuses the fetch function of the model's own client, so a client supplied through the
  // environment serves creation too.
  model::LibraryAdminClient client{.use_tls = config.tls_enabled,
                                   .fetch = libraries->client().fetch};
  auto created = co_await client.createLibrary(std::move(name), config.port, *secret);
  // The period may have ended during the request, which clears this pointer.
  if (!libraries) co_return;
  if (!created) {
    libraries->setMessage(std::string(kCreateFailedText));
  } else {
    // Selected before the list is reloaded: RebuildRows applies the selection last, so the new row
    // is highlighted as soon as a rebuild includes it.
    libraries->setSelectedID(created->id);
    co_await libraries->reload(config.port, config.tls_enabled, config.data_dir);
  }
  // Emitted after a success and after a failed request alike, but not on the early returns above.
  if (sidebar) emit sidebar->creationFinished();
}

}  // namespace

ChipButton::ChipButton(const core::CompanionPalette& palette, Symbol symbol, const QString& title,
                       const QString& subtitle, bool bound_mark, QWidget* parent)
    : QAbstractButton(parent),
      palette_(palette),
      symbol_(symbol),
      title_(title),
      subtitle_(subtitle) {
  // The checked state mirrors active_ for assistive technology; SetActive is what changes both.
  setCheckable(true);
  setAccessibleName(title + QStringLiteral("，") + subtitle);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Assistive technology may toggle the button rather than click it: that
  // counts as the click, and the state stays the owner's.
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    // With active_ false, toggled(true) fails this test, setChecked(false) emits a nested
    // toggled(false) that returns here, and then clicked(false) goes out. The owner answers the
    // click by calling SetActive if the state should really change.
    if (on == active_) return;
    setChecked(active_);
    emit clicked(active_);
  });
  if (bound_mark) {
    // A child widget without a layout; paintEvent places it.
    auto* dot = new StatusDot(7, this);
    dot->SetColor(RoleColor(palette_, core::kAccent));
    dot->setAccessibleName(QStringLiteral("已绑定"));
    bound_dot_ = dot;
  }
}

void ChipButton::SetActive(bool active) {
  // Has to be set before setChecked. In the other order the toggled handler would see a mismatch,
  // undo the change and report a click that nobody made.
  active_ = active;
  setChecked(active);
  update();
}

QSize ChipButton::sizeHint() const {
  // Measured in the semibold font even though an inactive title is painted in medium, so the
  // height does not depend on the active state.
  const QFontMetrics title(PaletteFont(FontRole::kBodySemibold));
  const QFontMetrics subtitle(PaletteFont(FontRole::kCaption));
  const int text = title.height() + 2 + subtitle.height();
  // The width is a nominal value, since the size policy expands. The height is the taller of tile
  // and text plus 16: lines of 16 and 13 give 31, so 47 in all.
  return QSize(200, std::max(22, text) + 16);
}

void ChipButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  widgets::PaintGlassSelectionChip(painter, QRectF(rect()), palette_, active_);
  const bool dark = palette_.scheme == core::ColorScheme::kDark;
  // The tile: 22 x 22 at 9 from the leading edge, centred vertically.
  const QRectF tile(9, (height() - 22) / 2.0, 22, 22);
  painter.setPen(Qt::NoPen);
  painter.setBrush(RoleColor(palette_, core::kGround, dark ? 0.55 : 0.75));
  painter.drawRoundedRect(tile, 6, 6);
  // Leaves a 12 x 12 glyph inside the 22 x 22 tile.
  const QRectF glyph = tile.adjusted(5, 5, -5, -5);
  PaintSymbol(painter, glyph, symbol_,
              RoleColor(palette_, active_ ? core::kAccent : core::kTextSecondary));

  const QFont title_font = PaletteFont(active_ ? FontRole::kBodySemibold : FontRole::kBodyMedium);
  const QFont subtitle_font = PaletteFont(FontRole::kCaption);
  const QFontMetrics tm(title_font), sm(subtitle_font);
  const int left = 9 + 22 + 9;
  // Reserves room for the dot and its gap. At a width of 240 the text ends at 215 with a dot and
  // at 231 without one; starting at 40, it gets 175 or 191 pixels.
  const int right = width() - 9 - (bound_dot_ != nullptr ? 7 + 9 : 0);
  const int text_width = std::max(0, right - left);
  const int block = tm.height() + 2 + sm.height();
  int y = (height() - block) / 2;
  painter.setFont(title_font);
  painter.setPen(RoleColor(palette_, active_ ? core::kTextPrimary : core::kTextSecondary));
  painter.drawText(QRect(left, y, text_width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(title_, Qt::ElideRight, text_width));
  y += tm.height() + 2;
  painter.setFont(subtitle_font);
  painter.setPen(RoleColor(palette_, core::kTextSecondary));
  painter.drawText(QRect(left, y, text_width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(subtitle_, Qt::ElideRight, text_width));
  // Done on each paint because the position depends on the current size. At a width of 240 the dot
  // starts at 224, 9 pixels after the text ends.
  if (bound_dot_ != nullptr) bound_dot_->move(width() - 9 - 7, (height() - 7) / 2);
}

// Builds the fixed parts once, connects them to the models, then fills in the changing parts
// through RebuildRows and UpdateFooter. The models are borrowed from the shell's session.
CompanionSidebar::CompanionSidebar(model::CompanionAppModel& model,
                                   model::LibraryAdminModel& libraries,
                                   model::AppEventLog& event_log,
                                   workspace::ShellBindings& bindings, ShellEnvironment environment,
                                   QWidget* parent)
    : QWidget(parent),
      model_(model),
      libraries_(&libraries),
      event_log_(&event_log),
      bindings_(bindings),
      environment_(std::move(environment)),
      palette_(widgets::PaletteOf(*this)),
      controls_(new SidebarServiceControls(model, libraries, event_log, this)) {
  setAccessibleName(QStringLiteral("CompanionSidebar"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QVBoxLayout;
  header->setContentsMargins(16, 16, 16, 12);
  header->setSpacing(4);
  auto* brand_row = new QHBoxLayout;
  brand_row->setSpacing(9);
  brand_row->addWidget(new widgets::CompanionBrandMark(palette_, 30, this), 0, Qt::AlignVCenter);
  auto* product = NewLabel(QStringLiteral("Korvalin相册伴侣"), widgets::TitleFont(),
                           RoleColor(palette_, core::kTextPrimary), this);
  product->setWordWrap(true);
  // Caps the wrapped name at two lines, with 2 pixels to spare.
  product->setMaximumHeight(2 * QFontMetrics(product->font()).lineSpacing() + 2);
  brand_row->addWidget(product, 1);
  header->addLayout(brand_row);
  header->addWidget(NewLabel(QStringLiteral("这台 Mac 上的照片"), PaletteFont(FontRole::kCallout),
                             RoleColor(palette_, core::kTextSecondary), this));
  column->addLayout(header);

  // Getting-started chip.
  getting_started_ = new ChipButton(palette_, Symbol::kSparkles, QStringLiteral("开始"),
                                    QStringLiteral("上手步骤"), false, this);
  // Sets the flag alone; the chip lights up when showsGettingStartedChanged reaches
  // UpdateSelection.
  connect(getting_started_, &QAbstractButton::clicked, this,
          [this] { bindings_.setShowsGettingStarted(true); });
  auto* chip_box = new QHBoxLayout;
  chip_box->setContentsMargins(8, 0, 8, 8);
  chip_box->addWidget(getting_started_);
  column->addLayout(chip_box);

  // Section row.
  auto* section = new QHBoxLayout;
  section->setContentsMargins(16, 0, 16, 6);
  section->setSpacing(8);
  QFont section_font = PaletteFont(FontRole::kCaptionSemibold);
  section_font.setCapitalization(QFont::AllUppercase);
  section_font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  section->addWidget(NewLabel(QStringLiteral("独立图库"), section_font,
                              RoleColor(palette_, core::kTextSecondary), this));
  section->addStretch(1);
  plus_ = new SymbolButton(Symbol::kPlus, 22, QStringLiteral("新建照片库"), this);
  plus_->SetColor(RoleColor(palette_, core::kTextSecondary));
  connect(plus_, &QAbstractButton::clicked, this, &CompanionSidebar::beginNewLibrary);
  section->addWidget(plus_);
  column->addLayout(section);

  // The list.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content takes the viewport's width, so long names are elided in the rows and no horizontal
  // scrolling is needed.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  list_ = new QWidget(scroll);
  list_->setAutoFillBackground(false);
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(8, 0, 8, 0);
  list_layout_->setSpacing(2);
  // Stays at index 0 of the list layout, shown or hidden; RebuildRows counts on that when it
  // inserts rows from index 1.
  empty_hint_ = NewLabel(QString(), PaletteFont(FontRole::kCallout),
                         RoleColor(palette_, core::kTextSecondary), list_);
  empty_hint_->setWordWrap(true);
  empty_hint_->setContentsMargins(8, 8, 8, 8);
  list_layout_->addWidget(empty_hint_);
  // Remains the last item and pushes the rows to the top.
  list_layout_->addStretch(1);
  scroll->setWidget(list_);
  // The scroll area fills its content's background; the sidebar's glass
  // shows through instead.
  list_->setAutoFillBackground(false);
  column->addWidget(scroll, 1);
  column->addSpacing(16);

  // The service footer.
  auto* footer = new QVBoxLayout;
  footer->setSpacing(10);
  auto* divider_box = new QHBoxLayout;
  divider_box->setContentsMargins(8, 0, 8, 0);
  divider_box->addWidget(NewHairline(RoleColor(palette_, core::kHairline), this));
  footer->addLayout(divider_box);
  start_error_ = NewLabel(QString(), PaletteFont(FontRole::kCaption),
                          RoleColor(palette_, core::kWarning), this);
  start_error_->setWordWrap(true);
  start_error_->setContentsMargins(16, 0, 16, 0);
  start_error_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  footer->addWidget(start_error_);
  auto* status = new QHBoxLayout;
  status->setContentsMargins(16, 0, 16, 0);
  status->setSpacing(8);
  status_dot_ = new StatusDot(8, this);
  status->addWidget(status_dot_);
  status_text_ = NewLabel(QString(), PaletteFont(FontRole::kCalloutSemibold),
                          RoleColor(palette_, core::kTextPrimary), this);
  status->addWidget(status_text_);
  status->addStretch(1);
  footer->addLayout(status);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(16, 0, 16, 16);
  buttons->setSpacing(6);
  gear_ = new SymbolButton(Symbol::kGearshape, 36, QStringLiteral("服务配置"), this);
  gear_->SetColor(RoleColor(palette_, core::kTextSecondary));
  gear_->SetBacking(RoleColor(palette_, core::kGround, widgets::kUltraThinMaterialOpacity),
                    RoleColor(palette_, core::kHairline), 10);
  connect(gear_, &QAbstractButton::clicked, this, &CompanionSidebar::openServiceSettings);
  buttons->addWidget(gear_);
  service_button_ = new QPushButton(this);
  service_button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* inside = new QHBoxLayout(service_button_);
  inside->setContentsMargins(12, 0, 0, 0);
  start_progress_ = new QProgressBar(service_button_);
  // An equal minimum and maximum make Qt show a busy indicator instead of a percentage.
  start_progress_->setRange(0, 0);
  start_progress_->setTextVisible(false);
  start_progress_->setFixedSize(22, 6);
  inside->addWidget(start_progress_, 0, Qt::AlignVCenter);
  inside->addStretch(1);
  // Chooses by the model's state at the moment of the click, not by the label on the button.
  connect(service_button_, &QPushButton::clicked, this, [this] {
    if (model_.isRunning()) {
      controls_->stopService();
    } else {
      controls_->startService();
    }
  });
  buttons->addWidget(service_button_, 1);
  footer->addLayout(buttons);
  column->addLayout(footer);

  // The rows are rebuilt too because the text of the empty-list hint depends on whether the
  // service runs.
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, [this] {
    UpdateFooter();
    RebuildRows();
  });
  connect(controls_, &SidebarServiceControls::isStartingChanged, this,
          &CompanionSidebar::UpdateFooter);
  connect(controls_, &SidebarServiceControls::startErrorChanged, this,
          &CompanionSidebar::UpdateFooter);
  connect(&libraries, &model::LibraryAdminModel::librariesChanged, this,
          &CompanionSidebar::RebuildRows);
  // A change of selection or of the getting-started flag needs new highlighting, not new rows.
  connect(&libraries, &model::LibraryAdminModel::selectedIDChanged, this,
          &CompanionSidebar::UpdateSelection);
  connect(&bindings_, &workspace::ShellBindings::showsGettingStartedChanged, this,
          &CompanionSidebar::UpdateSelection);
  // The signals cover later changes, so the present state is applied once here.
  RebuildRows();
  UpdateFooter();
}

CompanionSidebar::~CompanionSidebar() {
  // The sheets are windows of their own: they go with the sidebar.
  delete new_library_sheet_.data();
  delete service_settings_.data();
}

void CompanionSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  widgets::PaintGlassSidebar(painter, QRectF(rect()), palette_);
}

QList<ChipButton*> CompanionSidebar::libraryRows() const { return rows_; }

// Throws away every row and makes new ones, so pointers taken from libraryRows() do not stay
// current across a change of the list.
void CompanionSidebar::RebuildRows() {
  if (!libraries_) return;
  for (ChipButton* row : rows_) {
    // Taken out of the layout now so that the indices used below are right; the deletion itself
    // waits for the event loop, since a row's own click may have led here.
    list_layout_->removeWidget(row);
    row->hide();
    row->deleteLater();
  }
  rows_.clear();
  const std::vector<core::AdminLibrary>& list = libraries_->libraries();
  empty_hint_->setText(Q(EmptyLibraryListHint(model_.isRunning())));
  empty_hint_->setVisible(list.empty());
  // Two libraries land at 1 and 2, and the closing stretch moves to 3.
  int index = 1;  // after the hint
  for (const core::AdminLibrary& library : list) {
    auto* row =
        new ChipButton(palette_, Symbol::kFolderFill, QString::fromStdString(library.name),
                       Q(LibraryRowSubtitle(library)), !library.BoundAccountLabel().empty(), list_);
    // The click handler keeps its own copy because the reference into the model's list need not
    // survive the next reload.
    const std::string id = library.id;
    // UpdateSelection finds the selected row by comparing this property with the selected
    // library's id.
    row->setProperty("libraryID", QString::fromStdString(id));
    connect(row, &QAbstractButton::clicked, this, [this, id] { selectLibrary(id); });
    list_layout_->insertWidget(index++, row);
    row->show();
    rows_.push_back(row);
  }
  // New rows start inactive, so the highlighting has to be applied again.
  UpdateSelection();
}

void CompanionSidebar::UpdateSelection() {
  if (!libraries_) return;
  const bool getting_started = bindings_.showsGettingStarted();
  getting_started_->SetActive(getting_started);
  const std::optional<core::AdminLibrary> selected = libraries_->selectedLibrary();
  for (ChipButton* row : rows_) {
    // The getting-started page takes precedence: while it shows, no library row is active even
    // though the model keeps its selection.
    const bool active = !getting_started && selected &&
                        row->property("libraryID").toString().toStdString() == selected->id;
    row->SetActive(active);
  }
}

// Derives the whole footer from three inputs: running, starting and the last start error. Each
// branch sets every property of the button that the other one changes, so nothing is left over
// from the previous state.
void CompanionSidebar::UpdateFooter() {
  const bool running = model_.isRunning();
  const bool starting = controls_->isStarting();
  const std::optional<std::string>& error = controls_->startError();
  start_error_->setText(error ? QString::fromStdString(*error) : QString());
  start_error_->setVisible(error.has_value());
  const ServiceStatus status = FooterStatus(starting, running, error.has_value());
  status_dot_->SetColor(RoleColor(palette_, ToneColor(status.tone)));
  status_text_->setText(Q(status.text));
  // Matches the test in submitNewLibrary: a library can be created while the service runs.
  plus_->setEnabled(running);
  if (running) {
    service_button_->setText(QStringLiteral("停止服务"));
    service_button_->setToolTip(
        QStringLiteral("停止本机照片服务。绿点表示运行中，停止按钮用醒目色以免与启动混淆。"));
    // The button was disabled if the service has just been starting, so it has to be enabled again
    // here.
    service_button_->setEnabled(true);
    StyleFilledButton(*service_button_, RoleColor(palette_, core::kWarning),
                      PaletteFont(FontRole::kBodySemibold));
    start_progress_->setVisible(false);
  } else {
    service_button_->setText(QStringLiteral("启动服务"));
    service_button_->setToolTip(QString());
    service_button_->setEnabled(!starting);
    // Disabled exactly while starting, when the style fades it to 0.45.
    StyleFilledButton(*service_button_, RoleColor(palette_, core::kAccent),
                      PaletteFont(FontRole::kBodySemibold));
    start_progress_->setVisible(starting);
  }
}

// Sets the name that submitNewLibrary will read; an open sheet's text field is not changed.
void CompanionSidebar::setNewName(std::string name) { new_name_ = std::move(name); }

void CompanionSidebar::beginNewLibrary() {
  new_name_.clear();
  // A sheet that is already open is kept instead of stacking a second one.
  if (new_library_sheet_) return;
  new_library_sheet_ = new NewLibrarySheet(palette_, this);
  // Keeps new_name_ in step with the field, since submitting reads the member and not the sheet.
  connect(new_library_sheet_, &NewLibrarySheet::nameEdited, this,
          [this](const QString& text) { new_name_ = text.toStdString(); });
  connect(new_library_sheet_, &NewLibrarySheet::submitRequested, this,
          &CompanionSidebar::submitNewLibrary);
  // QDialog emits this for both accept and reject, so one handler covers every way of closing. The
  // sheet is the sender, hence the deferred deletion; clearing the pointer lets the next call make
  // a new sheet.
  connect(new_library_sheet_, &QDialog::finished, this, [this] {
    if (new_library_sheet_) new_library_sheet_->deleteLater();
    new_library_sheet_ = nullptr;
  });
  // open() returns at once, so the service and the list keep updating behind the sheet.
  new_library_sheet_->open();
}

void CompanionSidebar::dismissNewLibrary() {
  // Rejecting emits finished, whose handler disposes of the sheet.
  if (new_library_sheet_) new_library_sheet_->reject();
}

void CompanionSidebar::submitNewLibrary() {
  // "  Trip  " becomes "Trip"; a name of nothing but spaces becomes empty and leaves the sheet
  // open.
  const std::string name(base::TrimSpace(new_name_));
  if (name.empty()) return;
  // Checked again because the service may have stopped since the sheet was opened.
  if (!model_.isRunning()) return;
  dismissNewLibrary();
  new_name_.clear();
  bindings_.setShowsGettingStarted(false);
  // The member was cleared above, so the task gets the trimmed copy. The context object is the app
  // model and the callback is empty: results arrive through the library model and
  // creationFinished.
  QCoro::connect(CreateLibrary(this, &model_, libraries_, name), &model_, [] {});
}

void CompanionSidebar::selectLibrary(const std::string& id) {
  // Clearing the flag brings the library back into view even when its id is already the selected
  // one and setting it changes nothing.
  bindings_.setShowsGettingStarted(false);
  if (libraries_) libraries_->setSelectedID(id);
}

void CompanionSidebar::openServiceSettings() {
  // Allows one settings sheet at a time, and none once the event log is gone.
  if (service_settings_ || !event_log_) return;
  service_settings_ = new ServiceSettingsView(model_, *event_log_, environment_, this);
  connect(service_settings_, &QDialog::finished, this, [this] {
    // Deferred because the sheet is still emitting the signal being handled.
    if (service_settings_) service_settings_->deleteLater();
    service_settings_ = nullptr;
  });
  service_settings_->open();
}

}  // namespace korvalin::companion::shell
