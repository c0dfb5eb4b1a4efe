#pragma once

// The values of the companion's theme: the palette's colour roles with their
// light and dark pairs, the background's intensity range, and paths shown
// with the home folder as "~". The drawing belongs to the windows.

#include <cstdint>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/application_support.h"

namespace korvalin::companion::core {

enum class ColorScheme { kLight, kDark };

// An opaque-or-not sRGB colour, each channel in 0...1.
struct RGBColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;
  bool operator==(const RGBColor&) const = default;
};

// A colour role: two 0xRRGGBB values, one per scheme.
struct ColorPair {
  uint32_t light;
  uint32_t dark;
};

// The palette's roles.
inline constexpr ColorPair kTextPrimary{0x292720, 0xF3F0EA};
inline constexpr ColorPair kTextSecondary{0x777267, 0xA8A196};
inline constexpr ColorPair kAccent{0xA0522D, 0xC4784A};
inline constexpr ColorPair kHairline{0xE8E1D6, 0x3C3732};
inline constexpr ColorPair kGround{0xF7F5F0, 0x1C1916};
inline constexpr ColorPair kWarning{0xC65C4B, 0xD08A82};
inline constexpr ColorPair kPositive{0x6B9872, 0x8AAB8E};
inline constexpr ColorPair kCardFill{0xFFFFFF, 0x262320};
inline constexpr ColorPair kAtmosphereWarm{0xF4E8DA, 0x2A221C};
inline constexpr ColorPair kAtmosphereDeep{0xEBDCCB, 0x241C17};
inline constexpr ColorPair kSidebarTint{0xF2EDE5, 0x161310};

// The palette of one view: its colours follow the view's colour scheme.
struct CompanionPalette {
  ColorScheme scheme = ColorScheme::kLight;

  // The dark value when the scheme is dark, else the light one, as an opaque
  // sRGB colour (red bits 16-23, green 8-15, blue 0-7; higher bits ignored).
  RGBColor Color(uint32_t light, uint32_t dark) const;
  RGBColor Color(ColorPair role) const { return Color(role.light, role.dark); }

  RGBColor TextPrimary() const { return Color(kTextPrimary); }
  RGBColor TextSecondary() const { return Color(kTextSecondary); }
  RGBColor Accent() const { return Color(kAccent); }
  RGBColor Hairline() const { return Color(kHairline); }
  RGBColor Ground() const { return Color(kGround); }
  RGBColor Warning() const { return Color(kWarning); }
  RGBColor Positive() const { return Color(kPositive); }
  RGBColor CardFill() const { return Color(kCardFill); }
  RGBColor AtmosphereWarm() const { return Color(kAtmosphereWarm); }
  RGBColor AtmosphereDeep() const { return Color(kAtmosphereDeep); }
  RGBColor SidebarTint() const { return Color(kSidebarTint); }
};

// The warm background's intensity, limited to 0.6...1.4 (NaN counts as the
// lower end).
double ClampAtmosphereIntensity(double intensity);

// `path` for display: "~" for `home` itself, "~/" and the rest for a path
// below it, anything else unchanged. Exact text comparisons, nothing
// normalised; an empty home abbreviates nothing.
std::string AbbreviatingHomeDirectory(std::string_view path, std::string_view home);

// The same with the current user's home folder: $HOME when absolute, else
// the user database's entry.
std::string AbbreviatingHomeDirectory(std::string_view path, const Getenv& getenv = ProcessGetenv);

}  // namespace korvalin::companion::core
