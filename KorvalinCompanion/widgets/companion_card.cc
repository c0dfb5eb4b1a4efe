/*
 * Draws the companion's warm background, its translucent surfaces, cards and brand mark, and wraps
 * them in small widgets. The public Paint functions work from a palette and an area and leave the
 * painter's state as they found it; a widget's paintEvent opens a painter on itself and passes its
 * rectangle and stored palette on. A glass surface is a translucent layer of the ground colour
 * with a tint over it and, on some, a one-pixel light edge. CompanionCard combines a framed body,
 * a title across its top edge and one shadow. Titles and brand marks install a process-wide
 * accessibility factory as they are built.
 */
#include "KorvalinCompanion/widgets/companion_card.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::widgets {
namespace {

using core::ColorScheme;
using core::CompanionPalette;

bool IsDark(const CompanionPalette& palette) { return palette.scheme == ColorScheme::kDark; }

// Light edges and the card's shadow.
core::RGBColor White() { return {1, 1, 1, 1}; }
core::RGBColor Black() { return {0, 0, 0, 1}; }

// Imitates a translucent material with the ground colour at the given opacity; nothing behind it
// is blurred. Callers lay their tint over it, so it has to be painted first.
void PaintMaterial(QPainter& painter, const QPainterPath& shape, const CompanionPalette& palette,
                   double opacity) {
  painter.fillPath(shape, WithOpacity(palette.Ground(), opacity));
}

// Strokes `shape`'s inside with a 1-pixel line: the path of `rect` inset by
// half the line.
void StrokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  // A pen is centred on its path, so half of a 1-pixel line would fall outside `rect` and be cut
  // off at a widget's border. Inset by 0.5, the line of a 100-wide rectangle runs from 0 to 1 and
  // from 99 to 100. The radius shrinks by the same half to keep the curves parallel and stops at
  // 0. Pen and brush stay changed, so callers save the painter first.
  const QRectF inset = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(color, 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(RoundedShape(inset, std::max(0.0, radius - 0.5)));
}

// The widget takes ownership of the effect and deletes one set earlier. The colour is fixed at
// this call, with a much stronger shadow in the dark scheme, where it would hardly be seen
// otherwise.
void AddCardShadow(QWidget& widget, const CompanionPalette& palette) {
  auto* shadow = new QGraphicsDropShadowEffect(&widget);
  shadow->setBlurRadius(28);
  shadow->setOffset(0, 12);
  shadow->setColor(WithOpacity(Black(), IsDark(palette) ? 0.35 : 0.07));
  widget.setGraphicsEffect(shadow);
}

// Card titles are headings to assistive technology; the brand mark is not
// there at all.
class HeadingAccessible : public QAccessibleWidget {
 public:
  explicit HeadingAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Heading) {}

  QString text(QAccessible::Text t) const override {
    // Read from the label at each request, so a later change of the title needs no extra step.
    if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

class HiddenAccessible : public QAccessibleWidget {
 public:
  explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}

  // The mark keeps its place in the accessibility tree but reports itself as invisible, so
  // assistive technology passes over it.
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    return state;
  }
};

// Qt asks with the names of an object's class and then of its base classes, so the key alone would
// match every plain label or widget; the casts pick out the two own types. Null hands the object
// on to Qt's other factories. Qt owns a returned interface.
QAccessibleInterface* ThemeAccessibleFactory(const QString& key, QObject* object) {
  if (key == QLatin1String("QLabel")) {
    if (auto* label = dynamic_cast<CardTitleLabel*>(object)) return new HeadingAccessible(label);
  } else if (key == QLatin1String("QWidget")) {
    if (auto* mark = dynamic_cast<CompanionBrandMark*>(object)) return new HiddenAccessible(mark);
  }
  return nullptr;
}

void InstallAccessibleFactory() {
  // A function-local static is initialised once, however many titles and marks are built.
  static const bool installed = [] {
    QAccessible::installFactory(&ThemeAccessibleFactory);
    return true;
  }();
  static_cast<void>(installed);  // the installation is the initialiser's effect
}

}  // namespace

