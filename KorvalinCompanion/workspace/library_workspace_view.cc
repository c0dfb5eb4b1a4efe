/*
 * Shows the welcome page or the workspace of the selected library, whose tabs lead to the phone,
 * folders and backup sections. Signals from the models and the shell bindings meet in Refresh,
 * which picks the page, hands the selected library to the cards and derives the header, the tabs
 * and the unbind question again. Because it runs often, costly or stateful steps compare with a
 * remembered value first: the shown library id, the chip signature and the pair code key. Renaming
 * and unbinding are coroutines that send the change and check after the wait that their object
 * still exists.
 */
#include "KorvalinCompanion/workspace/library_workspace_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include "KorvalinCompanion/core/admin_request.h"
#include "KorvalinCompanion/core/lan_interface_address.h"
#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/widgets/connected_client_chip_view.h"
#include "KorvalinCompanion/widgets/palette.h"
#include "KorvalinCompanion/workspace/backup_editor.h"
#include "KorvalinCompanion/workspace/folders_editor.h"
#include "KorvalinCompanion/workspace/system_photos_editor.h"
#include "KorvalinCompanion/workspace/welcome_page.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "KorvalinCompanion/workspace/workspace_style.h"
#include "internal/base/strings.h"

namespace korvalin::companion::workspace {
namespace {

using widgets::FontRole;

// The area takes ownership of `content`, so callers may create it without a parent. The content
// follows the viewport's width and there is no horizontal bar, so it has to cope with narrow
// windows. The vertical bar is kept on, which stops the width from jumping when a section grows
// past the window.
QScrollArea* Scrolling(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(content);
  area->viewport()->setAutoFillBackground(false);
  // Has to come after setWidget, which turns this property on. Left on, the content would paint
  // over the atmosphere background behind the pages.
  content->setAutoFillBackground(false);
  return area;
}

// Scales the point size, so a 10 point font at 1.6 becomes 16. pointSizeF gives -1 for a font
// sized in pixels, so the palette font has to be sized in points.
QFont TitleFont(double scale) {
  QFont font = widgets::PaletteFont(FontRole::kBodySemibold);
  font.setPointSizeF(font.pointSizeF() * scale);
  return font;
}

}  // namespace

// Keeps references to the models, the bindings and the preferences, so these must outlive the
// view. The clock and the address lookup are held as functions and called when a value is needed.
// The connections come after the children are built, and Refresh runs last because it uses nearly
// all of them.
LibraryWorkspaceView::LibraryWorkspaceView(model::CompanionAppModel& model,
                                           model::LibraryAdminModel& libraries,
                                           ShellBindings& bindings,
                                           model::LocalUserPreferences& user_prefs, QWidget* parent)
    : QWidget(parent),
      model_(model),
      libraries_(libraries),
      bindings_(bindings),
      user_prefs_(user_prefs),
      clock_([] { return std::chrono::system_clock::now(); }),
      lan_([] { return core::AdvertisedLanAddress(); }) {
  setAccessibleName(QStringLiteral("LibraryWorkspaceView"));
  palette_ = widgets::PaletteOf(*this);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  auto* atmosphere = new widgets::WarmAtmosphereBackground(palette_, 1.05, this);
  root->addWidget(atmosphere);
  auto* outer = new QVBoxLayout(atmosphere);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  pages_ = new QStackedWidget(atmosphere);
  outer->addWidget(pages_);

  welcome_ = new WelcomePage(model_, libraries_, bindings_, user_prefs_, palette_,
                             [this](LibrarySection section) { openSection(section); });
  // The first page added gets index 0 and the workspace below index 1; Refresh switches by these
  // numbers.
  pages_->addWidget(Scrolling(welcome_, pages_));

  workspace_ = new QWidget(pages_);
  auto* workspace_layout = new QVBoxLayout(workspace_);
  workspace_layout->setContentsMargins(0, 0, 0, 0);
  workspace_layout->setSpacing(0);
  // Both builders create their widgets under workspace_, so it has to exist by now.
  workspace_layout->addWidget(BuildHeader());
  workspace_layout->addWidget(BuildTabs());

  auto* body = new QWidget;
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(18, 18, 18, 18);
  body_layout->setSpacing(16);
  // The pages go in as phone, folders, backup. Refresh uses the numeric value of the section as
  // the index here, so this order has to match the values of LibrarySection.
  sections_ = new QStackedWidget(body);

  auto* phone_page = new QWidget(sections_);
  auto* phone_layout = new QVBoxLayout(phone_page);
  phone_layout->setContentsMargins(0, 0, 0, 0);
  phone_layout->setSpacing(16);
  auto* pairing_card = new widgets::CompanionCard(palette_, QStringLiteral("接入手机"), phone_page);
  // The card gets a function that calls lan_ on each use instead of a copy of it, so it follows
  // whatever lan_ holds at the time. Unbinding is only requested from the card; the question and
  // the request itself belong to this view.
  pairing_ = new PairingCardContent(
      model_, libraries_, palette_, [this] { return lan_(); },
      [this](std::string id) { requestUnbind(std::move(id)); }, pairing_card);
  pairing_card->ContentLayout()->addWidget(pairing_);
  phone_layout->addWidget(pairing_card);
  auto* connection_card =
      new widgets::CompanionCard(palette_, QStringLiteral("手机连接"), phone_page);
  connection_ = new PhoneConnectionContent(libraries_, palette_, connection_card);
  connection_card->ContentLayout()->addWidget(connection_);
  phone_layout->addWidget(connection_card);
  phone_layout->addStretch(1);
  sections_->addWidget(phone_page);

  auto* folders_page = new QWidget(sections_);
  auto* folders_layout = new QVBoxLayout(folders_page);
  folders_layout->setContentsMargins(0, 0, 0, 0);
  folders_layout->setSpacing(16);
  folders_ = new FoldersEditor(model_, libraries_, palette_, folders_page);
  photos_ = new SystemPhotosEditor(model_, libraries_, palette_, std::nullopt, folders_page);
  folders_layout->addWidget(folders_);
  folders_layout->addWidget(photos_);
  folders_layout->addStretch(1);
  sections_->addWidget(folders_page);

  backup_ = new BackupEditor(model_, libraries_, palette_, sections_);
  sections_->addWidget(backup_);
  body_layout->addWidget(sections_);

  // Sits below the stacked sections rather than inside one, so a message stays in view when the
  // tab changes.
  message_ = MakeLabel(QString(), FontRole::kCallout, palette_.Warning(), body);
  body_layout->addWidget(message_);
  QLabel* note = MakeLabel(Q(kPrivacyNote), FontRole::kCallout, palette_.TextSecondary(), body);
  note->setMaximumWidth(680);
  body_layout->addSpacing(8);
  body_layout->addWidget(note);
  body_layout->addStretch(1);
  workspace_layout->addWidget(Scrolling(body, workspace_), 1);
  pages_->addWidget(workspace_);

  connect(&model_, &model::CompanionAppModel::isRunningChanged, this,
          &LibraryWorkspaceView::Refresh);
  connect(&model_, &model::CompanionAppModel::configChanged, this, &LibraryWorkspaceView::Refresh);
  connect(&libraries_, &model::LibraryAdminModel::librariesChanged, this,
          &LibraryWorkspaceView::Refresh);
  connect(&libraries_, &model::LibraryAdminModel::selectedIDChanged, this,
          &LibraryWorkspaceView::Refresh);
  connect(&libraries_, &model::LibraryAdminModel::overviewChanged, this,
          &LibraryWorkspaceView::Refresh);
  // A change of pair codes does not need the full refresh; it only has to look at whether a code
  // should be requested.
  connect(&libraries_, &model::LibraryAdminModel::qrByIDChanged, this,
          &LibraryWorkspaceView::RunPairCodeTask);
  connect(&libraries_, &model::LibraryAdminModel::messageChanged, this,
          &LibraryWorkspaceView::Refresh);
  connect(&bindings_, &ShellBindings::sectionChanged, this, &LibraryWorkspaceView::Refresh);
  connect(&bindings_, &ShellBindings::showsGettingStartedChanged, this,
          &LibraryWorkspaceView::Refresh);
  Refresh();
}

// The title button and the rename row share one place in the header, and RefreshHeader shows one
// of them at a time. The chip, the stopped line and the name error are created here too but get
// their state there.
QWidget* LibraryWorkspaceView::BuildHeader() {
  auto* header = new QWidget(workspace_);
  auto* layout = new QVBoxLayout(header);
  layout->setContentsMargins(18, 18, 18, 8);
  layout->setSpacing(4);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);

