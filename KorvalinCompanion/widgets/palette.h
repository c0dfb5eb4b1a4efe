#pragma once

// The theme's values as Qt sees them: colours, the colour scheme of a window
// and the shared fonts.

#include <QColor>
#include <QFont>

#include "KorvalinCompanion/core/theme.h"

class QWidget;

namespace korvalin::companion::widgets {

// The shared fonts, by text style and weight.
enum class FontRole {
  kBody,
  kBodySemibold,
  kBodyMedium,
  kCallout,
  kCalloutSemibold,
  kCalloutMedium,
  kCaption,
  kCaptionMedium,
  kCaptionSemibold,
};

// The environment variable that forces a colour scheme ("light" or "dark");
// without it the scheme follows the lightness of the widget's window colour.
inline constexpr char kColorSchemeVariable[] = "KORVALIN_COLOR_SCHEME";

QColor ToQColor(core::RGBColor color);

// `color` with its opacity multiplied by `opacity`.
QColor WithOpacity(core::RGBColor color, double opacity);

// The scheme `widget` draws in: the variable's value when set to "light" or
// "dark", else dark when the widget's window colour is darker than mid-grey.
core::ColorScheme SchemeOf(const QWidget& widget);

// The palette of `widget`'s scheme.
core::CompanionPalette PaletteOf(const QWidget& widget);

// The scheme of the application as a whole, by the same rule, from the
// application's palette. Needs the application object.
core::ColorScheme ApplicationScheme();

// A Qt palette whose roles are the theme's colours in `palette`'s scheme:
// windows on the ground colour, text in the primary text colour, selections
// in the accent. Applied to the application, standard controls match.
QPalette QtPaletteFor(const core::CompanionPalette& palette);

// One of the shared fonts: sizes follow the application's default font, the
// body style being that size; made once per process on first use. Needs the
// application object.
QFont PaletteFont(FontRole role, bool monospaced = false);

// The title font of titled cards (the callout style, semibold).
QFont CardTitleFont();

// The title style of window headers (a larger style, semibold).
QFont TitleFont();

}  // namespace korvalin::companion::widgets
