// The theme's drawing rendered off screen and read back pixel by pixel.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/widgets/connected_client_chip_view.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace korvalin::companion::widgets {
namespace {

using core::ColorScheme;
using core::CompanionPalette;
using core::ConnectedClientChipState;

constexpr CompanionPalette kLight{.scheme = ColorScheme::kLight};
constexpr CompanionPalette kDark{.scheme = ColorScheme::kDark};

// Owns the one QApplication that the tests share. Both variables are dealt with before it is
// built: the platform choice is read during construction, and a scheme forced in the developer's
// shell would upset the scheme checks.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv(kColorSchemeVariable);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps a reference to the count and uses the argument array for its whole life, so
  // both are members, declared ahead of app_ and destroyed after it.
  int argc_ = 1;
  char name_[16] = "widgets_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Registered during static initialisation, before the tests start. GoogleTest takes ownership and
// deletes the environment, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Draws the widget into a transparent image of the given size, without needing it on screen. The
// fill matters because a new QImage holds arbitrary pixels, and the final conversion gives
// straight alpha, which compares directly with a QColor.
QImage Render(QWidget& widget, QSize size) {
  widget.resize(size);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // Only what the widget draws: no window background behind it.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image.convertToFormat(QImage::Format_ARGB32);
}

// Channels within 2 of the expected opaque colour.
::testing::AssertionResult Near(QColor actual, QColor expected) {
  // Blending in 8-bit premultiplied pixels rounds each channel, so an exact match cannot be relied
  // on.
  const int tolerance = 2;
  if (std::abs(actual.red() - expected.red()) <= tolerance &&
      std::abs(actual.green() - expected.green()) <= tolerance &&
      std::abs(actual.blue() - expected.blue()) <= tolerance &&
      std::abs(actual.alpha() - expected.alpha()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << actual.name(QColor::HexArgb).toStdString() << " vs "
                                       << expected.name(QColor::HexArgb).toStdString();
}

// `top` with opacity `alpha` over the opaque `bottom`.
QColor Over(QColor bottom, QColor top, double alpha) {
  // For example 200 under 100 at 0.55 gives 200 - 55 = 145. The alpha stored in either colour is
  // ignored, and the result is opaque.
  auto mix = [&](int b, int t) { return static_cast<int>(std::lround(b + (t - b) * alpha)); };
  return QColor(mix(bottom.red(), top.red()), mix(bottom.green(), top.green()),
                mix(bottom.blue(), top.blue()));
}

TEST(Palette, RolesAndSchemeChoice) {
  EXPECT_EQ(ToQColor(kLight.Accent()), QColor(160, 82, 45));
  EXPECT_EQ(ToQColor(kDark.Ground()), QColor(0x1C, 0x19, 0x16));
  EXPECT_NEAR(WithOpacity(kLight.Accent(), 0.5).alphaF(), 0.5, 0.001);

  QWidget widget;
  // The scheme is found through the window colour alone, so this also checks that QtPaletteFor and
  // SchemeOf agree.
  widget.setPalette(QtPaletteFor(kDark));
  EXPECT_EQ(SchemeOf(widget), ColorScheme::kDark);
  widget.setPalette(QtPaletteFor(kLight));
  EXPECT_EQ(SchemeOf(widget), ColorScheme::kLight);
  // The widget still has the light palette, so a dark answer can come from nothing but the
  // variable.
  ASSERT_EQ(::setenv(kColorSchemeVariable, "dark", 1), 0);
  EXPECT_EQ(SchemeOf(widget), ColorScheme::kDark);
  ASSERT_EQ(::setenv(kColorSchemeVariable, "sepia", 1), 0);  // not a scheme: ignored
  EXPECT_EQ(SchemeOf(widget), ColorScheme::kLight);
  ::unsetenv(kColorSchemeVariable);
}

// The order by point size holds for an application font sized in points; one sized in pixels would
// report -1 for all three.
TEST(Palette, FontsKeepTheirStylesOrder) {
  const QFont body = PaletteFont(FontRole::kBody);
  const QFont callout = PaletteFont(FontRole::kCallout);
  const QFont caption = PaletteFont(FontRole::kCaption);
  EXPECT_GT(body.pointSizeF(), callout.pointSizeF());
  EXPECT_GT(callout.pointSizeF(), caption.pointSizeF());
  EXPECT_EQ(PaletteFont(FontRole::kCaptionSemibold).weight(), QFont::DemiBold);
  EXPECT_EQ(PaletteFont(FontRole::kCalloutMedium).weight(), QFont::Medium);
  // QFontInfo describes the font actually matched, not the one requested, so this fails if the
  // system substitutes a proportional one.
  EXPECT_TRUE(QFontInfo(PaletteFont(FontRole::kCaption, true)).fixedPitch());
}

TEST(WarmAtmosphere, GroundAtTheMiddleAndIntensityClamped) {
  for (const CompanionPalette& palette : {kLight, kDark}) {
    WarmAtmosphereBackground normal(palette, 1.0);
    const QImage image = Render(normal, {1000, 600});
    // Half-way along the wash is the ground at 0.15 over the ground, and the
    // corner glow has faded out there.
    EXPECT_TRUE(Near(image.pixelColor(500, 300), ToQColor(palette.Ground())));
    // The top-leading corner carries the warm stop at 0.55 over the ground.
    EXPECT_TRUE(Near(image.pixelColor(0, 0),
                     Over(ToQColor(palette.Ground()), ToQColor(palette.AtmosphereWarm()), 0.55)));

    WarmAtmosphereBackground too_strong(palette, 2.0), strongest(palette, 1.4);
    // 2.0 is limited to 1.4, so the images must agree in every pixel; likewise 0.0 and 0.6 below.
    EXPECT_EQ(Render(too_strong, {300, 200}), Render(strongest, {300, 200}));
    WarmAtmosphereBackground too_weak(palette, 0.0), weakest(palette, 0.6);
    EXPECT_EQ(Render(too_weak, {300, 200}), Render(weakest, {300, 200}));
    // Without this, the two comparisons above would also pass if intensity had no effect at all.
    EXPECT_NE(Render(weakest, {300, 200}), Render(strongest, {300, 200}));
  }
}

TEST(SelectionChip, DrawsOnlyWhenActive) {
  GlassSelectionChip chip(kLight);
  const QImage inactive = Render(chip, {120, 32});
  for (int y = 0; y < inactive.height(); ++y) {
    // Zero is fully transparent. ASSERT stops at the first stray pixel instead of reporting up to
    // 3840 of them.
    for (int x = 0; x < inactive.width(); ++x) ASSERT_EQ(inactive.pixel(x, y), 0u);
  }
  chip.SetActive(true);
  const QImage active = Render(chip, {120, 32});
  // The chip's centre. The check asks just for some paint, leaving the strength of the fill open.
  EXPECT_GT(active.pixelColor(60, 16).alpha(), 0);
  EXPECT_EQ(active.pixelColor(0, 0).alpha(), 0);  // outside the rounded corner
}

TEST(CompanionCard, TitleRoomAndLabel) {
  struct Case {
    QString title;
    bool label;
    int body_top;
    int content_top;
  };
  // A null title differs from an empty one: null gives the plain padding of 16 and no offset,
  // while empty and filled both move the body down 12 and pad 16 + 6 = 22. Just the filled one
  // makes a label.
  for (const Case& c : {Case{QString(), false, 0, 16}, Case{QStringLiteral(""), false, 12, 22},
                        Case{QStringLiteral("接入手机"), true, 12, 22}}) {
    CompanionCard card(kLight, c.title);
    card.ContentLayout()->addWidget(new QLabel(QStringLiteral("内容")));
    card.resize(400, 200);
    card.show();
    // Lets the pending layout and resize events run; the positions read below are not settled
    // before that.
    QApplication::processEvents();
    EXPECT_EQ(card.Body()->y(), c.body_top) << c.title.toStdString();
    EXPECT_EQ(card.ContentLayout()->contentsMargins().top(), c.content_top);
    // Must stop the test on a mismatch, as the block below dereferences the label.
    ASSERT_EQ(card.TitleLabel() != nullptr, c.label);
    if (c.label) {
      EXPECT_EQ(card.TitleLabel()->text(), c.title);
      // Read by assistive technology as a heading with the title's text.
      QAccessibleInterface* title = QAccessible::queryAccessibleInterface(card.TitleLabel());
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->role(), QAccessible::Heading);
      EXPECT_EQ(title->text(QAccessible::Name), c.title);
      // Across the card's top edge, 14 in and 7 up.
      EXPECT_EQ(card.TitleLabel()->pos(), QPoint(14, 12 - 7));
    }
  }
}

TEST(CompanionCard, SurfaceIsCardFillOverTheGround) {
  for (const CompanionPalette& palette : {kLight, kDark}) {
    CardChromeFrame frame(palette);
    frame.setGraphicsEffect(nullptr);  // the shadow falls outside: not sampled
    const QImage image = Render(frame, {200, 100});
    const QColor veil = WithOpacity(palette.Ground(), kUltraThinMaterialOpacity);
    // These opacities repeat what the card surface uses in each scheme, so a change of the look
    // has to be made here as well.
    const QColor fill =
        WithOpacity(palette.CardFill(), palette.scheme == ColorScheme::kDark ? 0.55 : 0.72);
    // Two translucent layers over nothing: the surface's own colour.
    const double a1 = veil.alphaF(), a2 = fill.alphaF();
    // Source-over blending of the fill on the veil. If both theme colours are opaque, light gives
    // 0.72 + 0.30 * 0.28 = 0.804, or 205 of 255, and dark gives 0.55 + 0.30 * 0.45 = 0.685, or
    // 175.
    const double alpha = a2 + a1 * (1 - a2);
    auto channel = [&](double c1, double c2) {
      // Each colour is weighted by the share of it that shows; dividing by the total alpha undoes
      // the premultiplication, as the rendered image holds straight colours.
      return static_cast<int>(std::lround(255 * (c2 * a2 + c1 * a1 * (1 - a2)) / alpha));
    };
    const QColor expected(channel(veil.redF(), fill.redF()), channel(veil.greenF(), fill.greenF()),
                          channel(veil.blueF(), fill.blueF()),
                          static_cast<int>(std::lround(alpha * 255)));
    // The middle of the frame, well away from the light inner edge, which would brighten the
    // sample.
    EXPECT_TRUE(Near(image.pixelColor(100, 50), expected));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // rounded corner
  }
}

TEST(BrandMark, InitialsTileWithoutAnIcon) {
  // The mark prefers the application's icon, so a test that set one and left it would make the
  // checks below sample the wrong picture.
  ASSERT_TRUE(QApplication::windowIcon().isNull());
  CompanionBrandMark mark(kLight, 36);
  EXPECT_EQ(mark.size(), QSize(36, 36));
  QAccessibleInterface* hidden = QAccessible::queryAccessibleInterface(&mark);
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->state().invisible);
  const QImage image = Render(mark, {36, 36});
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // clipped corner
  // Near the top-leading end the gradient is the accent itself.
  QColor near_start = image.pixelColor(4, 4);
  EXPECT_GT(near_start.alpha(), 240);
  // Near compares alpha too. The sample may fall slightly short of opaque, which the line above
  // allows, so alpha is evened out and just the colour is judged.
  near_start.setAlpha(255);
  EXPECT_TRUE(Near(near_start, ToQColor(kLight.Accent())));
}

TEST(ConnectedClientChip, StatesLookAndText) {
  struct Case {
    CompanionPalette palette;
    ConnectedClientChipState state;
    const char* text;
    const char* help;
    core::RGBColor dot;
  };
  // Both shown states appear in both schemes. The label with tags must come through character for
  // character, in the accessible text as well.
  const Case cases[] = {
      {kLight, ConnectedClientChipState::Active("Pixel · Android"), "手机正在访问：Pixel · Android",
       "手机正在访问", kLight.Positive()},
      {kLight, ConnectedClientChipState::Stale("Pixel · Android"), "手机刚断开：Pixel · Android",
       "手机刚断开", kLight.Warning()},
      {kDark, ConnectedClientChipState::Active("2 台 · iOS"), "手机正在访问：2 台 · iOS",
       "手机正在访问", kDark.Positive()},
      {kDark, ConnectedClientChipState::Stale("<b>x</b>"), "手机刚断开：<b>x</b>", "手机刚断开",
       kDark.Warning()},
  };
  for (const Case& c : cases) {
    ConnectedClientChipView chip(c.palette);
    EXPECT_TRUE(chip.isHidden());
    chip.SetState(c.state);
    // isHidden reports the explicit hide flag, so it answers for the chip itself, whatever any
    // parent does.
    EXPECT_FALSE(chip.isHidden());
    EXPECT_EQ(chip.accessibleName(), QString::fromUtf8(c.text));
    EXPECT_EQ(chip.toolTip(), QString::fromUtf8(c.help));
    const auto* label = chip.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);  // a phone's name is never markup
    // Rendered at the size hint, the room a layout would give it, so that the dot has its real
    // position.
    const QImage image = Render(chip, chip.sizeHint());
    // The dot widget starts at x = 12 and is 11 wide, so its centre 17.5 rounds to pixel 18. That
    // lies well inside the dot's radius of 3.5, clear of the ring, which begins at 4.
    const QPoint dot = chip.DotCenter().toPoint();
    EXPECT_TRUE(Near(image.pixelColor(dot), ToQColor(c.dot)));

    // The same chip goes from shown to none, which must also clear the text left by the earlier
    // state.
    chip.SetState(ConnectedClientChipState::None());
    EXPECT_TRUE(chip.isHidden());
    EXPECT_TRUE(chip.accessibleName().isEmpty());
  }
}

TEST(ConnectedClientChip, LongNameStaysOnOneLine) {
  ConnectedClientChipView chip(kLight);
  chip.SetState(ConnectedClientChipState::Active(std::string(80, 'W') + " 的手机"));
  chip.adjustSize();
  ConnectedClientChipView short_chip(kLight);
  short_chip.SetState(ConnectedClientChipState::Active("W 的手机"));
  short_chip.adjustSize();
  // A wrapped label would make the long chip taller. Size hints are compared rather than sizes,
  // because adjustSize limits a top-level widget to a part of the screen.
  EXPECT_EQ(chip.sizeHint().height(), short_chip.sizeHint().height());
  // The fixed 12 + 11 + 7 + 12 = 42 of margins, dot and spacing counts ten times on the right, so
  // the long name must really take its full width to pass.
  EXPECT_GT(chip.sizeHint().width(), 10 * short_chip.sizeHint().width());
}

}  // namespace
}  // namespace korvalin::companion::widgets
