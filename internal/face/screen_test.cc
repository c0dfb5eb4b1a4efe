// The filters that every detector candidate passes before it is embedded:
// size, area share, quality, bounds, landmarks, alignment; each at its
// boundary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/face/face_internal.h"
#include "internal/face/face_testing.h"

namespace korvalin::face::internal {
namespace {

using fixtures::TemplateFace;
using fixtures::View;

TEST(AreaQualityTest, Cases) {
  struct Case {
    double share;
    float want;
  };
  const Case kCases[] = {
      {-1, 0},           {0, 0},    {0.003, 0.012f}, {0.004, 0.016f}, {0.005, 0.02f}, {0.1, 0.4f},
      {0.2499, 0.9996f}, {0.25, 1}, {0.9, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.share);

    EXPECT_EQ(AreaQuality(c.share), c.want);
  }
}

struct ScreenCase {
  const char* name;
  int width, height;  // of the image
  Box box;
  std::string_view want;              // reason; empty: accepted
  std::optional<float> quality = {};  // checked when given
};

void RunScreenCases(const std::vector<ScreenCase>& cases) {
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const thumbnails::Image image = fixtures::SolidImage(c.width, c.height, 120, 110, 100);

    Screened got = Screen(View(image), TemplateFace(c.box));

    EXPECT_EQ(got.reason, c.want);
    if (c.want.empty()) {
      const double width = c.width, height = c.height;
      if (c.quality) {
        EXPECT_EQ(got.detection.quality, *c.quality);
      }
      EXPECT_EQ(got.detection.x, static_cast<float>(c.box.left / width));
      EXPECT_EQ(got.detection.y, static_cast<float>(c.box.top / height));
      EXPECT_EQ(got.detection.w, static_cast<float>((c.box.right - c.box.left) / width));
      EXPECT_EQ(got.detection.h, static_cast<float>((c.box.bottom - c.box.top) / height));
      EXPECT_EQ(got.crop.width, 112);
      EXPECT_EQ(got.crop.height, 112);
      EXPECT_TRUE(got.detection.embedding.empty());
    }
  }
}

TEST(ScreenTest, SizeBoundaries) {
  // 300 x 300 keeps these boxes well above the area share.
  RunScreenCases({
      {"31.4 wide", 300, 300, {100, 100, 131.4, 140}, kRejectSize},
      {"31.5 wide rounds to 32",
       300,
       300,
       {100, 100, 131.5, 140},
       "",
       static_cast<float>(4 * (31.5 * 40 / 90000))},
      {"31.4 high", 300, 300, {100, 100, 140, 131.4}, kRejectSize},
      {"31.5 high rounds to 32",
       300,
       300,
       {100, 100, 140, 131.5},
       "",
       static_cast<float>(4 * (40 * 31.5 / 90000))},
  });
}

TEST(ScreenTest, AreaAndQualityBoundaries) {
  // In 1000 x 1000, a box of 62.5 x 80 covers 0.5 %, 50 x 80 covers 0.4 %,
  // 50 x 60 exactly 0.3 %.
  RunScreenCases({
      {"0.3 % passes the area test, not the quality test",
       1000,
       1000,
       {100, 100, 150, 160},
       kRejectSize},
      {"below 0.3 %", 1000, 1000, {100, 100, 149, 160}, kRejectSize},
      {"0.4 %: quality 0.016", 1000, 1000, {100, 100, 150, 180}, kRejectSize},
      {"0.5 %: quality 0.02", 1000, 1000, {100, 100, 162.5, 180}, "", 0.02f},
      {"25 %: quality 1", 1000, 1000, {100, 100, 600, 600}, "", 1},
      {"36 %: quality 1", 1000, 1000, {100, 100, 700, 700}, "", 1},
  });
}

TEST(ScreenTest, BoundsBoundaries) {
  // A box may reach 0.001 of the image's size past each edge. In a
  // 1024-pixel image that is 1.024 pixels, and the fractions come out as
  // exactly the doubles nearest to -0.001 and 1.001.
  RunScreenCases({
      {"0.001 past the left", 1024, 1024, {-1.024, 100, 398.976, 500}, ""},
      {"beyond 0.001 past the left", 1024, 1024, {-1.1, 100, 398.9, 500}, kRejectBounds},
      {"0.001 past the top", 1024, 1024, {100, -1.024, 500, 398.976}, ""},
      {"beyond 0.001 past the top", 1024, 1024, {100, -1.1, 500, 398.9}, kRejectBounds},
      {"0.001 past the right", 1024, 1024, {625, 100, 1025.024, 500}, ""},
      {"beyond 0.001 past the right", 1024, 1024, {625, 100, 1025.1, 500}, kRejectBounds},
      {"0.001 past the bottom", 1024, 1024, {100, 625, 500, 1025.024}, ""},
      {"beyond 0.001 past the bottom", 1024, 1024, {100, 625, 500, 1025.1}, kRejectBounds},
      {"whole image", 1024, 1024, {0, 0, 1024, 1024}, "", 1},
  });
}

TEST(ScreenTest, LandmarksAndOrder) {
  const thumbnails::Image image = fixtures::SolidImage(400, 300, 50, 60, 70);
  const Box box{100, 50, 200, 170};
  fixtures::Face mirrored = TemplateFace(box);
  std::swap(mirrored.kps[0], mirrored.kps[1]);
  fixtures::Face small_and_mirrored = TemplateFace({10, 10, 30, 30});
  std::swap(small_and_mirrored.kps[0], small_and_mirrored.kps[1]);
  fixtures::Face out_and_mirrored = TemplateFace({-50, 10, 50, 110});
  std::swap(out_and_mirrored.kps[0], out_and_mirrored.kps[1]);

  EXPECT_EQ(Screen(View(image), TemplateFace(box)).reason, "");
  EXPECT_EQ(Screen(View(image), mirrored).reason, kRejectLandmarks);
  // The first failing test names the reason.
  EXPECT_EQ(Screen(View(image), small_and_mirrored).reason, kRejectSize);
  EXPECT_EQ(Screen(View(image), out_and_mirrored).reason, kRejectBounds);
}

TEST(ScreenTest, AcceptedFaceCropShowsTheFace) {
  // Grey picture with a red square where the template face sits.
  thumbnails::Image image = fixtures::SolidImage(400, 400, 128, 128, 128);
  for (int y = 150; y < 250; ++y) {
    for (int x = 150; x < 250; ++x) {
      uint8_t* p = image.Row(y) + 4 * x;
      p[0] = 250, p[1] = 10, p[2] = 10;
    }
  }

  Screened got = Screen(View(image), TemplateFace({150, 150, 262, 262}));

  ASSERT_EQ(got.reason, "");
  // The crop maps 1:1 onto the box: red in its top left, grey beyond 100.
  const uint8_t* first = got.crop.rgba.data();
  const uint8_t* last = got.crop.rgba.data() + (111 * 112 + 111) * 4;
  // Within one level: the fitted transform is exact only to the last bits.
  EXPECT_NEAR(first[0], 250, 1);
  EXPECT_NEAR(first[1], 10, 1);
  EXPECT_NEAR(last[0], 128, 1);
  EXPECT_NEAR(last[3], 255, 1);
}

}  // namespace
}  // namespace korvalin::face::internal
