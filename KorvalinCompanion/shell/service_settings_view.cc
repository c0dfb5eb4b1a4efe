/*
 * Builds the service settings dialog and keeps it in step with the application model and the event
 * log. The constructor builds four cards with empty value labels, connects the signals and then
 * fills everything once. From then on each signal leads to an update or rebuild that reads the
 * current state in full, so handlers may run in any order and repeatedly. User actions go the
 * other way, through the settings controls into the model, and come back as signals. While the
 * dialog is shown, a refresh loop polls the service status.
 */
#include "KorvalinCompanion/shell/service_settings_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/data_directory.h"
#include "KorvalinCompanion/shell/shell_rules.h"
#include "KorvalinCompanion/shell/shell_style.h"
#include "KorvalinCompanion/widgets/companion_card.h"

namespace korvalin::companion::shell {

namespace {

using widgets::FontRole;
using widgets::PaletteFont;

// Removes and deletes every widget of `layout` (the rows of a list).
void ClearRows(QVBoxLayout* layout) {
  // takeAt() hands over the layout item but not its widget, so both have to be disposed of, each
  // in its own way.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Deletion waits for the event loop, so a row is not destroyed in the middle of its own
      // event. Hiding it now keeps the old rows from showing beside the new ones until then.
      widget->hide();
      widget->deleteLater();
    }
    // Frees only the layout's item; the widget stays alive until its deleteLater() is served.
    delete item;
  }
}

// A card: the card look with a vertical stack inset 16.
QWidget* NewCard(const core::CompanionPalette& palette, QWidget* parent, int spacing,
                 QVBoxLayout** content) {
  // The layout is installed on the card and belongs to it. The caller gets it through `content`
  // just to add rows and must not delete it.
  auto* card = new widgets::CardChromeFrame(palette, parent);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(spacing);
  *content = layout;
  return card;
}

// A titled box of the service card: the title over the content on the
// ground colour, outlined.
QWidget* NewFieldBox(const core::CompanionPalette& palette, const QString& title, QWidget* parent,
                     QHBoxLayout** content) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);
  column->addWidget(NewLabel(title, PaletteFont(FontRole::kCaptionMedium),
                             RoleColor(palette, core::kTextSecondary), box));
  auto* field = new QFrame(box);
  // The style rule below selects by this name. A bare QFrame rule would also reach the labels
  // inside, since QLabel is a QFrame, and give each its own border.
  field->setObjectName(QStringLiteral("fieldBox"));
  const bool dark = palette.scheme == core::ColorScheme::kDark;
  // HexArgb writes the alpha channel into the style sheet; the default form of name() would drop
  // it and make the ground colour opaque.
  field->setStyleSheet(
      QStringLiteral("QFrame#fieldBox { background-color: %1; border: 1px solid "
                     "%2; border-radius: 8px; }")
          .arg(RoleColor(palette, core::kGround, dark ? 0.55 : 0.8).name(QColor::HexArgb),
               RoleColor(palette, core::kHairline).name(QColor::HexArgb)));
  auto* inside = new QHBoxLayout(field);
  inside->setContentsMargins(11, 9, 11, 9);
  inside->setSpacing(8);
  column->addWidget(field);
  *content = inside;
  return box;
}

// A label over a value of a status line: "设备" with its value.
QWidget* NewStatusRow(const core::CompanionPalette& palette, const QString& label, QWidget* parent,
                      QLabel** value) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(NewLabel(label, PaletteFont(FontRole::kCallout),
                             RoleColor(palette, core::kTextSecondary), row));
  *value = NewLabel(QString(), PaletteFont(FontRole::kCaption, true),
                    RoleColor(palette, core::kTextPrimary), row, /*selectable=*/true);
  layout->addWidget(*value);
  // Takes up the spare width, so the value stays next to its label and is not spread across the
  // row.
  layout->addStretch(1);
  return row;
}

// A switch's row: the title over its wrapping detail, then the switch.
QWidget* NewToggleRow(const core::CompanionPalette& palette, const QString& title,
                      const QString& detail, QWidget* parent, QCheckBox** toggle) {
  auto* row = new QWidget(parent);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 11, 0, 0);
  column->setSpacing(11);
  auto* line = new QHBoxLayout;
  line->setSpacing(12);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  text->addWidget(NewLabel(title, PaletteFont(FontRole::kBodyMedium),
                           RoleColor(palette, core::kTextPrimary), row));
  QLabel* detail_label = NewLabel(detail, PaletteFont(FontRole::kCallout),
                                  RoleColor(palette, core::kTextSecondary), row);
  detail_label->setWordWrap(true);
  text->addWidget(detail_label);
  // The stretch factor gives the text all spare width. The wrapping detail can then use it, and
  // the switch stays at the right edge.
  line->addLayout(text, 1);
  line->addSpacing(8);
  *toggle = new QCheckBox(row);
  (*toggle)->setAccessibleName(title);
  (*toggle)->setAccessibleDescription(detail);
  line->addWidget(*toggle, 0, Qt::AlignVCenter);
  column->addLayout(line);
  column->addWidget(NewHairline(RoleColor(palette, core::kHairline), row));
  return row;
}

}  // namespace

