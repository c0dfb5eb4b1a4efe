#pragma once

// The theme's drawings: the warm window background, the glass of the sidebar
// and of bars, the card look with its titled card, the selection chip of
// selectable rows and the brand mark. Each exists as a paint helper (for
// views that draw themselves) and as a widget to put content in. All of it
// is used on the main thread.

#include <QFrame>
#include <QLabel>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "KorvalinCompanion/core/theme.h"

class QPainter;
class QVBoxLayout;

namespace korvalin::companion::widgets {

// The card's corner radius, the selection chip's and the brand mark's.
inline constexpr double kCardCornerRadius = 14;
inline constexpr double kChipCornerRadius = 8;
inline constexpr double kBrandMarkCornerRadius = 7;

// This platform has no behind-window blur: the system materials are drawn as
// a veil of the ground colour, thinner for the ultra-thin material.
inline constexpr double kUltraThinMaterialOpacity = 0.30;
inline constexpr double kThinMaterialOpacity = 0.45;

// A rounded rectangle with the theme's corners.
QPainterPath RoundedShape(const QRectF& rect, double radius);

// Paint helpers; each draws into `rect` (or `shape`) and nothing outside it.

// The window ground with its two gradients; `intensity` is clamped to
// 0.6...1.4 first.
void PaintWarmAtmosphere(QPainter& painter, const QRectF& rect,
                         const core::CompanionPalette& palette, double intensity);
// The sidebar's glass and its thin light trailing edge.
void PaintGlassSidebar(QPainter& painter, const QRectF& rect,
                       const core::CompanionPalette& palette);
// The glass of bars.
void PaintGlassChromeBar(QPainter& painter, const QRectF& rect,
                         const core::CompanionPalette& palette);
// The filling of cards, inside `shape`.
void PaintCardSurface(QPainter& painter, const QPainterPath& shape,
                      const core::CompanionPalette& palette);
// The card look without its shadow: the surface inside the card's rounded
// rectangle and the light inner edge. The shadow belongs to the widget
// (CardChromeFrame and CompanionCard carry it).
void PaintCardChrome(QPainter& painter, const QRectF& rect, const core::CompanionPalette& palette);
// The selected background and edge of a selectable row; nothing when not
// `active`.
void PaintGlassSelectionChip(QPainter& painter, const QRectF& rect,
                             const core::CompanionPalette& palette, bool active);
// The brand mark at `side` x `side` device-independent pixels: the
// application's icon when it has one, else the initials tile.
QPixmap BrandMarkPixmap(const core::CompanionPalette& palette, int side,
                        double device_pixel_ratio = 1.0);
// The initials tile alone.
QPixmap BrandTilePixmap(const core::CompanionPalette& palette, int side,
                        double device_pixel_ratio = 1.0);

// A whole window area's background; lay the area's content out in it.
class WarmAtmosphereBackground : public QWidget {
 public:
  WarmAtmosphereBackground(const core::CompanionPalette& palette, double intensity,
                           QWidget* parent = nullptr);

  const core::CompanionPalette& companionPalette() const { return palette_; }
  double intensity() const { return intensity_; }  // clamped

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
  double intensity_;
};

// The sidebar column's background.
class GlassSidebarBackground : public QWidget {
 public:
  explicit GlassSidebarBackground(const core::CompanionPalette& palette, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
};

// A bar's background, such as a tab bar's.
class GlassChromeBar : public QWidget {
 public:
  explicit GlassChromeBar(const core::CompanionPalette& palette, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
};

// A panel drawn as a card without a title: the card look with its shadow
// (black, radius 28, 12 down). The shadow falls outside the frame, into the
// parent: leave room for it below.
class CardChromeFrame : public QFrame {
 public:
  explicit CardChromeFrame(const core::CompanionPalette& palette, QWidget* parent = nullptr);

  const core::CompanionPalette& companionPalette() const { return palette_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
};

// A card's title across its top edge: the text on a thin strip of the card's
// surface, exposed to assistive technology as a heading.
class CardTitleLabel : public QLabel {
 public:
  CardTitleLabel(const core::CompanionPalette& palette, const QString& text,
                 QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
};

// A titled card: its content in a vertical stack (spacing 8) padded 16, the
// card as wide as it is given. A null `title` means no title; an empty one
// keeps the title's room (6 more inside at the top, 12 above the card) but
// shows no label.
class CompanionCard : public QFrame {
 public:
  CompanionCard(const core::CompanionPalette& palette, const QString& title = {},
                QWidget* parent = nullptr);

  // Where the card's content goes.
  QVBoxLayout* ContentLayout() const { return content_; }
  // The title label; null unless the title is present and not empty.
  CardTitleLabel* TitleLabel() const { return title_; }
  // The card's body, the rectangle the card look is drawn in.
  CardChromeFrame* Body() const { return body_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PlaceTitle();

  CardChromeFrame* body_;
  QVBoxLayout* content_;
  CardTitleLabel* title_ = nullptr;
  int top_margin_ = 0;
};

// A row or button that can be the selected one: its content on the selected
// background while active, unchanged otherwise.
class GlassSelectionChip : public QWidget {
 public:
  explicit GlassSelectionChip(const core::CompanionPalette& palette, QWidget* parent = nullptr);

  bool active() const { return active_; }
  void SetActive(bool active);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
  bool active_ = false;
};

// The application's mark, `side` x `side`, hidden from assistive technology.
class CompanionBrandMark : public QWidget {
 public:
  CompanionBrandMark(const core::CompanionPalette& palette, int side, QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
  int side_;
};

}  // namespace korvalin::companion::widgets