  title_ = new QPushButton(header);
  StylePlain(title_, palette_, palette_.TextPrimary(), FontRole::kBodySemibold);
  title_->setFont(TitleFont(1.6));
  connect(title_, &QPushButton::clicked, this, &LibraryWorkspaceView::beginRename);
  row->addWidget(title_);

  rename_row_ = new QWidget(header);
  auto* rename_layout = new QHBoxLayout(rename_row_);
  rename_layout->setContentsMargins(0, 0, 0, 0);
  name_field_ = new QLineEdit(rename_row_);
  name_field_->setPlaceholderText(QStringLiteral("图库名称"));
  name_field_->setAccessibleName(QStringLiteral("图库名称"));
  name_field_->setFont(TitleFont(1.3));
  name_field_->setMaximumWidth(280);
  // Any change, typed or set by assistive technology.
  connect(name_field_, &QLineEdit::textChanged, this,
          [this](const QString& text) { name_draft_ = text.toStdString(); });
  // Return and the button below take the same path, and commitRename reads the draft, not the
  // field.
  connect(name_field_, &QLineEdit::returnPressed, this, [this] { commitRename(); });
  rename_layout->addWidget(name_field_);
  auto* done = new QPushButton(QStringLiteral("完成"), rename_row_);
  StyleBordered(done, palette_);
  connect(done, &QPushButton::clicked, this, [this] { commitRename(); });
  rename_layout->addWidget(done);
  row->addWidget(rename_row_);
  row->addStretch(1);
  row->addSpacing(16);