// Formats an instant as local time of day in the system's short style, with seconds. "H:mm"
// becomes "H:mm:ss" and "h:mm AP" becomes "h:mm:ss AP", because the seconds go right behind the
// minutes and not at the end.
QString EventTimeText(std::chrono::system_clock::time_point date) {
  // The clock's own tick length varies by platform, so the value is brought to the milliseconds
  // that QDateTime takes.
  const qint64 ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
  const QLocale locale = QLocale::system();
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // The short style of many locales leaves the seconds out.
  if (!format.contains(QLatin1Char('s'))) {
    // For "H:mm" the minutes start at 2, so the insertion is at 4. A format without "mm" is left
    // as it is and shows no seconds.
    const qsizetype minutes = format.indexOf(QStringLiteral("mm"));
    if (minutes >= 0) format.insert(minutes + 2, QStringLiteral(":ss"));
  }
  return locale.toString(time, format);
}

// Takes its palette from the parent when there is one, so the sheet matches the window it opens
// from. The clock is read from environment_, because the parameter of that kind has been moved
// from. The cards have to be built before the first update runs, since the updates write to labels
// and layouts that the Build methods create.
ServiceSettingsView::ServiceSettingsView(model::CompanionAppModel& model,
                                         model::AppEventLog& event_log,
                                         ShellEnvironment environment, QWidget* parent)
    : QDialog(parent),
      model_(model),
      event_log_(&event_log),
      environment_(std::move(environment)),
      palette_(parent != nullptr ? widgets::PaletteOf(*parent) : widgets::PaletteOf(*this)),
      controls_(new SettingsServiceControls(model, event_log, this)),
      loop_(MakeSettingsRefreshLoop(model, environment_.clock)) {
  setWindowTitle(QStringLiteral("服务配置"));
  setAccessibleName(QStringLiteral("服务配置"));
  setMinimumSize(760, 640);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* background = new widgets::WarmAtmosphereBackground(palette_, 0.9, this);
  outer->addWidget(background);
  auto* column = new QVBoxLayout(background);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(18, 16, 18, 12);
  header->setSpacing(8);
  header->addWidget(NewLabel(QStringLiteral("服务配置"), widgets::TitleFont(),
                             RoleColor(palette_, core::kTextPrimary), background));
  header->addStretch(1);
  header->addSpacing(16);
  auto* close = new SymbolButton(Symbol::kXmark, 30, QStringLiteral("关闭"), background);
  close->setToolTip(QString());
  close->SetColor(RoleColor(palette_, core::kTextSecondary));
  connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
  header->addWidget(close);
  column->addLayout(header);
  column->addWidget(NewHairline(RoleColor(palette_, core::kHairline), background));

  // Content.
  auto* scroll = new QScrollArea(background);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the width of the viewport; the wrapping labels then reflow when the
  // dialog is resized.
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(18, 18, 18, 18);
  cards->setSpacing(16);
  cards->addWidget(BuildServiceCard());
  cards->addWidget(BuildDirectoriesCard());
  cards->addWidget(BuildNetworkCard());
  cards->addWidget(BuildEventLogCard());
  cards->addStretch(1);
  // setWidget() turns the content's autoFillBackground on, so the flag has to be switched off
  // again after this call.
  scroll->setWidget(content);
  content->setAutoFillBackground(false);  // the warm background shows through
  column->addWidget(scroll, 1);

  // Footer.
  column->addWidget(NewHairline(RoleColor(palette_, core::kHairline), background));
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(18, 12, 18, 12);
  footer->setSpacing(8);
  footer->addStretch(1);
  auto* dismiss = new QPushButton(QStringLiteral("关闭"), background);
  // Push buttons in a QDialog are auto-default, so Enter could press whichever has the focus. The
  // buttons here opt out, which leaves 完成 as the one that Enter triggers.
  dismiss->setAutoDefault(false);
  connect(dismiss, &QPushButton::clicked, this, &QDialog::reject);
  footer->addWidget(dismiss);
  auto* done = new QPushButton(QStringLiteral("完成"), background);
  done->setDefault(true);
  StyleFilledButton(*done, RoleColor(palette_, core::kAccent), PaletteFont(FontRole::kBody), 5);
  // Accept and reject both just close the sheet. The switches have passed their choices on the
  // moment they were flipped, so nothing is applied or undone here.
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  footer->addWidget(done);
  column->addLayout(footer);

  // The five signals share one signature, so a plain loop can connect them. Each may change
  // something on the service card, and that card is always redrawn as a whole.
  for (auto signal :
       {&model::CompanionAppModel::isRunningChanged, &model::CompanionAppModel::configChanged,
        &model::CompanionAppModel::healthChanged, &model::CompanionAppModel::scanStatusChanged,
        &model::CompanionAppModel::faceStatusChanged}) {
    connect(&model_, signal, this, &ServiceSettingsView::UpdateServiceCard);
  }
  connect(controls_, &SettingsServiceControls::isStartingChanged, this,
          &ServiceSettingsView::UpdateServiceCard);
  // Ends a keep-running flip. After a failure the configuration has not changed, so this puts the
  // box in line with the stored value without relying on a configuration signal.
  connect(controls_, &SettingsServiceControls::keepRunningFinished, this,
          &ServiceSettingsView::UpdateSwitches);
  // The configuration feeds three places: the service card, the authorised folders and the network
  // card, whose access address contains the port.
  connect(&model_, &model::CompanionAppModel::configChanged, this,
          &ServiceSettingsView::RebuildAuthorizedList);
  connect(&model_, &model::CompanionAppModel::configChanged, this,
          &ServiceSettingsView::UpdateNetworkCard);
  // The scan roots need both signals: the running state chooses between hint and list, and the
  // roots fill the list.
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this,
          &ServiceSettingsView::RebuildScanRoots);
  connect(&model_, &model::CompanionAppModel::scanRootsChanged, this,
          &ServiceSettingsView::RebuildScanRoots);
  connect(&event_log, &model::AppEventLog::entriesChanged, this,
          &ServiceSettingsView::RebuildEventList);
  // Signals report later changes only, so the state at opening has to be drawn by hand once.
  UpdateServiceCard();
  RebuildAuthorizedList();
  RebuildScanRoots();
  UpdateNetworkCard();
  RebuildEventList();
}

