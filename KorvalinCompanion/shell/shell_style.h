#pragma once

// Small building blocks the shell's views share: labels in a palette role
// and font, the symbols of its icon buttons, status dots and the wide
// coloured buttons.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/widgets/palette.h"

class QPainter;

namespace korvalin::companion::shell {

QColor RoleColor(const core::CompanionPalette& palette, core::ColorPair role, double opacity = 1.0);

// Sets the colour a widget's text is drawn in.
void SetTextColor(QWidget& widget, const QColor& color);

// A label in `font` and `color`; `selectable` lets the mouse and keyboard
// select its text for copying (machine values).
QLabel* NewLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
                 bool selectable = false);

QString Q(std::string_view text);

// The symbols the shell draws.
enum class Symbol { kSparkles, kPlus, kFolderFill, kGearshape, kXmark };
void PaintSymbol(QPainter& painter, const QRectF& rect, Symbol symbol, const QColor& color);

// A plain button showing one symbol centred in a fixed frame, the whole
// frame clickable; its accessible name and help text are `label`.
class SymbolButton : public QAbstractButton {
 public:
  SymbolButton(Symbol symbol, int side, const QString& label, QWidget* parent = nullptr);

  void SetColor(const QColor& color);
  // A rounded, outlined backing (the gear's).
  void SetBacking(const QColor& fill, const QColor& border, double radius);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Symbol symbol_;
  int side_;
  QColor color_;
  QColor fill_;
  QColor border_;
  double radius_ = 0;
};

// A filled circle, hidden from assistive technology.
class StatusDot : public QWidget {
 public:
  StatusDot(int side, QWidget* parent = nullptr);
  void SetColor(const QColor& color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// A button with white text on a rounded rectangle of one colour.
void StyleFilledButton(QPushButton& button, const QColor& fill, const QFont& font,
                       int vertical_padding = 10);
// A borderless text button in `color`.
void StyleTextButton(QPushButton& button, const QColor& color, const QFont& font,
                     int horizontal_padding = 0, int vertical_padding = 0);

// A 1-point line in `color`, as wide (or as high) as its place.
QWidget* NewHairline(const QColor& color, QWidget* parent);

}  // namespace korvalin::companion::shell