QPainterPath RoundedShape(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

void PaintWarmAtmosphere(QPainter& painter, const QRectF& rect, const CompanionPalette& palette,
                         double intensity) {
  // Clamped here as well as in the widget's constructor, because this function can be called
  // directly.
  const double i = core::ClampAtmosphereIntensity(intensity);
  const bool dark = IsDark(palette);
  painter.save();
  // Covers the whole rectangle before the translucent layers; WarmAtmosphereBackground depends on
  // this when it declares its painting opaque.
  painter.fillRect(rect, ToQColor(palette.Ground()));

  QLinearGradient wash(rect.topLeft(), rect.bottomRight());
  // Both ends of the diagonal scale with the intensity, while the middle keeps its 0.15. With `i`
  // at 0.5 the warm corner has 0.275, and the deep corner 0.21 in the light and 0.20 in the dark
  // scheme.
  wash.setColorAt(0.0, WithOpacity(palette.AtmosphereWarm(), 0.55 * i));
  wash.setColorAt(0.5, WithOpacity(palette.Ground(), 0.15));
  wash.setColorAt(1.0, WithOpacity(palette.AtmosphereDeep(), (dark ? 0.40 : 0.42) * i));
  painter.fillRect(rect, wash);

  constexpr double kInnerRadius = 20;
  constexpr double kOuterRadius = 420;
  // Centred on the top right corner with a fixed radius, so the glow keeps its size when the
  // window grows.
  QRadialGradient glow(rect.topRight(), kOuterRadius);
  const QColor accent = WithOpacity(palette.Accent(), (dark ? 0.08 : 0.045) * i);
  glow.setColorAt(0.0, accent);
  // Stops are fractions of the outer radius: 20 / 420 is about 0.048. Up to there the colour is
  // even, then it fades. The last stop is the accent at opacity 0, so nothing is added beyond 420.
  glow.setColorAt(kInnerRadius / kOuterRadius, accent);
  glow.setColorAt(1.0, WithOpacity(palette.Accent(), 0.0));
  painter.fillRect(rect, glow);
  painter.restore();
}

void PaintGlassSidebar(QPainter& painter, const QRectF& rect, const CompanionPalette& palette) {
  const bool dark = IsDark(palette);
  painter.save();
  QPainterPath whole;
  whole.addRect(rect);
  PaintMaterial(painter, whole, palette, kUltraThinMaterialOpacity);
  painter.fillRect(rect, WithOpacity(palette.SidebarTint(), dark ? 0.5 : 0.38));
  // The light edge belongs on the side facing the content, which is the left one in right-to-left
  // layouts. The direction is read from the painter, so the caller must set it there. QRectF's
  // right() is the true border: at 240, the edge covers 239 to 240.
  const bool rtl = painter.layoutDirection() == Qt::RightToLeft;
  const QRectF edge(rtl ? rect.left() : rect.right() - 1.0, rect.top(), 1.0, rect.height());
  painter.fillRect(edge, WithOpacity(White(), dark ? 0.12 : 0.55));
  painter.restore();
}

void PaintGlassChromeBar(QPainter& painter, const QRectF& rect, const CompanionPalette& palette) {
  painter.save();
  QPainterPath whole;
  whole.addRect(rect);
  PaintMaterial(painter, whole, palette, kThinMaterialOpacity);
  painter.fillRect(rect, WithOpacity(palette.Ground(), IsDark(palette) ? 0.45 : 0.55));
  painter.restore();
}

// Takes a path and not a rectangle so that the strip behind a card's title gets exactly the same
// layers as the card.
void PaintCardSurface(QPainter& painter, const QPainterPath& shape,
                      const CompanionPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  PaintMaterial(painter, shape, palette, kUltraThinMaterialOpacity);
  painter.fillPath(shape, WithOpacity(palette.CardFill(), IsDark(palette) ? 0.55 : 0.72));
  painter.restore();
}

void PaintCardChrome(QPainter& painter, const QRectF& rect, const CompanionPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  PaintCardSurface(painter, RoundedShape(rect, kCardCornerRadius), palette);
  // Drawn after the surface, whose fills would otherwise cover the line.
  StrokeInside(painter, rect, kCardCornerRadius,
               WithOpacity(White(), IsDark(palette) ? 0.12 : 0.55));
  painter.restore();
}

void PaintGlassSelectionChip(QPainter& painter, const QRectF& rect, const CompanionPalette& palette,
                             bool active) {
  // An inactive chip paints nothing, so whatever lies behind it shows unchanged.
  if (!active) return;
  const bool dark = IsDark(palette);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = RoundedShape(rect, kChipCornerRadius);
  PaintMaterial(painter, shape, palette, kUltraThinMaterialOpacity);
  painter.fillPath(shape, WithOpacity(palette.Accent(), dark ? 0.22 : 0.12));
  // Four fifths of the card's edge opacity: 0.44 in the light scheme and 0.096 in the dark one.
  StrokeInside(painter, rect, kChipCornerRadius, WithOpacity(White(), 0.8 * (dark ? 0.12 : 0.55)));
  painter.restore();
}

QPixmap BrandTilePixmap(const CompanionPalette& palette, int side, double device_pixel_ratio) {
  // Rounds to the nearest device pixel: a side of 33 at a ratio of 1.25 gives 41.25 and so 41. At
  // least one pixel is kept, because a painter cannot open on an empty pixmap.
  const int pixels = std::max(1, static_cast<int>(side * device_pixel_ratio + 0.5));
  QPixmap pixmap(pixels, pixels);
  // Set before the painter is opened, so that all drawing below is in logical units from 0 to
  // `side`.
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  // A new pixmap's content is undefined, and the corners outside the rounded shape are never
  // painted over.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QRectF rect(0, 0, side, side);
  const QPainterPath shape = RoundedShape(rect, kBrandMarkCornerRadius);
  QLinearGradient tile(rect.topLeft(), rect.bottomRight());
  tile.setColorAt(0.0, ToQColor(palette.Accent()));
  tile.setColorAt(1.0, WithOpacity(palette.Accent(), 0.82));
  painter.fillPath(shape, tile);
  painter.setPen(Qt::white);
  painter.setFont(PaletteFont(FontRole::kCalloutSemibold));
  painter.drawText(rect, Qt::AlignCenter, QStringLiteral("KV"));
  return pixmap;
}

QPixmap BrandMarkPixmap(const CompanionPalette& palette, int side, double device_pixel_ratio) {
  const QIcon icon = QApplication::windowIcon();
  // Without an application icon the lettered tile takes its place, at the same size.
  if (icon.isNull()) return BrandTilePixmap(palette, side, device_pixel_ratio);
  const int pixels = std::max(1, static_cast<int>(side * device_pixel_ratio + 0.5));
  // An icon may deliver a picture of another size than the one asked for, so it is scaled to
  // exactly this square; one that is not square gets stretched.
  const QPixmap picture =
      icon.pixmap(QSize(pixels, pixels))
          .scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QPixmap pixmap(pixels, pixels);
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setClipPath(RoundedShape(QRectF(0, 0, side, side), kBrandMarkCornerRadius));
  // The target is in logical units, the source in the picture's own pixels.
  painter.drawPixmap(QRectF(0, 0, side, side), picture, QRectF(picture.rect()));
  return pixmap;
}

WarmAtmosphereBackground::WarmAtmosphereBackground(const CompanionPalette& palette,
                                                   double intensity, QWidget* parent)
    : QWidget(parent), palette_(palette), intensity_(core::ClampAtmosphereIntensity(intensity)) {
  // Spares Qt from clearing the background first. This holds only while paintEvent covers every
  // pixel; the translucent widgets below leave it unset.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void WarmAtmosphereBackground::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintWarmAtmosphere(painter, QRectF(rect()), palette_, intensity_);
}

GlassSidebarBackground::GlassSidebarBackground(const CompanionPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {}

void GlassSidebarBackground::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Passes the widget's direction on to the painter, where PaintGlassSidebar looks for it.
  painter.setLayoutDirection(layoutDirection());
  PaintGlassSidebar(painter, QRectF(rect()), palette_);
}

GlassChromeBar::GlassChromeBar(const CompanionPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {}

void GlassChromeBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintGlassChromeBar(painter, QRectF(rect()), palette_);
}

CardChromeFrame::CardChromeFrame(const CompanionPalette& palette, QWidget* parent)
    : QFrame(parent), palette_(palette) {
  setFrameShape(QFrame::NoFrame);
  AddCardShadow(*this, palette_);
}

void CardChromeFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintCardChrome(painter, QRectF(rect()), palette_);
}