ServiceSettingsView::~ServiceSettingsView() = default;

// Spontaneous events come from the window system, for example when a minimised window is restored.
// They are ignored, so the loop starts only when the application itself shows the sheet.
void ServiceSettingsView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) loop_->Start();
}

// The counterpart of showEvent(): a sheet minimised by the window system keeps refreshing, while
// one that the application closes or hides stops its loop.
void ServiceSettingsView::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  if (!event->spontaneous()) loop_->Stop();
}

// Creates the structure and the connections of the card and leaves the changing texts empty for
// UpdateServiceCard(). The pointers kept in members are the labels, rows and buttons which that
// method changes later.
QWidget* ServiceSettingsView::BuildServiceCard() {
  QVBoxLayout* card_layout = nullptr;
  QWidget* card = NewCard(palette_, this, 12, &card_layout);
  card->setAccessibleName(QStringLiteral("服务状态"));
  card_layout->addWidget(NewLabel(QStringLiteral("服务状态"), PaletteFont(FontRole::kBodySemibold),
                                  RoleColor(palette_, core::kTextPrimary), card));

  QHBoxLayout* port_box = nullptr;
  card_layout->addWidget(NewFieldBox(palette_, QStringLiteral("服务端口"), card, &port_box));
  port_value_ = NewLabel(QString(), PaletteFont(FontRole::kBody, true),
                         RoleColor(palette_, core::kTextPrimary), card, true);
  port_value_->setAccessibleDescription(QStringLiteral("服务端口"));
  port_box->addWidget(port_value_, 1);

  QHBoxLayout* dir_box = nullptr;
  card_layout->addWidget(NewFieldBox(palette_, QStringLiteral("数据目录"), card, &dir_box));
  data_dir_value_ = NewLabel(QString(), PaletteFont(FontRole::kCaption, true),
                             RoleColor(palette_, core::kTextPrimary), card, true);
  data_dir_value_->setWordWrap(true);
  data_dir_value_->setAccessibleDescription(QStringLiteral("数据目录"));
  // Room for two lines and two spare pixels: with a line spacing of 15 the limit is 32. A longer
  // path is cut off instead of pushing the card apart.
  data_dir_value_->setMaximumHeight(2 * data_dir_value_->fontMetrics().lineSpacing() + 2);
  dir_box->addWidget(data_dir_value_, 1);
  auto* open = new QPushButton(QStringLiteral("打开"), card);
  open->setAutoDefault(false);
  open->setToolTip(QStringLiteral("在 Finder 中打开"));
  open->setAccessibleName(QStringLiteral("打开数据目录"));
  // The folder is resolved at the click, so a data directory changed while the sheet is open is
  // the one that opens.
  connect(open, &QPushButton::clicked, this, [this] {
    // Nothing happens for a folder that does not exist.
    [[maybe_unused]] bool opened =
        environment_.reveal(core::ResolveDataDirectory(model_.config().data_dir));
  });
  dir_box->addWidget(open);

  auto* service_row = new QHBoxLayout;
  state_dot_ = new StatusDot(8, card);
  service_row->addWidget(state_dot_);
  state_word_ = NewLabel(QString(), PaletteFont(FontRole::kBodyMedium),
                         RoleColor(palette_, core::kTextPrimary), card);
  service_row->addWidget(state_word_);
  service_row->addStretch(1);
  service_button_ = new QPushButton(card);
  service_button_->setAutoDefault(false);
  // Decides by the service's state at the moment of the click, not by the button's label, so the
  // two cannot disagree about what is done.
  connect(service_button_, &QPushButton::clicked, this, [this] {
    if (model_.isRunning()) {
      controls_->stopFromSettings();
    } else {
      controls_->startFromSettings();
    }
  });
  service_row->addWidget(service_button_);
  card_layout->addLayout(service_row);

  // One container for everything that makes sense only while the service runs; UpdateServiceCard()
  // shows or hides all of it with a single call.
  running_details_ = new QWidget(card);
  auto* details = new QVBoxLayout(running_details_);
  details->setContentsMargins(0, 0, 0, 0);
  details->setSpacing(12);
  details->addWidget(
      NewStatusRow(palette_, QStringLiteral("设备"), running_details_, &device_value_));
  // The whole row is kept, not just its value, because it disappears when the service reports no
  // version.
  version_row_ = NewStatusRow(palette_, QStringLiteral("版本"), running_details_, &version_value_);
  details->addWidget(version_row_);
  details->addWidget(
      NewStatusRow(palette_, QStringLiteral("手机接口"), running_details_, &phone_port_value_));
  tls_line_ = NewLabel(QString(), PaletteFont(FontRole::kCallout),
                       RoleColor(palette_, core::kTextPrimary), running_details_);
  details->addWidget(tls_line_);
  QLabel* admin_value = nullptr;
  details->addWidget(
      NewStatusRow(palette_, QStringLiteral("管理页"), running_details_, &admin_value));
  admin_value->setText(QStringLiteral("/admin"));
  card_layout->addWidget(running_details_);

  card_layout->addWidget(NewToggleRow(
      palette_, QStringLiteral("退出后继续运行"),
      QStringLiteral("用系统 LaunchAgent 常驻；关掉本窗口或退出菜单栏后，手机仍可连上。"), card,
      &keep_running_));
  // `toggled`, not `clicked`: assistive technology toggles without a click.
  // The switches only ever show the configuration, so the sheet's own
  // updates are told apart by the stored value.
  connect(keep_running_, &QCheckBox::toggled, this, [this](bool checked) {
    // Tells the sheet's own updates from a flip by the user. Stored false and box ticked: true
    // differs from false, so the choice is passed on. When UpdateSwitches() then sets the box,
    // toggled fires with the stored value, the two are equal, and the handler ends here.
    if (checked == model_.config().keep_running_after_quit) return;
    controls_->setKeepRunning(checked);
    // The task may still be waiting for the model, so the box goes back to the stored value for
    // now. It moves for good once the configuration has changed and a signal brings the sheet here
    // again.
    UpdateSwitches();
  });
  card_layout->addWidget(NewToggleRow(palette_, QStringLiteral("启用 TLS"),
                                      QStringLiteral("手机与守护进程间加密连接"), card, &tls_));
  connect(tls_, &QCheckBox::toggled, this, [this](bool checked) {
    // The same test as for the other switch. setTLSEnabled() finishes within the call, so the
    // UpdateSwitches() that follows already shows the outcome; a choice refused because the
    // service runs puts the box back.
    if (checked == model_.config().tls_enabled) return;
    controls_->setTLSEnabled(checked);
    UpdateSwitches();
  });

  scan_line_ = NewLabel(QString(), PaletteFont(FontRole::kCallout),
                        RoleColor(palette_, core::kTextSecondary), card);
  card_layout->addWidget(scan_line_);
  face_line_ = NewLabel(QString(), PaletteFont(FontRole::kCallout),
                        RoleColor(palette_, core::kTextSecondary), card);
  card_layout->addWidget(face_line_);
  return card;
}

