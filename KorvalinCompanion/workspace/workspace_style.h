#pragma once

// Small drawing helpers shared by the workspace's views: theme colours as
// style-sheet text, labels in a font role and colour, the accent buttons.

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <string_view>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::workspace {

// "rgba(r,g,b,a)" of a theme colour, with `opacity` applied on top.
QString Css(core::RGBColor color, double opacity = 1.0);

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A label in `role` and `color`; wrapping unless told otherwise.
QLabel* MakeLabel(const QString& text, widgets::FontRole role, core::RGBColor color,
                  QWidget* parent = nullptr, bool wrap = true, bool monospaced = false);
void StyleLabel(QLabel* label, widgets::FontRole role, core::RGBColor color,
                bool monospaced = false);

// The prominent button tinted with the accent colour.
void StyleProminent(QPushButton* button, const core::CompanionPalette& palette);
// A bordered button.
void StyleBordered(QPushButton* button, const core::CompanionPalette& palette);
// A plain text button in a colour.
void StylePlain(QPushButton* button, const core::CompanionPalette& palette, core::RGBColor color,
                widgets::FontRole role);

// Sets the text only when it differs (keeps selections and accessibility
// events quiet).
void SetText(QLabel* label, const QString& text);

// A box with the ground colour, the hairline and rounded corners.
QString BoxStyle(const core::CompanionPalette& palette, int radius, double light_opacity,
                 double dark_opacity);

}  // namespace korvalin::companion::workspace
