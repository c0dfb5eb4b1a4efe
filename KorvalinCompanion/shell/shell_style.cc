/*
 * Styles and paints the small widgets the shell's views are built from. Label and hairline colours
 * go through the widget's palette, while the two push button styles use style sheets. Symbols are
 * drawn as vector shapes scaled to the given rectangle, so no image files are involved;
 * SymbolButton adds an optional backing and a disabled look around that drawing. The setters of
 * SymbolButton and StatusDot only store values and request an update, and the new look appears
 * when Qt next calls paintEvent.
 */
#include "KorvalinCompanion/shell/shell_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace korvalin::companion::shell {

QColor RoleColor(const core::CompanionPalette& palette, core::ColorPair role, double opacity) {
  return widgets::WithOpacity(palette.Color(role), opacity);
}

// Qt widgets read different roles for their text: labels use WindowText, entry fields Text and
// buttons ButtonText. Setting all three lets one helper serve them all, and starting from the
// widget's own palette keeps its other roles.
void SetTextColor(QWidget& widget, const QColor& color) {
  QPalette p = widget.palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::ButtonText, color);
  widget.setPalette(p);
}

QLabel* NewLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
                 bool selectable) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  // QLabel guesses the format by default, so a name containing markup would otherwise be rendered
  // as rich text.
  label->setTextFormat(Qt::PlainText);
  SetTextColor(*label, color);
  if (selectable) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  return label;
}

// The length is passed explicitly because a string_view need not end in a null character.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void PaintSymbol(QPainter& painter, const QRectF& rect, Symbol symbol, const QColor& color) {
  // Paired with the restore at the end, so pen, brush and render hints do not leak to the caller.
  // A case must leave through break, not return, to reach it.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Shapes are sized as fractions of the shorter side, so they keep their proportions in a
  // rectangle that is not square.
  const double s = std::min(rect.width(), rect.height());
  const QPointF c = rect.center();
  // The stroke is 12% of the side but at least 1.5: a side of 10 gives 1.5 instead of 1.2, a side
  // of 18 gives 2.16.
  QPen pen(color, std::max(1.5, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (symbol) {
    case Symbol::kPlus: {
      painter.setPen(pen);
      const double r = s * 0.36;
      painter.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
      painter.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r));
      break;
    }
    case Symbol::kXmark: {
      painter.setPen(pen);
      const double r = s * 0.28;
      painter.drawLine(QPointF(c.x() - r, c.y() - r), QPointF(c.x() + r, c.y() + r));
      painter.drawLine(QPointF(c.x() - r, c.y() + r), QPointF(c.x() + r, c.y() - r));
      break;
    }
    case Symbol::kSparkles: {
      // A four-pointed star with a small one beside it.
      auto star = [&](QPointF at, double r) {
        QPainterPath path;
        for (int i = 0; i < 8; ++i) {
          // Eight points lie 45 degrees apart, starting straight up because y grows downwards.
          // Even points sit at the full radius and odd ones at 32% of it, which makes four tips.
          const double angle = M_PI / 4 * i - M_PI / 2;
          const double len = i % 2 == 0 ? r : r * 0.32;
          const QPointF p(at.x() + len * std::cos(angle), at.y() + len * std::sin(angle));
          if (i == 0) {
            path.moveTo(p);
          } else {
            path.lineTo(p);
          }
        }
        path.closeSubpath();
        painter.fillPath(path, color);
      };
      star(QPointF(c.x() - s * 0.08, c.y() + s * 0.06), s * 0.36);
      star(QPointF(c.x() + s * 0.28, c.y() - s * 0.26), s * 0.16);
      break;
    }
    case Symbol::kFolderFill: {
      const double w = s * 0.8, h = s * 0.6;
      // The body is moved down by 5% to make room for the tab, which rises 10% above it. Together
      // they span 0.35 s above and below the centre.
      const QRectF body(c.x() - w / 2, c.y() - h / 2 + s * 0.05, w, h);
      QPainterPath path;
      path.addRoundedRect(body, s * 0.08, s * 0.08);
      path.addRoundedRect(QRectF(body.left(), body.top() - s * 0.1, w * 0.42, s * 0.2), s * 0.05,
                          s * 0.05);
      // The body and tab overlap, and the default odd-even fill would leave that overlap empty;
      // simplified() merges them first.
      painter.fillPath(path.simplified(), color);
      break;
    }
    case Symbol::kGearshape: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      const double outer = s * 0.42, inner = s * 0.3;
      QPainterPath teeth;
      for (int i = 0; i < 8; ++i) {
        const double angle = M_PI / 4 * i;
        QTransform t;
        // Points are rotated first and then moved to the centre, because QTransform applies the
        // last added operation first.
        t.translate(c.x(), c.y());
        t.rotateRadians(angle);
        QPainterPath tooth;
        // A tooth reaches from 0.42 s in to 0.26 s from the centre, overlapping the ring of radius
        // 0.3 s so that no gap shows.
        tooth.addRect(QRectF(-s * 0.07, -outer, s * 0.14, outer - inner + s * 0.04));
        teeth.addPath(t.map(tooth));
      }
      QPainterPath ring;
      ring.addEllipse(c, inner, inner);
      QPainterPath hole;
      hole.addEllipse(c, s * 0.13, s * 0.13);
      // The hole is cut after the union, so it stays transparent and shows whatever is behind the
      // gear.
      painter.drawPath((teeth.united(ring)).subtracted(hole));
      break;
    }
  }
  painter.restore();
}

