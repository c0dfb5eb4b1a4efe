/*
 * Draws the two parts of the phone section: the pairing card with its code, address and binding
 * state, and the block that tells whether a phone is connected. Each widget builds its children
 * once in the constructor and then derives what they show in Refresh, which the setters and the
 * connected model signals call. Clicks only send a request or ask for an unbind; a new code shows
 * up when the library model emits qrByIDChanged. Both keep their own copy of the selected library,
 * so setLibrary has to be called again when that library changes, its binding included.
 */
#include "KorvalinCompanion/workspace/phone_section.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>

#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "KorvalinCompanion/workspace/workspace_style.h"

namespace korvalin::companion::workspace {
namespace {

using widgets::FontRole;

// The plate is the code plus the style sheet's 12px padding on both sides: 168 + 2 * 12 = 192.
// Change the three together.
constexpr int kQRSide = 168;
constexpr int kPlateSide = 192;
// The width the info column should have before it may stand beside the code. The column's own
// minimum is only half of this, so the stacked card can still get narrower.
constexpr int kInfoMinWidth = 240;

// A titled, selectable value box.
QLabel* AddField(const core::CompanionPalette& palette, const QString& title, QVBoxLayout* into,
                 QWidget* parent) {
  // The field's layout is added to `into`, while the labels belong to `parent`. The returned value
  // label starts empty; the caller keeps the pointer and fills it on each Refresh.
  auto* field = new QVBoxLayout;
  field->setSpacing(4);
  QLabel* heading = MakeLabel(title.toUpper(), FontRole::kCaptionSemibold, palette.TextSecondary(),
                              parent, false);
  QFont font = heading->font();
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  heading->setFont(font);
  field->addWidget(heading);
  QLabel* value = MakeLabel(QString(), FontRole::kCaption, palette.TextPrimary(), parent, true,
                            /*monospaced=*/true);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The label's text is only the value, so the title goes along for screen readers.
  value->setAccessibleDescription(title);
  value->setStyleSheet(QStringLiteral("color: %1; %2 padding: 8px 10px;")
                           .arg(Css(palette.TextPrimary()), BoxStyle(palette, 8, 0.8, 0.55)));
  field->addWidget(value);
  into->addLayout(field);
  return value;
}

}  // namespace

// Returns a null pixmap for text that is not base64 as well as for bytes that are not an image.
// Refresh treats both like a missing code and shows the placeholder.
QPixmap PairCodeImage(const std::string& png_base64) {
  // Without the abort option Qt skips invalid characters and would hand damaged bytes to the image
  // loader.
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(png_base64),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  QPixmap pixmap;
  if (!pixmap.loadFromData(*decoded)) return {};
  return pixmap;
}

// Keeps references to both models and the palette passed in is copied by nothing here but the
// member initializer; the widgets made below stay for the card's lifetime and are only shown,
// hidden or relabelled.
PairingCardContent::PairingCardContent(model::CompanionAppModel& model,
                                       model::LibraryAdminModel& libraries,
                                       const core::CompanionPalette& palette, LanAddressSource lan,
                                       std::function<void(std::string)> request_unbind,
                                       QWidget* parent)
    : QWidget(parent),
      model_(model),
      libraries_(libraries),
      palette_(palette),
      lan_(std::move(lan)),
      request_unbind_(std::move(request_unbind)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(12);
  outer->addWidget(
      MakeLabel(QStringLiteral("扫码配对，照片由手机直达这台 Mac。服务运行时会自动出示二维码；"
                               "手机在 Korvalin 里选择「扫描电脑上的二维码」。"),
                FontRole::kBody, palette_.TextSecondary(), this));

  qr_column_ = new QWidget(this);
  auto* qr_layout = new QVBoxLayout(qr_column_);
  qr_layout->setContentsMargins(0, 0, 0, 0);
  qr_layout->setSpacing(10);
  qr_button_ = new QPushButton(qr_column_);
  qr_button_->setFixedSize(kPlateSide, kPlateSide);
  qr_button_->setIconSize(QSize(kQRSide, kQRSide));
  qr_button_->setFlat(true);
  qr_button_->setToolTip(QStringLiteral("点击刷新：作废当前配对码并生成新码"));
  qr_button_->setAccessibleName(QStringLiteral("图库绑定二维码，点击刷新"));
  qr_button_->setStyleSheet(QStringLiteral("QPushButton { background: white; border: 1px solid %1; "
                                           "border-radius: 12px; padding: 12px; }")
                                .arg(Css(palette_.Hairline())));
  connect(qr_button_, &QPushButton::clicked, this, &PairingCardContent::refreshCode);
  qr_layout->addWidget(qr_button_, 0, Qt::AlignHCenter);
  qr_caption_ = MakeLabel(QString(), FontRole::kCaption, palette_.TextSecondary(), qr_column_);
  qr_caption_->setAlignment(Qt::AlignHCenter);
  qr_caption_->setFixedWidth(kPlateSide);
  qr_layout->addWidget(qr_caption_, 0, Qt::AlignHCenter);
  refresh_ = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload),
                             QStringLiteral("刷新二维码"), qr_column_);
  StyleBordered(refresh_, palette_);
  refresh_->setFont(widgets::PaletteFont(FontRole::kCalloutSemibold));
  refresh_->setToolTip(QStringLiteral("作废当前配对码并生成新码，约 10 分钟内有效"));
  connect(refresh_, &QPushButton::clicked, this, &PairingCardContent::refreshCode);
  qr_layout->addWidget(refresh_, 0, Qt::AlignHCenter);

  placeholder_ = new QFrame(qr_column_);
  // The name limits the dashed border to this frame. QLabel derives from QFrame, so a plain QFrame
  // selector would also draw it around the labels inside.
  placeholder_->setObjectName(QStringLiteral("qrPlaceholder"));
  placeholder_->setMinimumHeight(kPlateSide);
  placeholder_->setMinimumWidth(kPlateSide);
  placeholder_->setStyleSheet(QStringLiteral("QFrame#qrPlaceholder { border: 1px dashed %1; "
                                             "border-radius: 14px; }")
                                  .arg(Css(palette_.Hairline())));
  auto* placeholder_layout = new QVBoxLayout(placeholder_);
  placeholder_layout->setSpacing(8);
  placeholder_layout->addStretch(1);
  auto* glyph = new QLabel(QStringLiteral("▦"), placeholder_);
  glyph->setAlignment(Qt::AlignHCenter);
  glyph->setStyleSheet(QStringLiteral("color: %1; font-size: 22px; border: none;")
                           .arg(Css(palette_.TextSecondary(), 0.7)));
  glyph->setAccessibleName(QString());
  placeholder_layout->addWidget(glyph);
  placeholder_text_ =
      MakeLabel(QString(), FontRole::kCallout, palette_.TextSecondary(), placeholder_);
  placeholder_text_->setAlignment(Qt::AlignHCenter);
  placeholder_layout->addWidget(placeholder_text_);
  placeholder_layout->addStretch(1);
  qr_layout->addWidget(placeholder_);

  info_column_ = new QWidget(this);
  info_column_->setMinimumWidth(kInfoMinWidth / 2);
  auto* info = new QVBoxLayout(info_column_);
  info->setContentsMargins(0, 0, 0, 0);
  info->setSpacing(14);
  address_ = AddField(palette_, QStringLiteral("连接地址"), info, info_column_);
  binding_ = AddField(palette_, QStringLiteral("绑定状态"), info, info_column_);
  auto* bind_row = new QHBoxLayout;
  bind_row->setSpacing(8);
  bind_row->setContentsMargins(0, 8, 0, 0);
  bind_ = new QPushButton(info_column_);
  StyleProminent(bind_, palette_);
  connect(bind_, &QPushButton::clicked, this, &PairingCardContent::bindOrUnbind);
  bind_row->addWidget(bind_);
  bind_row->addStretch(1);
  info->addLayout(bind_row);
  info->addStretch(1);

  // A plain QBoxLayout, because ArrangeColumns switches its direction at run time.
  columns_ = new QBoxLayout(QBoxLayout::LeftToRight);
  columns_->setSpacing(22);
  columns_->addWidget(qr_column_, 0, Qt::AlignTop);
  columns_->addWidget(info_column_, 1, Qt::AlignTop);
  outer->addLayout(columns_);

  // A config change matters here because the address field shows the port. The first Refresh comes
  // last, since it touches nearly every widget built above.
  connect(&libraries_, &model::LibraryAdminModel::qrByIDChanged, this,
          &PairingCardContent::Refresh);
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, &PairingCardContent::Refresh);
  connect(&model_, &model::CompanionAppModel::configChanged, this, &PairingCardContent::Refresh);
  Refresh();
}