CardTitleLabel::CardTitleLabel(const CompanionPalette& palette, const QString& text,
                               QWidget* parent)
    : QLabel(parent), palette_(palette) {
  // Must happen before anyone asks for this label's accessibility interface, or Qt would create
  // and keep its ordinary one.
  InstallAccessibleFactory();
  // Keeps a title that contains markup characters from being read as rich text.
  setTextFormat(Qt::PlainText);
  setText(text);
  setFont(CardTitleFont());
  setContentsMargins(6, 0, 6, 0);
  // The constructor's parameter hides QWidget::palette(), hence the `this->`.
  QPalette colors = this->palette();
  colors.setColor(QPalette::WindowText, ToQColor(palette_.TextPrimary()));
  setPalette(colors);
}

void CardTitleLabel::paintEvent(QPaintEvent* event) {
  {
    // The enclosing block ends this painter before QLabel opens its own; two painters cannot be
    // active on one widget.
    QPainter painter(this);
    constexpr double kStripHeight = 4;
    // Covers the card's edge behind the text. In a titled card the label starts at y = 5; if it is
    // 18 high, the strip runs from 7 to 11 inside it, which is 12 to 16 in the card, and the
    // body's edge lies at 12.
    const QRectF strip(0, (height() - kStripHeight) / 2.0, width(), kStripHeight);
    QPainterPath shape;
    shape.addRect(strip);
    PaintCardSurface(painter, shape, palette_);
  }
  QLabel::paintEvent(event);
}