  // The chip hides itself while it has nothing to show; its holder shows it
  // only while the service runs with a library selected.
  chip_holder_ = new QWidget(header);
  auto* chip_layout = new QHBoxLayout(chip_holder_);
  chip_layout->setContentsMargins(0, 0, 0, 0);
  chip_ = new widgets::ConnectedClientChipView(palette_, chip_holder_);
  chip_layout->addWidget(chip_);
  row->addWidget(chip_holder_);
  layout->addLayout(row);

  stopped_ =
      MakeLabel(QStringLiteral("服务未启动"), FontRole::kCallout, palette_.TextSecondary(), header);
  layout->addWidget(stopped_);
  name_error_label_ = MakeLabel(QString(), FontRole::kCallout, palette_.Warning(), header);
  layout->addWidget(name_error_label_);
  return header;
}

// A tab's index is its position in kAllSections, and the handlers map it back through that array.
// RefreshTabs goes the other way with the section's numeric value, so the two orders must agree.
QWidget* LibraryWorkspaceView::BuildTabs() {
  auto* bar = new widgets::GlassChromeBar(palette_, workspace_);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(8, 5, 8, 0);
  layout->setSpacing(0);
  // A tab bar, so assistive technology reads page tabs and which is selected.
  tabs_ = new QTabBar(bar);
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  // The bar is reached with the Tab key, and a mouse click does not take focus away from another
  // widget.
  tabs_->setFocusPolicy(Qt::TabFocus);
  // Adding the first tab makes it current and sends currentChanged. The handlers are connected
  // further down, so building the bar does not overwrite the section held in the bindings.
  for (LibrarySection section : kAllSections) tabs_->addTab(Q(SectionTitle(section)));
  const double fill = palette_.scheme == core::ColorScheme::kDark ? 0.7 : 0.92;
  QFont font = widgets::PaletteFont(FontRole::kBodyMedium);
  tabs_->setFont(font);
  tabs_->setStyleSheet(
      QStringLiteral("QTabBar { background: transparent; }"
                     "QTabBar::tab { color: %1; background: transparent; border: 1px solid "
                     "transparent; padding: 7px 12px; margin-right: 2px; }"
                     "QTabBar::tab:selected { color: %2; font-weight: 600; background: %3; "
                     "border: 1px solid %4; border-bottom: 1px solid %3; "
                     "border-top-left-radius: 9px; border-top-right-radius: 9px; }")
          .arg(Css(palette_.TextSecondary()), Css(palette_.TextPrimary()),
               Css(palette_.CardFill(), fill), Css(palette_.Hairline())));
  // The index is -1 when the click lands beside the tabs, hence the range check. A click on
  // another tab reaches setSection through both handlers with the same section.
  connect(tabs_, &QTabBar::tabBarClicked, this, [this](int index) {
    if (index >= 0 && index < static_cast<int>(std::size(kAllSections))) {
      bindings_.setSection(kAllSections[index]);
    }
  });
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    // Keyboard moves between tabs choose the section too.
    if (index >= 0 && index < static_cast<int>(std::size(kAllSections))) {
      bindings_.setSection(kAllSections[index]);
    }
  });
  layout->addWidget(tabs_, 0, Qt::AlignBottom);
  layout->addStretch(1);
  auto* holder = new QWidget(workspace_);
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  stack->addWidget(bar);
  auto* divider = new QFrame(holder);
  divider->setFixedHeight(1);
  divider->setStyleSheet(
      QStringLiteral("background: %1; border: none;").arg(Css(palette_.Hairline())));
  stack->addWidget(divider);
  return holder;
}