SymbolButton::SymbolButton(Symbol symbol, int side, const QString& label, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), side_(side) {
  setFixedSize(side, side);
  setAccessibleName(label);
  setToolTip(label);
  setCursor(Qt::PointingHandCursor);
  // The button can be reached with the Tab key, but a click does not move focus to it.
  setFocusPolicy(Qt::TabFocus);
}

void SymbolButton::SetColor(const QColor& color) {
  color_ = color;
  update();
}

void SymbolButton::SetBacking(const QColor& fill, const QColor& border, double radius) {
  fill_ = fill;
  border_ = border;
  radius_ = radius;
  update();
}

QSize SymbolButton::sizeHint() const { return QSize(side_, side_); }

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The fill starts out invalid, so no backing or outline is drawn until SetBacking supplies a
  // valid one.
  if (fill_.isValid()) {
    // The inset of half a unit keeps the one-unit outline, which is centred on the edge, inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(border_, 1));
    painter.setBrush(fill_);
    painter.drawRoundedRect(r, radius_, radius_);
  }
  QColor color = color_;
  // Scaling the alpha keeps translucent colours in proportion: 0.6 becomes 0.27.
  if (!isEnabled()) color.setAlphaF(color.alphaF() * 0.45);
  // The symbol takes 62% of the side, capped at 18: a side of 24 gives 14.88, while 32 would give
  // 19.84 and is held at 18.
  const double glyph = std::min<double>(side_ * 0.62, 18);
  const QRectF box(rect().center().x() - glyph / 2 + 0.5, rect().center().y() - glyph / 2 + 0.5,
                   glyph, glyph);
  PaintSymbol(painter, box, symbol_, color);
}

StatusDot::StatusDot(int side, QWidget* parent) : QWidget(parent) { setFixedSize(side, side); }

void StatusDot::SetColor(const QColor& color) {
  color_ = color;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(rect()));
}

void StyleFilledButton(QPushButton& button, const QColor& fill, const QFont& font,
                       int vertical_padding) {
  button.setFont(font);
  button.setCursor(Qt::PointingHandCursor);
  // The disabled colour fades by the same factor as a disabled SymbolButton. HexArgb is needed
  // below because the plain colour name drops the alpha.
  QColor faded = fill;
  faded.setAlphaF(fill.alphaF() * 0.45);
  button.setStyleSheet(QStringLiteral("QPushButton { color: white; background-color: %1; "
                                      "border: none; border-radius: 10px; padding: %2px 12px; }"
                                      "QPushButton:disabled { background-color: %3; }")
                           .arg(fill.name(QColor::HexArgb))
                           .arg(vertical_padding)
                           .arg(faded.name(QColor::HexArgb)));
}

void StyleTextButton(QPushButton& button, const QColor& color, const QFont& font,
                     int horizontal_padding, int vertical_padding) {
  button.setFont(font);
  button.setFlat(true);
  button.setCursor(Qt::PointingHandCursor);
  // Style sheet padding lists vertical before horizontal, so the arguments are filled in the
  // reverse of the parameter order.
  button.setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; "
                                      "border: none; padding: %2px %3px; }")
                           .arg(color.name(QColor::HexArgb))
                           .arg(vertical_padding)
                           .arg(horizontal_padding));
}

QWidget* NewHairline(const QColor& color, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  // A plain QWidget does not paint its palette's Window colour unless this is on, and the line
  // would be invisible.
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, color);
  line->setPalette(p);
  return line;
}

}  // namespace korvalin::companion::shell