CompanionCard::CompanionCard(const CompanionPalette& palette, const QString& title, QWidget* parent)
    : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // A null title means a card without one. An empty but non-null title creates no label yet still
  // reserves its space, so such a card lines up with titled neighbours.
  const bool has_title = !title.isNull();
  top_margin_ = has_title ? 12 : 0;

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, top_margin_, 0, 0);
  outer->setSpacing(0);
  body_ = new CardChromeFrame(palette, this);
  // The shadow is cast by the whole card, title included, so that it falls
  // outside the card into the parent.
  body_->setGraphicsEffect(nullptr);
  outer->addWidget(body_);
  content_ = new QVBoxLayout(body_);
  // The larger top margin keeps the content clear of the title's lower half, which reaches into
  // the body.
  content_->setContentsMargins(16, has_title ? 22 : 16, 16, 16);
  content_->setSpacing(8);
  AddCardShadow(*this, palette);

  if (has_title && !title.isEmpty()) {
    // The title is in no layout because it overlaps the body. It therefore has to be sized, raised
    // above the body and placed by hand.
    title_ = new CardTitleLabel(palette, title, this);
    title_->adjustSize();
    title_->raise();
    PlaceTitle();
  }
}

void CompanionCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  PlaceTitle();
}

void CompanionCard::PlaceTitle() {
  if (title_ == nullptr) return;
  // With a top margin of 12 this gives y = 5, so that the title straddles the body's upper edge.
  title_->move(14, top_margin_ - 7);
}

GlassSelectionChip::GlassSelectionChip(const CompanionPalette& palette, QWidget* parent)
    : QWidget(parent), palette_(palette) {}

void GlassSelectionChip::SetActive(bool active) {
  // An unchanged state causes no repaint; a changed one is painted when Qt next handles updates.
  if (active_ == active) return;
  active_ = active;
  update();
}

void GlassSelectionChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintGlassSelectionChip(painter, QRectF(rect()), palette_, active_);
}

CompanionBrandMark::CompanionBrandMark(const CompanionPalette& palette, int side, QWidget* parent)
    : QWidget(parent), palette_(palette), side_(side) {
  InstallAccessibleFactory();
  setFixedSize(side_, side_);
}

QSize CompanionBrandMark::sizeHint() const { return {side_, side_}; }

void CompanionBrandMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Built anew at each paint with the current pixel ratio, so a move to another screen or a
  // changed application icon shows at the next repaint.
  painter.drawPixmap(0, 0, BrandMarkPixmap(palette_, side_, devicePixelRatioF()));
}

}  // namespace korvalin::companion::widgets