// Each setter can send its own signal, so Refresh may run in between with the old section; the
// second call then puts it right.
void LibraryWorkspaceView::openSection(LibrarySection section) {
  bindings_.setShowsGettingStarted(false);
  bindings_.setSection(section);
}

// Showing the view again costs nothing, as RunPairCodeTask returns at once for a key it has
// already handled.
void LibraryWorkspaceView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  RunPairCodeTask();
}

// Brings the whole view in line with the models and bindings. Without a selected library the
// welcome page shows whatever the bindings say. The order matters at the start: the selection is
// handled before the chip, so that a new library does not inherit the chip state of the last one.
void LibraryWorkspaceView::Refresh() {
  const std::optional<core::AdminLibrary> selected = libraries_.selectedLibrary();
  const bool welcome = bindings_.showsGettingStarted() || !selected;
  pages_->setCurrentIndex(welcome ? 0 : 1);

  OnSelectionMaybeChanged();
  if (!welcome && !workspace_showing_) {
    // The header comes into view.
    workspace_showing_ = true;
    refreshLibraryChip();
  }
  // Remembered in both directions, so that coming back from the welcome page counts as the header
  // appearing again.
  workspace_showing_ = !welcome;
  if (!welcome) {
    const std::string signature = LibraryChipSignature(selected, libraries_.overview());
    // The chip's hysteresis keeps state between updates, so it should not be fed by refreshes that
    // have nothing to do with clients. After a switch of library in the open workspace the
    // signature has already been stored, and this does not update a second time.
    if (signature != chip_signature_) {
      chip_signature_ = signature;
      refreshLibraryChip();
    }
  }

  pairing_->setLibrary(selected);
  connection_->setLibrary(selected);
  // These editors take a library, not an optional. With none selected they keep the last one,
  // hidden behind the welcome page.
  if (selected) {
    folders_->setLibrary(*selected);
    photos_->setLibrary(*selected);
    backup_->setLibrary(*selected);
  }
  const int index = static_cast<int>(bindings_.section());
  if (sections_->currentIndex() != index) sections_->setCurrentIndex(index);
  message_->setVisible(libraries_.message().has_value());
  SetText(message_, Q(libraries_.message().value_or("")));
  RefreshHeader();
  RefreshTabs();
  RunPairCodeTask();
  SyncUnbindDialog();
}

// Resets what belongs to one library when the selection moves to another. The first call only
// records the id: seen_selection_ is needed because an empty id also stands for "no library
// selected". Starting with none and then selecting one is therefore a change, while the same id
// twice is not.
void LibraryWorkspaceView::OnSelectionMaybeChanged() {
  const std::optional<core::AdminLibrary> selected = libraries_.selectedLibrary();
  std::optional<std::string> id;
  if (selected) id = selected->id;
  if (seen_selection_ && id == shown_library_id_) return;
  const bool change = seen_selection_;
  seen_selection_ = true;
  shown_library_id_ = id;
  if (!change) return;
  // Ends a rename in progress, so a draft typed for the old library cannot be saved under the new
  // one.
  editing_name_ = false;
  name_error_.reset();
  // Starts the hysteresis afresh; otherwise it could hold on to the old library's state for a
  // while.
  chip_hysteresis_.displayed = core::ConnectedClientChipState::None();
  chip_hysteresis_.stale_hits = 0;
  chip_signature_ = LibraryChipSignature(selected, libraries_.overview());
  refreshLibraryChip();
}

