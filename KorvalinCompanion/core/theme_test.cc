/*
 * Checks the colour palette, the clamp on the atmosphere intensity and the shortening of home
 * paths, each against a table or literals. Expected colours are worked out from the hex values in
 * the test itself, so a slip in the palette's own conversion cannot hide in both sides. The tests
 * share no state and can run in any order.
 */
#include "KorvalinCompanion/core/theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KorvalinCompanion/core/core_fixtures.h"

namespace korvalin::companion::core {
namespace {

TEST(CompanionPaletteTest, ColourFollowsTheScheme) {
  const CompanionPalette light{ColorScheme::kLight};
  const CompanionPalette dark{ColorScheme::kDark};
  // Each channel is one byte over 255: 0xA0522D splits into 160, 82 and 45, and alpha is 1
  // although the number has none.
  EXPECT_EQ(light.Color(0xA0522D, 0xC4784A), (RGBColor{160 / 255.0, 82 / 255.0, 45 / 255.0, 1.0}));
  EXPECT_EQ(dark.Color(0xA0522D, 0xC4784A), (RGBColor{196 / 255.0, 120 / 255.0, 74 / 255.0, 1.0}));
  // Bits above the 24 of the colour are ignored.
  EXPECT_EQ(light.Color(0xFF000000u | 0x0000FF, 0), (RGBColor{0, 0, 1, 1}));
  EXPECT_EQ(light.Color(0xFFFFFF, 0), (RGBColor{1, 1, 1, 1}));
}

TEST(CompanionPaletteTest, EveryRoleHasItsPair) {
  struct Case {
    const char* role;
    // A pointer to a const getter lets one loop call every role in the table.
    RGBColor (CompanionPalette::*get)() const;
    uint32_t light;
    uint32_t dark;
  };
  const Case cases[] = {
      {"textPrimary", &CompanionPalette::TextPrimary, 0x292720, 0xF3F0EA},
      {"textSecondary", &CompanionPalette::TextSecondary, 0x777267, 0xA8A196},
      {"accent", &CompanionPalette::Accent, 0xA0522D, 0xC4784A},
      {"hairline", &CompanionPalette::Hairline, 0xE8E1D6, 0x3C3732},
      {"ground", &CompanionPalette::Ground, 0xF7F5F0, 0x1C1916},
      {"warning", &CompanionPalette::Warning, 0xC65C4B, 0xD08A82},
      {"positive", &CompanionPalette::Positive, 0x6B9872, 0x8AAB8E},
      {"cardFill", &CompanionPalette::CardFill, 0xFFFFFF, 0x262320},
      {"atmosphereWarm", &CompanionPalette::AtmosphereWarm, 0xF4E8DA, 0x2A221C},
      {"atmosphereDeep", &CompanionPalette::AtmosphereDeep, 0xEBDCCB, 0x241C17},
      {"sidebarTint", &CompanionPalette::SidebarTint, 0xF2EDE5, 0x161310},
  };
  // The expected colour worked out independently of Color().
  auto rgb = [](uint32_t v) {
    // For 0x292720 this takes 0x29, 0x27 and 0x20, so 41, 39 and 32 over 255.
    return RGBColor{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1};
  };
  for (const Case& c : cases) {
    // The inner parentheses are needed because a call binds tighter than .* does.
    EXPECT_EQ((CompanionPalette{ColorScheme::kLight}.*c.get)(), rgb(c.light)) << c.role;
    EXPECT_EQ((CompanionPalette{ColorScheme::kDark}.*c.get)(), rgb(c.dark)) << c.role;
  }
}

// Values inside 0.6 to 1.4 must come back unchanged, both ends included. NaN compares false with
// every bound, so a plain clamp would let it through; the table wants 0.6 for it.
TEST(AtmosphereIntensityTest, ClampedToItsRange) {
  const std::pair<double, double> cases[] = {
      {2, 1.4},
      {0, 0.6},
      {-3, 0.6},
      {1.1, 1.1},
      {0.9, 0.9},
      {1.05, 1.05},
      {0.6, 0.6},
      {1.4, 1.4},
      {std::numeric_limits<double>::infinity(), 1.4},
      {std::numeric_limits<double>::quiet_NaN(), 0.6},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClampAtmosphereIntensity(in), want) << in;
}

// The home folder matches only up to a path separator: "/Users/owners" begins with "/Users/owner",
// yet stays whole because an "s" follows.
TEST(AbbreviatingHomeDirectoryTest, ExactTextComparisons) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/owner", "~"},
      {"/Users/owner/", "~/"},
      {"/Users/owner/Pictures", "~/Pictures"},
      {"/Users/owner/Pictures/../x", "~/Pictures/../x"},  // not normalised
      {"/Users/owners/Pictures", "/Users/owners/Pictures"},
      {"/Volumes/Photos", "/Volumes/Photos"},
      {"/Users/owner//a", "~//a"},
      {"/Users", "/Users"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(AbbreviatingHomeDirectory(path, "/Users/owner"), want) << path;
  }
  // An empty home is a prefix of every path and must shorten none.
  EXPECT_EQ(AbbreviatingHomeDirectory("/a/b", ""), "/a/b");
}

TEST(AbbreviatingHomeDirectoryTest, TheCurrentUsersHome) {
  EXPECT_EQ(AbbreviatingHomeDirectory("/home/kim/Photos", fixtures::EnvOf({{"HOME", "/home/kim"}})),
            "~/Photos");
  // A relative $HOME is not a home folder: the user database decides.
  const std::string got =
      AbbreviatingHomeDirectory("rel/Photos", fixtures::EnvOf({{"HOME", "rel"}}));
  // Had "rel" been taken as the home, the result would be "~/Photos".
  EXPECT_EQ(got, "rel/Photos");
}

}  // namespace
}  // namespace korvalin::companion::core
