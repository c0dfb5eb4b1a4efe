/*
 * Turns a client state into a capsule. SetState stores the state, fills label, tool tip and
 * accessible name, then sizes and shows the chip, or hides it for none. Painting reads the stored
 * state and the place the layout gave the dot's child widget; that child draws nothing and just
 * reserves room, while the chip itself paints dot and ring there. The layout must therefore have
 * run before DotCenter gives a useful point.
 */
#include "KorvalinCompanion/widgets/connected_client_chip_view.h"

#include <QHBoxLayout>
#include <QPainter>

#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::widgets {
namespace {

using Case = core::ConnectedClientChipState::Case;

constexpr int kDotDiameter = 7;
// The diameter of the circle the ring is stroked along. The 3-wide stroke covers radii 4 to 7
// around a dot of radius 3.5, so it reaches 1.5 beyond this frame into the row's margins and
// spacing.
constexpr int kRingFrame = 11;

// The length is passed along because a string_view need not end in a null byte.
QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString ChipAccessibleText(const core::ConnectedClientChipState& state) {
  switch (state.kind) {
    case Case::kActive:
      return QString::fromUtf8(kChipActiveHelp) + QStringLiteral("：") + FromUtf8(state.label);
    case Case::kStale:
      return QString::fromUtf8(kChipStaleHelp) + QStringLiteral("：") + FromUtf8(state.label);
    case Case::kNone:
      break;
  }
  return {};
}

ConnectedClientChipView::ConnectedClientChipView(const core::CompanionPalette& palette,
                                                 QWidget* parent)
    : QWidget(parent), palette_(palette) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 5, 12, 5);
  row->setSpacing(7);
  dot_ = new QWidget(this);
  dot_->setFixedSize(kRingFrame, kRingFrame);
  dot_->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  // The label names a phone: outside text, never read as markup.
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(false);
  label_->setFont(PaletteFont(FontRole::kCalloutMedium));
  QPalette colors = label_->palette();
  colors.setColor(QPalette::WindowText, ToQColor(palette_.TextPrimary()));
  label_->setPalette(colors);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // An explicit hide: showing the parent does not bring up an empty chip; SetState shows it once
  // there is a state to tell.
  setVisible(false);
}

void ConnectedClientChipView::SetState(const core::ConnectedClientChipState& state) {
  const bool changed = state.kind != state_.kind || state.label != state_.label;
  state_ = state;
  // The same kind and label again leave texts, size and visibility alone, so an owner may repeat a
  // state at no cost.
  if (!changed) return;
  if (state_.kind == Case::kNone) {
    label_->clear();
    setToolTip({});
    setAccessibleName({});
    hide();
    return;
  }
  label_->setText(FromUtf8(state_.label));
  // The tip holds just the fixed help text; the label stays out, since a tool tip may read text as
  // markup.
  setToolTip(QString::fromUtf8(state_.kind == Case::kActive ? kChipActiveHelp : kChipStaleHelp));
  setAccessibleName(ChipAccessibleText(state_));
  adjustSize();
  show();
  // Active to stale with an unchanged label alters neither text nor size, yet the colours painted
  // here must change.
  update();
}

QPointF ConnectedClientChipView::DotCenter() const { return QRectF(dot_->geometry()).center(); }

void ConnectedClientChipView::paintEvent(QPaintEvent*) {
  if (state_.kind == Case::kNone) return;
  const core::RGBColor state_color =
      state_.kind == Case::kActive ? palette_.Positive() : palette_.Warning();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  const double radius = bounds.height() / 2.0;
  const QPainterPath capsule = RoundedShape(bounds, radius);
  painter.setClipPath(capsule);
  painter.fillPath(capsule, WithOpacity(state_color, 0.12));
  painter.setPen(QPen(ToQColor(palette_.Hairline()), 1.0));
  painter.setBrush(Qt::NoBrush);
  // Moved in by half the pen's width, so the 1-wide line lies wholly inside the clip; the radius
  // shrinks by the same 0.5 to stay concentric.
  painter.drawPath(RoundedShape(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));

  const QPointF center = DotCenter();
  painter.setPen(Qt::NoPen);
  painter.setBrush(ToQColor(state_color));
  painter.drawEllipse(center, kDotDiameter / 2.0, kDotDiameter / 2.0);
  // The ring: a 3-wide stroke on an 11-point circle, centred on the dot.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(WithOpacity(state_color, 0.28), 3.0));
  painter.drawEllipse(center, kRingFrame / 2.0, kRingFrame / 2.0);
}

}  // namespace korvalin::companion::widgets