// Derives the header from the members and the selection. Renaming also needs a selected library,
// so the field gives way to the title when the selection goes. The accessible name leaves out the
// pencil sign shown in the title.
void LibraryWorkspaceView::RefreshHeader() {
  const std::optional<core::AdminLibrary> selected = libraries_.selectedLibrary();
  const bool renaming = editing_name_ && selected;
  title_->setVisible(!renaming);
  title_->setText(selected ? Q(selected->name) + QStringLiteral("  ✎") : QStringLiteral("图库"));
  title_->setAccessibleName(selected ? Q(selected->name) : QStringLiteral("图库"));
  title_->setEnabled(selected.has_value());
  title_->setToolTip(selected ? QStringLiteral("修改图库名称") : QString());
  title_->setAccessibleDescription(title_->toolTip());
  rename_row_->setVisible(renaming);
  // setText moves the cursor to the end, so it is skipped while the field already holds the draft.
  // Without the comparison, a refresh during typing in the middle of a name would make the cursor
  // jump.
  if (name_field_->text() != Q(name_draft_)) name_field_->setText(Q(name_draft_));
  chip_holder_->setVisible(model_.isRunning() && selected.has_value());
  chip_->SetState(chip_displayed_);
  stopped_->setVisible(!model_.isRunning());
  name_error_label_->setVisible(name_error_.has_value());
  SetText(name_error_label_, Q(name_error_.value_or("")));
}

// Moves the tab to the section held in the bindings. Signals are blocked because currentChanged
// would write the section back to where it just came from.
void LibraryWorkspaceView::RefreshTabs() {
  const int index = static_cast<int>(bindings_.section());
  if (tabs_->currentIndex() != index) {
    const QSignalBlocker quiet(tabs_);
    tabs_->setCurrentIndex(index);
  }
}

// The draft is set before RefreshHeader, which copies it into the field. Selecting the text has to
// follow, since setText clears a selection.
void LibraryWorkspaceView::beginRename() {
  const std::optional<core::AdminLibrary> selected = libraries_.selectedLibrary();
  if (!selected) return;
  name_draft_ = selected->name;
  name_error_.reset();
  editing_name_ = true;
  RefreshHeader();
  name_field_->setFocus();
  name_field_->selectAll();
}

// Sets the draft from code. RefreshHeader puts it into the field, whose textChanged handler then
// stores the same text again and the chain ends.
void LibraryWorkspaceView::setNameDraft(std::string draft) {
  name_draft_ = std::move(draft);
  RefreshHeader();
}

// Saves the trimmed draft as the new name. An empty draft, or one that trims to the present name,
// closes the field without a request: "  Home " for a library named "Home" sends nothing.
QCoro::Task<void> LibraryWorkspaceView::commitRename() {
  std::optional<core::AdminLibrary> library = libraries_.selectedLibrary();
  if (!library) co_return;
  const std::string trimmed(base::TrimSpace(name_draft_));
  if (trimmed.empty() || trimmed == library->name) {
    editing_name_ = false;
    RefreshHeader();
    co_return;
  }
  // Changes a local copy; the model's own record is left to save.
  library->name = trimmed;
  const core::ConfigModel config = model_.config();
  QPointer<LibraryWorkspaceView> self(this);
  // The result is an error code, or nothing on success. The message line is left alone because the
  // error appears under the title instead. On failure the field stays open with the draft, so the
  // owner can try again.
  const std::optional<std::string> code = co_await libraries_.save(
      *library, config.port, config.tls_enabled, config.data_dir, /*updates_message=*/false);
  if (self.isNull()) co_return;
  if (code) {
    name_error_ = core::AdminErrorMessage(*code);
  } else {
    name_error_.reset();
    editing_name_ = false;
  }
  RefreshHeader();
}