// Redraws the card from the model and the controls without remembering what changed, so it may be
// called for any signal and any number of times. Parts that do not apply are hidden, not removed.
void ServiceSettingsView::UpdateServiceCard() {
  const core::ConfigModel& config = model_.config();
  const bool running = model_.isRunning();
  port_value_->setText(QString::number(config.port));
  data_dir_value_->setText(QString::fromStdString(
      core::AbbreviatingHomeDirectory(core::ResolveDataDirectory(config.data_dir))));
  const ServiceStatus status = SettingsStatus(controls_->isStarting(), running);
  state_dot_->SetColor(RoleColor(palette_, ToneColor(status.tone)));
  state_word_->setText(Q(status.text));
  // Running is tested before starting: as soon as the daemon is up the button offers the stop,
  // even if the start task is still refreshing the status.
  if (running) {
    service_button_->setText(QStringLiteral("停止服务"));
    service_button_->setToolTip(
        QStringLiteral("停止本机照片服务（不用绿色，以免与运行中状态混淆）"));
    service_button_->setEnabled(true);
    StyleFilledButton(*service_button_, RoleColor(palette_, core::kWarning),
                      PaletteFont(FontRole::kBody), 4);
  } else {
    service_button_->setText(QStringLiteral("启动服务"));
    service_button_->setToolTip(QString());
    // Disabled while a start is under way, so the button cannot launch a second start task beside
    // the first.
    service_button_->setEnabled(!controls_->isStarting());
    // Takes off the filled warning look that the running branch put on; without this, a stopped
    // service would keep the colour of the stop button.
    service_button_->setStyleSheet(QString());
  }
  running_details_->setVisible(running);
  device_value_->setText(Q(StatusValue(DeviceText(model_.health(), config))));
  // No version means the row goes away altogether; the label is emptied too, so no old number is
  // left in it.
  const std::optional<std::string> version = VersionText(model_.health());
  version_row_->setVisible(version.has_value());
  version_value_->setText(version ? QString::fromStdString(*version) : QString());
  phone_port_value_->setText(QStringLiteral(":") + QString::number(config.port));
  tls_line_->setText(config.tls_enabled ? QStringLiteral("手机接口是 HTTPS")
                                        : QStringLiteral("手机接口是明文 HTTP"));
  // The configuration sets the boxes and the running state enables the TLS one. Both lead to this
  // method, so the switches are brought along here.
  UpdateSwitches();
  const std::optional<core::ScanStatus>& scan = model_.scanStatus();
  // Needs both conditions: a status the model still holds after a stop must not look like current
  // activity.
  scan_line_->setVisible(running && scan.has_value());
  if (scan) scan_line_->setText(Q(ScanLine(*scan)));
  const std::optional<core::FaceStatus>& face = model_.faceStatus();
  face_line_->setVisible(running && face.has_value());
  if (face) {
    face_line_->setText(Q(core::FaceStatusLine(*face)));
    // Set on each update, in both directions, so the line loses its warning colour again when the
    // face status becomes available.
    SetTextColor(*face_line_,
                 RoleColor(palette_, face->available ? core::kTextSecondary : core::kWarning));
  }
}

