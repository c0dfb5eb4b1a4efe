/*
 * Converts the theme's colours and text styles to Qt's and decides between the light and dark
 * scheme. The scheme comes from the environment variable first and otherwise from a window colour;
 * the colours of that scheme can then fill a whole Qt palette. Fonts are derived from the
 * application's default font and cached for the life of the process, so that font has to be in
 * place before a shared font is first asked for.
 */
#include "KorvalinCompanion/widgets/palette.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace korvalin::companion::widgets {
namespace {

using core::ColorScheme;

// Read afresh on each call, so a change of the variable takes effect at the next query. The match
// is exact: "Dark" or an empty value counts as not set. The null check comes first because a
// string_view must not be built from a null pointer.
std::optional<ColorScheme> SchemeFromEnvironment() {
  const char* value = std::getenv(kColorSchemeVariable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text == "dark") return ColorScheme::kDark;
  if (text == "light") return ColorScheme::kLight;
  return std::nullopt;
}

// Lightness is the mean of the largest and smallest channel, 0 to 255. The dark ground (28, 25,
// 22) gives 25 and so dark; 127 is still dark, 128 is light.
ColorScheme SchemeOfWindowColor(const QColor& window) {
  return window.lightness() < 128 ? ColorScheme::kDark : ColorScheme::kLight;
}

// The text styles' sizes relative to the body style, as the platform's
// standard styles relate (body 13, callout 12, caption 10, title 15).
constexpr double kCalloutScale = 12.0 / 13.0;
constexpr double kCaptionScale = 10.0 / 13.0;
constexpr double kTitleScale = 15.0 / 13.0;

// The size follows the application's font even for monospaced text, where just the family comes
// from the system's fixed font; both kinds then match side by side.
QFont MakeFont(double scale, QFont::Weight weight, bool monospaced) {
  QFont font =
      monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  const QFont base = QApplication::font();
  if (base.pointSizeF() > 0) {
    font.setPointSizeF(base.pointSizeF() * scale);
  } else {
    // A font sized in pixels reports a point size of -1. Pixel sizes are whole numbers, hence the
    // rounding: 16 as callout is 14.77, plus 0.5, cut to 15.
    font.setPixelSize(static_cast<int>(base.pixelSize() * scale + 0.5));
  }
  font.setWeight(weight);
  return font;
}

// Without a default case a compiler can warn about a role that was added but not handled; the last
// return serves values outside the enumeration.
QFont MakeRoleFont(FontRole role, bool monospaced) {
  switch (role) {
    case FontRole::kBody:
      return MakeFont(1.0, QFont::Normal, monospaced);
    case FontRole::kBodySemibold:
      return MakeFont(1.0, QFont::DemiBold, monospaced);
    case FontRole::kBodyMedium:
      return MakeFont(1.0, QFont::Medium, monospaced);
    case FontRole::kCallout:
      return MakeFont(kCalloutScale, QFont::Normal, monospaced);
    case FontRole::kCalloutSemibold:
      return MakeFont(kCalloutScale, QFont::DemiBold, monospaced);
    case FontRole::kCalloutMedium:
      return MakeFont(kCalloutScale, QFont::Medium, monospaced);
    case FontRole::kCaption:
      return MakeFont(kCaptionScale, QFont::Normal, monospaced);
    case FontRole::kCaptionMedium:
      return MakeFont(kCaptionScale, QFont::Medium, monospaced);
    case FontRole::kCaptionSemibold:
      return MakeFont(kCaptionScale, QFont::DemiBold, monospaced);
  }
  return MakeFont(1.0, QFont::Normal, monospaced);
}

// Counts on kCaptionSemibold being the last role. A role added after it would index past the end
// of the font cache unless this line changes too.
constexpr size_t kRoleCount = static_cast<size_t>(FontRole::kCaptionSemibold) + 1;

}  // namespace

QColor ToQColor(core::RGBColor color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.opacity));
}