// Works out the chip state and passes it to both the connection card and the header chip. With no
// library the state is None at once, past the hysteresis. An overview that is missing or has no
// client list counts as no clients, but still goes through the hysteresis.
void LibraryWorkspaceView::refreshLibraryChip() {
  const std::optional<core::AdminLibrary> selected = libraries_.selectedLibrary();
  if (!selected) {
    chip_displayed_ = core::ConnectedClientChipState::None();
  } else {
    std::vector<core::AdminClient> clients;
    if (libraries_.overview() && libraries_.overview()->clients) {
      clients = *libraries_.overview()->clients;
    }
    chip_displayed_ =
        chip_hysteresis_.Update(core::LibraryChipState(clients, selected->id, clock_()));
  }
  connection_->setDisplayed(chip_displayed_);
  if (chip_ != nullptr) chip_->SetState(chip_displayed_);
}

// Asks for a pair code at most once per key, which is built from the running state and the
// selected library. The key is stored before the checks, so a stopped service or a code already
// present is noted too and not looked at again until the key changes. Without a LAN address an
// empty string is passed on.
void LibraryWorkspaceView::RunPairCodeTask() {
  const std::optional<core::AdminLibrary> selected = libraries_.selectedLibrary();
  const std::string key = PairCodeTaskKey(model_.isRunning(), selected);
  if (pair_code_key_ == key) return;
  pair_code_key_ = key;
  if (!model_.isRunning() || !selected) return;
  if (libraries_.qrByID().contains(selected->id)) return;
  const core::ConfigModel config = model_.config();
  libraries_.requestPairCode(selected->id, lan_().value_or(""), config.port, config.tls_enabled,
                             /*rotate=*/false, config.data_dir);
}

// The id is kept until the question is answered, and Refresh opens the box from it as well.
void LibraryWorkspaceView::requestUnbind(std::string library_id) {
  pending_unbind_ = std::move(library_id);
  SyncUnbindDialog();
}

void LibraryWorkspaceView::cancelUnbind() { pending_unbind_.reset(); }

// The id is copied and cleared before the wait. If it stayed set, a Refresh during the request
// would ask the same question again. A second confirm finds nothing pending and ends.
QCoro::Task<void> LibraryWorkspaceView::confirmUnbind() {
  if (!pending_unbind_) co_return;
  const std::string id = *pending_unbind_;
  pending_unbind_.reset();
  co_await Unbind(id);
}

// Sends the request and then updates the model. After the wait it uses only the model and values
// held by the coroutine, so the QPointer watches the model and the flow finishes even when the
// view has closed. Without a shell secret no request is sent.
QCoro::Task<void> LibraryWorkspaceView::Unbind(std::string library_id) {
  const core::ConfigModel config = model_.config();
  const std::optional<std::string> secret = core::ReadAdminShellSecret(config.data_dir);
  if (!secret) co_return;
  QPointer<model::LibraryAdminModel> libraries(&libraries_);
  model::LibraryAdminClient client{.use_tls = config.tls_enabled,
                                   .fetch = libraries_.client().fetch};
  auto done = co_await client.unbindLibrary(library_id, config.port, *secret);
  if (libraries.isNull()) co_return;
  if (!done) {
    libraries->setMessage(std::string(kUnbindFailedText));
    co_return;
  }
  // The code is dropped before the reload, so the old one is not offered while the new list is
  // still on its way.
  libraries->removeQR(library_id);
  co_await libraries->reload(config.port, config.tls_enabled, config.data_dir);
}

// Opens the box when an unbind is pending and no box is visible, so repeated refreshes do not
// stack them. The label is worked out once, at opening.
void LibraryWorkspaceView::SyncUnbindDialog() {
  if (!pending_unbind_ || (!unbind_dialog_.isNull() && unbind_dialog_->isVisible())) return;
  const std::string label =
      UnbindLabel(libraries_.libraries(), *pending_unbind_, libraries_.selectedLibrary());
  auto* dialog = new QMessageBox(QMessageBox::Warning, QStringLiteral("解除这个图库的绑定？"),
                                 Q(UnbindMessage(label)), QMessageBox::NoButton, this);
  QPushButton* unbind = dialog->addButton(QStringLiteral("解绑"), QMessageBox::DestructiveRole);
  dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Anything but the unbind button cancels, Escape included. Both branches clear the pending id
  // before control returns here, so the next refresh does not open the box again.
  connect(dialog, &QMessageBox::finished, this, [this, dialog, unbind] {
    if (dialog->clickedButton() == unbind) {
      confirmUnbind();
    } else {
      cancelUnbind();
    }
  });
  unbind_dialog_ = dialog;
  dialog->open();
}

}  // namespace korvalin::companion::workspace