// Makes the boxes show the configuration. setChecked() emits toggled when the value changes, but
// the handlers compare with the same configuration and return, so this does not loop or store
// anything.
void ServiceSettingsView::UpdateSwitches() {
  const core::ConfigModel& config = model_.config();
  keep_running_->setChecked(config.keep_running_after_quit);
  tls_->setChecked(config.tls_enabled);
  // Matches the rule in setTLSEnabled(), which ignores a choice while the service runs; the
  // disabled box shows that beforehand.
  tls_->setEnabled(!model_.isRunning());
}

// Two headings with an empty container under each. The containers have layouts of their own, so
// either list can be cleared and rebuilt without touching the headings or the other list.
QWidget* ServiceSettingsView::BuildDirectoriesCard() {
  QVBoxLayout* layout = nullptr;
  QWidget* card = NewCard(palette_, this, 10, &layout);
  card->setAccessibleName(QStringLiteral("服务授权给手机的目录"));
  layout->addWidget(NewLabel(QStringLiteral("服务授权给手机的目录"),
                             PaletteFont(FontRole::kBodySemibold),
                             RoleColor(palette_, core::kTextPrimary), card));
  authorized_list_ = new QWidget(card);
  authorized_layout_ = new QVBoxLayout(authorized_list_);
  authorized_layout_->setContentsMargins(0, 0, 0, 0);
  authorized_layout_->setSpacing(10);
  layout->addWidget(authorized_list_);
  layout->addWidget(NewLabel(QStringLiteral("扫描库"), PaletteFont(FontRole::kBodySemibold),
                             RoleColor(palette_, core::kTextPrimary), card));
  scan_root_list_ = new QWidget(card);
  scan_root_layout_ = new QVBoxLayout(scan_root_list_);
  scan_root_layout_->setContentsMargins(0, 0, 0, 0);
  scan_root_layout_->setSpacing(10);
  layout->addWidget(scan_root_list_);
  return card;
}