QColor WithOpacity(core::RGBColor color, double opacity) {
  color.opacity *= opacity;
  return ToQColor(color);
}

ColorScheme SchemeOf(const QWidget& widget) {
  if (const auto forced = SchemeFromEnvironment()) return *forced;
  return SchemeOfWindowColor(widget.palette().color(QPalette::Window));
}

core::CompanionPalette PaletteOf(const QWidget& widget) {
  return core::CompanionPalette{.scheme = SchemeOf(widget)};
}

ColorScheme ApplicationScheme() {
  if (const auto forced = SchemeFromEnvironment()) return *forced;
  return SchemeOfWindowColor(QApplication::palette().color(QPalette::Window));
}

QPalette QtPaletteFor(const core::CompanionPalette& palette) {
  const QColor ground = ToQColor(palette.Ground());
  const QColor text = ToQColor(palette.TextPrimary());
  const QColor secondary = ToQColor(palette.TextSecondary());
  const QColor card = ToQColor(palette.CardFill());
  const QColor accent = ToQColor(palette.Accent());
  const QColor line = ToQColor(palette.Hairline());
  QPalette result;
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    // SchemeOf reads this role back: a widget given this palette reports the same scheme as long
    // as the ground stays on its side of mid-grey.
    result.setColor(group, QPalette::Window, ground);
    result.setColor(group, QPalette::WindowText, text);
    result.setColor(group, QPalette::Base, card);
    result.setColor(group, QPalette::AlternateBase, ground);
    result.setColor(group, QPalette::Text, text);
    result.setColor(group, QPalette::PlaceholderText, secondary);
    result.setColor(group, QPalette::Button, card);
    result.setColor(group, QPalette::ButtonText, text);
    result.setColor(group, QPalette::BrightText, Qt::white);
    result.setColor(group, QPalette::Highlight, accent);
    result.setColor(group, QPalette::HighlightedText, Qt::white);
    result.setColor(group, QPalette::Link, accent);
    result.setColor(group, QPalette::ToolTipBase, card);
    result.setColor(group, QPalette::ToolTipText, text);
    result.setColor(group, QPalette::Light, card);
    result.setColor(group, QPalette::Midlight, ground);
    result.setColor(group, QPalette::Mid, line);
    result.setColor(group, QPalette::Dark, secondary);
    result.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
  }
  // Disabled controls sink into the ground with faded text. The alpha is set to 0.4, not
  // multiplied, and roles not named below keep what a default QPalette holds for this group.
  QColor disabled_text = text;
  disabled_text.setAlphaF(0.4f);
  result.setColor(QPalette::Disabled, QPalette::Window, ground);
  result.setColor(QPalette::Disabled, QPalette::Base, ground);
  result.setColor(QPalette::Disabled, QPalette::Button, ground);
  result.setColor(QPalette::Disabled, QPalette::WindowText, disabled_text);
  result.setColor(QPalette::Disabled, QPalette::Text, disabled_text);
  result.setColor(QPalette::Disabled, QPalette::ButtonText, disabled_text);
  result.setColor(QPalette::Disabled, QPalette::Highlight, secondary);
  return result;
}

QFont PaletteFont(FontRole role, bool monospaced) {
  // Made once each, on first use, on the main thread.
  static std::array<std::optional<QFont>, kRoleCount * 2> fonts;
  // Two slots per role, plain then monospaced: kCaption is 6, so its monospaced font sits in slot
  // 13 of 18. The caller gets a copy and may change it without touching the cache.
  auto& slot = fonts[static_cast<size_t>(role) * 2 + (monospaced ? 1 : 0)];
  if (!slot) slot = MakeRoleFont(role, monospaced);
  return *slot;
}

QFont CardTitleFont() { return PaletteFont(FontRole::kCalloutSemibold); }

QFont TitleFont() {
  // Kept apart from the role cache because this size has no FontRole; it too stays as first made.
  static const QFont font = MakeFont(kTitleScale, QFont::DemiBold, false);
  return font;
}

}  // namespace korvalin::companion::widgets