void PairingCardContent::setLibrary(std::optional<core::AdminLibrary> library) {
  library_ = std::move(library);
  Refresh();
}

// Asks for a code that replaces the current one. Does nothing without a library or while the
// service is stopped. An unknown LAN address is sent as an empty string, and the old code stays on
// the card until the model's map changes.
void PairingCardContent::refreshCode() {
  if (!library_ || !model_.isRunning()) return;
  const core::ConfigModel config = model_.config();
  libraries_.requestPairCode(library_->id, lan_().value_or(""), config.port, config.tls_enabled,
                             /*rotate=*/true, config.data_dir);
}

// Tests the same condition that picks the button's label in Refresh, so the action matches the
// label. Unbinding is handed to the owner's callback, and nothing is changed here. Binding
// requests a rotated code and relies on Refresh to disable the button while the service is
// stopped.
void PairingCardContent::bindOrUnbind() {
  if (!library_) return;
  if (!library_->BoundAccountLabel().empty()) {
    request_unbind_(library_->id);
    return;
  }
  const core::ConfigModel config = model_.config();
  libraries_.requestPairCode(library_->id, lan_().value_or(""), config.port, config.tls_enabled,
                             /*rotate=*/true, config.data_dir);
}

void PairingCardContent::Refresh() {
  const bool running = model_.isRunning();
  const bool bound = library_ && !library_->BoundAccountLabel().empty();
  QPixmap image;
  if (library_) {
    auto it = libraries_.qrByID().find(library_->id);
    if (it != libraries_.qrByID().end()) {
      // Decodes only when the code's text changed or no icon is set; other signals, such as a
      // config change, reuse the icon on the button. A code that fails to decode clears both icon
      // and text below, so the next Refresh tries it again.
      if (it->second.png_base64 != shown_png_ || qr_button_->icon().isNull()) {
        image = PairCodeImage(it->second.png_base64);
      } else {
        image = qr_button_->icon().pixmap(kQRSide, kQRSide);
      }
      shown_png_ = it->second.png_base64;
    }
  }
  const bool has_image = !image.isNull();
  if (has_image) {
    // Scaled without smoothing to keep the module edges hard; blended grey edges would make the
    // small code harder to scan.
    qr_button_->setIcon(
        QIcon(image.scaled(kQRSide, kQRSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
  } else {
    qr_button_->setIcon(QIcon());
    shown_png_.clear();
  }
  qr_button_->setVisible(has_image);
  // With the service stopped, a code still in the model stays visible but cannot be clicked for a
  // new one.
  qr_button_->setEnabled(running);
  qr_caption_->setVisible(has_image);
  SetText(qr_caption_, Q(QRCaption(bound)));
  refresh_->setVisible(has_image);
  refresh_->setEnabled(running);
  placeholder_->setVisible(!has_image);
  SetText(placeholder_text_, running ? QStringLiteral("正在准备扫码绑定…")
                                     : QStringLiteral("服务未启动，启动后即可接入手机"));
  // The LAN address is read afresh on each Refresh, but a change of network alone does not trigger
  // one.
  SetText(address_, Q(ConnectionAddress(lan_(), model_.config().port)));
  SetText(binding_, Q(BindingStateText(library_ ? library_->BoundAccountLabel() : "")));
  bind_->setText(bound ? QStringLiteral("解绑") : QStringLiteral("绑定"));
  // Unbinding stays available while the service is stopped; binding needs it running.
  bind_->setEnabled(running || bound);
  ArrangeColumns();
}

void PairingCardContent::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ArrangeColumns();
}

// Puts the info column beside the code when the card is wide enough and below it otherwise. An
// unchanged direction returns early, so resizes and refreshes do not disturb the layout
// needlessly.
void PairingCardContent::ArrangeColumns() {
  const bool side_by_side = width() >= kPlateSide + columns_->spacing() + kInfoMinWidth;
  const auto direction = side_by_side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (columns_->direction() == direction) return;
  columns_->setDirection(direction);
  columns_->setSpacing(side_by_side ? 22 : 16);
}

PhoneConnectionContent::PhoneConnectionContent(model::LibraryAdminModel& libraries,
                                               const core::CompanionPalette& palette,
                                               QWidget* parent)
    : QWidget(parent), libraries_(libraries), palette_(palette) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  auto* state_row = new QHBoxLayout;
  state_row->setSpacing(9);
  dot_ = new QLabel(this);
  dot_->setFixedSize(14, 14);
  state_row->addWidget(dot_, 0, Qt::AlignVCenter);
  sentence_ = MakeLabel(QString(), FontRole::kBody, palette_.TextSecondary(), this);
  state_row->addWidget(sentence_, 1);
  outer->addLayout(state_row);
  phones_ = new QWidget(this);
  phones_layout_ = new QVBoxLayout(phones_);
  phones_layout_->setContentsMargins(0, 0, 0, 0);
  phones_layout_->setSpacing(8);
  outer->addWidget(phones_);
  connect(&libraries_, &model::LibraryAdminModel::overviewChanged, this,
          &PhoneConnectionContent::Refresh);
  Refresh();
}

void PhoneConnectionContent::setLibrary(std::optional<core::AdminLibrary> library) {
  library_ = std::move(library);
  Refresh();
}

// The state is decided by the caller, not worked out from the overview here. An overview change
// can therefore update the phone list while the sentence and dot wait for the next call.
void PhoneConnectionContent::setDisplayed(core::ConnectedClientChipState state) {
  displayed_ = std::move(state);
  Refresh();
}

void PhoneConnectionContent::Refresh() {
  using Case = core::ConnectedClientChipState::Case;
  // These defaults stand for any state other than active or stale: a grey-toned dot without a
  // ring.
  core::RGBColor color = palette_.TextSecondary();
  QString sentence = QStringLiteral("这个图库最近没有手机连上。");
  bool ring = false;
  if (displayed_.kind == Case::kActive) {
    color = palette_.Positive();
    sentence = QStringLiteral("手机已连接，正在同步。");
    ring = true;
  } else if (displayed_.kind == Case::kStale) {
    color = palette_.Warning();
    sentence = QStringLiteral("手机刚断开。");
    ring = true;
  }
  SetText(sentence_, sentence);
  // The pixmap is sized in device pixels but painted in points: at ratio 2 it holds 28 by 28
  // pixels, and the drawing below still uses a 14 by 14 square.
  QPixmap dot(14 * devicePixelRatio(), 14 * devicePixelRatio());
  dot.setDevicePixelRatio(devicePixelRatio());
  dot.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is given to the label.
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    if (ring) {
      QColor ring_color = widgets::ToQColor(color);
      ring_color.setAlphaF(0.28);
      painter.setPen(QPen(ring_color, 3));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(QRectF(1, 1, 12, 12));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(widgets::ToQColor(color));
    // The dot's radius is 4 and the ring's inner edge lies at 6 - 1.5 = 4.5, which leaves a thin
    // gap between them.
    painter.drawEllipse(QRectF(3, 3, 8, 8));
  }
  dot_->setPixmap(dot);

  const std::vector<core::AdminClient> phones =
      library_ ? LibraryPhones(libraries_.overview(), library_->id)
               : std::vector<core::AdminClient>{};
  // Joins the text of all entries, one line a phone, so the rows are rebuilt only when a name, a
  // detail line, the order or the number of phones changes.
  std::string signature;
  for (const core::AdminClient& phone : phones)
    signature += phone.name + "\t" + PhoneDetailLine(phone) + "\n";
  if (signature == phones_signature_) return;
  phones_signature_ = signature;
  // takeAt gives up the layout item, so it is deleted here. That does not delete the row's widget,
  // which goes separately once control returns to the event loop.
  while (QLayoutItem* item = phones_layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  for (const core::AdminClient& phone : phones) {
    auto* entry = new QWidget(phones_);
    auto* layout = new QVBoxLayout(entry);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(MakeLabel(Q(phone.name), FontRole::kBody, palette_.TextPrimary(), entry));
    layout->addWidget(
        MakeLabel(Q(PhoneDetailLine(phone)), FontRole::kCallout, palette_.TextSecondary(), entry));
    phones_layout_->addWidget(entry);
  }
  // Hidden when empty, so the outer layout keeps no spacing for it.
  phones_->setVisible(!phones.empty());
}

}  // namespace korvalin::companion::workspace