// Replaces all rows with the configuration's folders in their order, or with one hint when there
// are none. It reads the configuration only, so the list is the same whether or not the service
// runs.
void ServiceSettingsView::RebuildAuthorizedList() {
  ClearRows(authorized_layout_);
  const std::vector<std::string>& roots = model_.config().authorized_roots;
  if (roots.empty()) {
    QLabel* none =
        NewLabel(QStringLiteral("还没有授权目录。在某个图库的「照片目录」里添加后会出现在这里。"),
                 PaletteFont(FontRole::kCallout), RoleColor(palette_, core::kTextSecondary),
                 authorized_list_);
    none->setWordWrap(true);
    authorized_layout_->addWidget(none);
    // Shown explicitly, because a child created under a parent that is already on screen starts
    // out hidden. The other rebuilds do the same for their rows.
    none->show();
    return;
  }
  std::vector<std::string> seen;  // one row per distinct path
  for (const std::string& path : roots) {
    // Keeps the first of equal paths: "/a", "/b", "/a" gives two rows, "/a" and then "/b". The
    // comparison is by exact text, so two spellings of one folder stay two rows.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    QLabel* row = NewLabel(QString::fromStdString(path), PaletteFont(FontRole::kCaption, true),
                           RoleColor(palette_, core::kTextSecondary), authorized_list_);
    row->setWordWrap(true);
    row->setMaximumHeight(2 * row->fontMetrics().lineSpacing() + 2);
    authorized_layout_->addWidget(row);
    row->show();
  }
}

// Has three outcomes: a hint to start the service, a hint that there are no roots, or a count line
// followed by one row per root with its title above its path.
void ServiceSettingsView::RebuildScanRoots() {
  ClearRows(scan_root_layout_);
  auto hint = [this](const QString& text) {
    QLabel* label = NewLabel(text, PaletteFont(FontRole::kCallout),
                             RoleColor(palette_, core::kTextSecondary), scan_root_list_);
    label->setWordWrap(true);
    scan_root_layout_->addWidget(label);
    label->show();
  };
  // Comes before the roots are looked at, so a stopped service shows the hint to start it,
  // whatever list the model still holds.
  if (!model_.isRunning()) {
    hint(QStringLiteral("启动服务后可查看目录库中的扫描根。"));
    return;
  }
  const std::vector<core::ScanRootItem>& roots = model_.scanRoots();
  if (roots.empty()) {
    hint(QStringLiteral("当前没有扫描根。在图库的「照片目录」里可以开始整理。"));
    return;
  }
  hint(Q(ScanRootCountLine(roots.size())));
  for (const core::ScanRootItem& root : roots) {
    auto* row = new QWidget(scan_root_list_);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(2);
    column->addWidget(NewLabel(Q(ScanRootTitle(root)), PaletteFont(FontRole::kBodyMedium),
                               RoleColor(palette_, core::kTextPrimary), row));
    QLabel* path =
        NewLabel(QString::fromStdString(root.path), PaletteFont(FontRole::kCaption, true),
                 RoleColor(palette_, core::kTextSecondary), row);
    path->setWordWrap(true);
    column->addWidget(path);
    scan_root_layout_->addWidget(row);
    row->show();
  }
}

// Builds the value fields, the interface picker and the copy buttons inside one container, with
// the warning beside it. UpdateNetworkCard() shows either the container or the warning, depending
// on whether an address was found.
QWidget* ServiceSettingsView::BuildNetworkCard() {
  QVBoxLayout* layout = nullptr;
  QWidget* card = NewCard(palette_, this, 12, &layout);
  card->setAccessibleName(QStringLiteral("网络信息"));
  layout->addWidget(NewLabel(QStringLiteral("网络信息"), PaletteFont(FontRole::kBodySemibold),
                             RoleColor(palette_, core::kTextPrimary), card));
  network_fields_ = new QWidget(card);
  auto* fields = new QVBoxLayout(network_fields_);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(12);
  // Adds a title with an empty, selectable value below it and returns the value label, which is
  // what the updates write to. The title doubles as the value's accessible description.
  auto field = [&](const QString& title) {
    auto* box = new QVBoxLayout;
    box->setSpacing(4);
    box->addWidget(NewLabel(title, PaletteFont(FontRole::kCallout),
                            RoleColor(palette_, core::kTextSecondary), network_fields_));
    QLabel* value = NewLabel(QString(), PaletteFont(FontRole::kCaption, true),
                             RoleColor(palette_, core::kTextPrimary), network_fields_, true);
    value->setAccessibleDescription(title);
    box->addWidget(value);
    fields->addLayout(box);
    return value;
  };
  interface_value_ = field(QStringLiteral("网卡"));
  ipv4_value_ = field(QStringLiteral("局域网 IPv4"));
  access_value_ = field(QStringLiteral("访问地址"));
  picker_ = new QComboBox(network_fields_);
  // The title is not shown. Qt on Linux names a combo box by its current
  // text, so the title is its description there.
  picker_->setAccessibleName(QStringLiteral("选用网卡"));
  picker_->setAccessibleDescription(QStringLiteral("选用网卡"));
  // `activated` fires for a choice by the user, not for setCurrentIndex(), so an update that moves
  // the selection does not come back here as a choice.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    // The item's data is the address ID that UpdateNetworkCard() stored with it; the visible title
    // is not parsed.
    selectInterface(picker_->itemData(index).toString().toStdString());
  });
  fields->addWidget(picker_, 0, Qt::AlignLeft);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(16);
  auto button = [&](const QString& text, void (ServiceSettingsView::*action)()) {
    auto* b = new QPushButton(text, network_fields_);
    b->setAutoDefault(false);
    StyleTextButton(*b, RoleColor(palette_, core::kAccent), PaletteFont(FontRole::kCaptionMedium));
    connect(b, &QPushButton::clicked, this, action);
    buttons->addWidget(b);
  };
  button(QStringLiteral("复制 IP"), &ServiceSettingsView::copyIP);
  button(QStringLiteral("复制访问地址"), &ServiceSettingsView::copyAccessAddress);
  button(QStringLiteral("刷新"), &ServiceSettingsView::refreshInterfaces);
  buttons->addStretch(1);
  fields->addLayout(buttons);
  layout->addWidget(network_fields_);
  network_warning_ =
      NewLabel(QStringLiteral("没有可用的局域网 IPv4（已跳过回环 / VPN / 虚拟网卡）。"),
               PaletteFont(FontRole::kBody), RoleColor(palette_, core::kWarning), card);
  network_warning_->setWordWrap(true);
  layout->addWidget(network_warning_);
  flash_ = NewLabel(QString(), PaletteFont(FontRole::kCallout),
                    RoleColor(palette_, core::kPositive), card);
  // Appears only for a while after a copy. Hidden, it takes no space in the layout.
  flash_->setVisible(false);
  layout->addWidget(flash_);
  QLabel* hint =
      NewLabel(QStringLiteral(
                   "优先 en0，并排除 lo / utun / awdl 等接口；不把 127.0.0.1 当成手机可访问地址。"),
               PaletteFont(FontRole::kCaption), RoleColor(palette_, core::kTextSecondary), card);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  return card;
}

// Asks for the interfaces anew on each call, so a network change shows up with the next update of
// any kind, including the refresh button, a copy or a configuration change.
void ServiceSettingsView::UpdateNetworkCard() {
  const std::vector<core::LanInterfaceAddress> addresses = environment_.interfaces();
  const std::optional<core::LanInterfaceAddress> shown =
      ShownInterface(addresses, selected_interface_);
  network_fields_->setVisible(shown.has_value());
  network_warning_->setVisible(!shown.has_value());
  // With nothing to show, the labels keep their old texts, but the container around them has just
  // been hidden.
  if (shown) {
    interface_value_->setText(QString::fromStdString(shown->name));
    ipv4_value_->setText(QString::fromStdString(shown->ipv4));
    access_value_->setText(Q(AccessAddress(*shown, model_.config().port)));
  }
  // Clearing and refilling moves the current index several times. With the signals blocked, nobody
  // sees these steps; only the final state counts.
  picker_->blockSignals(true);
  picker_->clear();
  for (const core::LanInterfaceAddress& address : addresses) {
    picker_->addItem(Q(InterfaceOptionTitle(address)), QString::fromStdString(address.ID()));
  }
  // The user's choice comes first, then the interface shown. If the chosen one has vanished from
  // the list, findData() returns -1 and the picker has no current entry, while the fields follow
  // ShownInterface().
  const std::string current = selected_interface_.value_or(shown ? shown->ID() : "");
  picker_->setCurrentIndex(picker_->findData(QString::fromStdString(current)));
  picker_->blockSignals(false);
  // With a single address there is nothing to choose, so the picker appears from two on.
  picker_->setVisible(addresses.size() >= 2);
  flash_->setVisible(copy_flash_.has_value());
  flash_->setText(copy_flash_.value_or(QString()));
}

// Only the ID is remembered, not the address, so each update looks the interface up again in the
// fresh list.
void ServiceSettingsView::selectInterface(const std::string& id) {
  selected_interface_ = id;
  UpdateNetworkCard();
}

// Besides reading the interfaces again, this drops the user's choice, so the pick is left to
// ShownInterface() alone.
void ServiceSettingsView::refreshInterfaces() {
  selected_interface_.reset();
  UpdateNetworkCard();
}

// Puts the value on the clipboard and announces it with the object word appended: 已复制 and "IP"
// give 已复制IP. The text lives in copy_flash_ rather than in the label alone, so an update that
// comes in between does not wipe it.
void ServiceSettingsView::Copy(const std::string& value, const QString& object_word) {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(value));
  copy_flash_ = QStringLiteral("已复制") + object_word;
  UpdateNetworkCard();
  // Every copy has its own timer; whichever ends first clears the text.
  environment_.clock->After(kCopyFlashTime, this, [this] {
    // The timer was set with the sheet as its context object; the text is cleared in the state
    // first and then redrawn through the common update.
    copy_flash_.reset();
    UpdateNetworkCard();
  });
}

// Looks the interface up again instead of reading the label, so the copy follows the network as it
// is at the click. Without a usable address the clipboard and the flash stay untouched.
void ServiceSettingsView::copyIP() {
  const auto shown = ShownInterface(environment_.interfaces(), selected_interface_);
  if (shown) Copy(shown->ipv4, QStringLiteral("IP"));
}

// Combines the current interface with the configuration's port at the click, in the same way as
// the address shown on the card.
void ServiceSettingsView::copyAccessAddress() {
  const auto shown = ShownInterface(environment_.interfaces(), selected_interface_);
  if (shown) Copy(AccessAddress(*shown, model_.config().port), QStringLiteral("地址"));
}

// Header with the two log buttons, an explanation and an empty list with no spacing, as each row
// brings its own margins. RebuildEventList() fills it.
QWidget* ServiceSettingsView::BuildEventLogCard() {
  QVBoxLayout* layout = nullptr;
  QWidget* card = NewCard(palette_, this, 12, &layout);
  card->setAccessibleName(QStringLiteral("本机事件日志"));
  auto* header = new QHBoxLayout;
  header->addWidget(NewLabel(QStringLiteral("本机事件日志"), PaletteFont(FontRole::kBodySemibold),
                             RoleColor(palette_, core::kTextPrimary), card));
  header->addStretch(1);
  auto* reveal = new QPushButton(QStringLiteral("打开排查日志"), card);
  reveal->setAutoDefault(false);
  reveal->setToolTip(QStringLiteral("打开 korvalind 标准输出/错误日志所在目录"));
  StyleTextButton(*reveal, RoleColor(palette_, core::kTextSecondary),
                  PaletteFont(FontRole::kCallout));
  connect(reveal, &QPushButton::clicked, this, [this] {
    // A missing companion folder opens nothing.
    [[maybe_unused]] bool opened = environment_.reveal(model_.collaborators().token_directory);
  });
  header->addWidget(reveal);
  auto* clear = new QPushButton(QStringLiteral("清空视图"), card);
  clear->setAutoDefault(false);
  StyleTextButton(*clear, RoleColor(palette_, core::kTextSecondary),
                  PaletteFont(FontRole::kCallout));
  connect(clear, &QPushButton::clicked, this, [this] {
    // Clears the log and not the rows; the list is drawn again when the log reports
    // entriesChanged.
    if (event_log_) event_log_->clear();
  });
  header->addWidget(clear);
  layout->addLayout(header);
  QLabel* explain = NewLabel(
      QStringLiteral("界面事件只记本应用启停与错误。整理/缩略图等问题请看「打开排查日志」里的 "
                     "korvalind 日志。"),
      PaletteFont(FontRole::kCaption), RoleColor(palette_, core::kTextSecondary), card);
  explain->setWordWrap(true);
  layout->addWidget(explain);
  event_list_ = new QWidget(card);
  event_layout_ = new QVBoxLayout(event_list_);
  event_layout_->setContentsMargins(0, 0, 0, 0);
  event_layout_->setSpacing(0);
  layout->addWidget(event_list_);
  return card;
}

// Draws the list from the log again in full. Without a log it returns before clearing, so the rows
// already there stay.
void ServiceSettingsView::RebuildEventList() {
  if (!event_log_) return;
  ClearRows(event_layout_);
  const std::vector<model::AppEventEntry>& entries = event_log_->entries();
  if (entries.empty()) {
    QLabel* none = NewLabel(QStringLiteral("暂无事件。"), PaletteFont(FontRole::kCallout),
                            RoleColor(palette_, core::kTextSecondary), event_list_);
    event_layout_->addWidget(none);
    none->show();
    return;
  }
  // ShownLogIndices() decides which entries appear and in what order; the loop takes its indices
  // as they come and does not sort or limit anything itself.
  for (size_t index : ShownLogIndices(entries.size())) {
    const model::AppEventEntry& entry = entries[index];
    auto* row = new QWidget(event_list_);
    // Ties the row widget to its log entry, since the visible text need not be unique.
    row->setProperty("entryID", entry.id.toString());
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    // Time, level and source on one line, such as "14:05:09 · info · 服务" under a 24-hour locale;
    // the message follows below in a selectable label of its own.
    const QString line = EventTimeText(entry.date) + QStringLiteral(" · ") +
                         Q(model::RawValue(entry.level)) + QStringLiteral(" · ") +
                         QString::fromStdString(entry.source);
    column->addWidget(NewLabel(line, PaletteFont(FontRole::kCaption),
                               RoleColor(palette_, core::kTextSecondary), row));
    QLabel* message =
        NewLabel(QString::fromStdString(entry.message), PaletteFont(FontRole::kCallout),
                 RoleColor(palette_, core::kTextPrimary), row, true);
    message->setWordWrap(true);
    column->addWidget(message);
    event_layout_->addWidget(row);
    row->show();
  }
}

}  // namespace korvalin::companion::shell
