// Landmark plausibility, the similarity fit, alignment onto the template,
// bilinear sampling, and the recogniser's input and output scaling.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "internal/face/face_internal.h"
#include "internal/face/face_testing.h"

namespace korvalin::face::internal {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::FloatEq;

using fixtures::TemplateLandmarks;
using fixtures::View;

// `landmarks` turned by `degrees` around (cx, cy).
Landmarks Rotated(Landmarks landmarks, double degrees, double cx, double cy) {
  const double t = degrees * std::numbers::pi / 180;
  for (Point& p : landmarks) {
    // Both differences are saved before p is overwritten, because each new coordinate needs both
    // old ones.
    const double x = p.x - cx, y = p.y - cy;
    p = {cx + x * std::cos(t) - y * std::sin(t), cy + x * std::sin(t) + y * std::cos(t)};
  }
  return landmarks;
}

// The distance between the eyes of the template scaled by 1.
double TemplateEyeDistance() {
  // Points 0 and 1 are the eyes. Dividing a wanted distance by this result gives the scale for
  // TemplateLandmarks, which is how the cases below hit 18.01 or 71.99 pixels.
  return std::hypot(kAlignmentTemplate[1].x - kAlignmentTemplate[0].x,
                    kAlignmentTemplate[1].y - kAlignmentTemplate[0].y);
}

// Starts from a face that passes and changes one thing per case, so that a wrong answer points at
// the rule concerned. Pairs just inside and just outside a limit pin its value.
TEST(LandmarksPlausibleTest, Cases) {
  const Box square{0, 0, 100, 100};
  // Shrinks the 112-unit template frame to the 100-pixel box.
  const double k = 100.0 / 112;
  const Landmarks face = TemplateLandmarks(k, 0, 0);
  // Hands each case a changed copy; the base face itself is never altered.
  auto with = [&](auto change) {
    Landmarks l = face;
    change(l);
    return l;
  };
  const double d = TemplateEyeDistance();

  struct Case {
    const char* name;
    Landmarks landmarks;
    Box box;
    bool want;
  };
  // Turning by 30 degrees leaves the residual alone, since the fit absorbs it, while half a turn
  // swaps the order of the eyes. The one-pixel box fails because its sides must exceed 1. The NaN
  // case fails at the test that the nose lies above the mouth, as that comparison is false.
  const Case kCases[] = {
      {"template", face, square, true},
      {"turned 30 degrees", Rotated(face, 30, 50, 50), square, true},
      {"turned upside down", Rotated(face, 180, 50, 50), square, false},
      {"mirrored eyes", with([](Landmarks& l) { std::swap(l[0], l[1]); }), square, false},
      {"eyes one above the other", with([](Landmarks& l) { l[1].x = l[0].x; }), square, false},
      {"mirrored mouth", with([](Landmarks& l) { std::swap(l[3], l[4]); }), square, false},
      {"nose above the eyes", with([](Landmarks& l) { l[2].y = l[0].y - 5; }), square, false},
      {"nose below the mouth", with([](Landmarks& l) { l[2].y = l[3].y + 5; }), square, false},
      {"nose far left of the eyes", with([](Landmarks& l) { l[2].x = l[0].x - 20; }), square,
       false},
      {"eyes turned far apart in height", Rotated(TemplateLandmarks(60 / d, 20, 0), 60, 50, 50),
       square, false},
      // Scaled template faces fit with no residual: only the eye distance
      // (18 to 72 pixels in a 100-pixel box) decides.
      {"eyes 18.01 apart", TemplateLandmarks(18.01 / d, 30, 30), square, true},
      {"eyes 17.99 apart", TemplateLandmarks(17.99 / d, 30, 30), square, false},
      {"eyes 71.99 apart", TemplateLandmarks(71.99 / d, 0, 0), square, true},
      {"eyes 72.01 apart", TemplateLandmarks(72.01 / d, 0, 0), square, false},
      {"aspect 0.55", face, {0, 0, 55, 100}, true},
      {"aspect below 0.55", face, {0, 0, 54.9, 100}, false},
      {"aspect 1.45", face, {0, 0, 145, 100}, true},
      {"aspect above 1.45", face, {0, 0, 145.1, 100}, false},
      {"box of one pixel", face, {0, 0, 1, 1}, false},
      // Mouth corners lowered: residual 7.2 still fits, 8.5 does not.
      {"mouth 30 lower", with([](Landmarks& l) { l[3].y += 30, l[4].y += 30; }), square, true},
      {"mouth 40 lower", with([](Landmarks& l) { l[3].y += 40, l[4].y += 40; }), square, false},
      {"landmark not a number",
       with([](Landmarks& l) { l[4].y = std::numeric_limits<double>::quiet_NaN(); }), square,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    EXPECT_EQ(LandmarksPlausible(c.landmarks, c.box), c.want);
  }
}

TEST(LandmarkTemplateResidualTest, Cases) {
  // A scaled and shifted template is still a similarity of it, so its residual is zero up to
  // rounding.
  const Landmarks face = TemplateLandmarks(0.7, 12, 34);
  Landmarks mouth_lower = TemplateLandmarks(100.0 / 112, 0, 0);
  // The same change as the "mouth 40 lower" case above; the exact residual shows how far it lies
  // over the limit of 8.
  mouth_lower[3].y += 40;
  mouth_lower[4].y += 40;
  Landmarks one_place;
  // Five equal points have no spread, so there is no fit and hence no residual.
  one_place.fill({5, 5});

  EXPECT_NEAR(*LandmarkTemplateResidual(face), 0, 1e-9);
  EXPECT_NEAR(*LandmarkTemplateResidual(Rotated(face, -25, 0, 0)), 0, 1e-9);
  EXPECT_NEAR(*LandmarkTemplateResidual(mouth_lower), 8.4994486753, 1e-6);
  EXPECT_FALSE(LandmarkTemplateResidual(one_place).has_value());
}

TEST(EstimateSimilarityTest, RecoversTheTransform) {
  // A turn without scaling, as 0.8 * 0.8 + 0.6 * 0.6 = 1, followed by a shift.
  const Similarity want{0.8, 0.6, 5, -3};
  std::vector<Point> from(kAlignmentTemplate.begin(), kAlignmentTemplate.end());
  std::vector<Point> to;
  for (const Point& p : from) {
    // The formula is spelled out here, so the expected points do not depend on the code under
    // test.
    to.push_back({want.a * p.x - want.b * p.y + want.tx, want.b * p.x + want.a * p.y + want.ty});
  }

  std::optional<Similarity> got = EstimateSimilarity(from, to);

  ASSERT_TRUE(got.has_value());
  // The points match exactly, so the fit should return the transform itself. The shift gets a
  // looser bound because it is computed from a and b multiplied by the centroid, which enlarges
  // their rounding errors.
  EXPECT_NEAR(got->a, want.a, 1e-12);
  EXPECT_NEAR(got->b, want.b, 1e-12);
  EXPECT_NEAR(got->tx, want.tx, 1e-9);
  EXPECT_NEAR(got->ty, want.ty, 1e-9);
}

TEST(EstimateSimilarityTest, Refusals) {
  const std::vector<Point> two = {{0, 0}, {1, 0}};
  const std::vector<Point> two_up = {{0, 0}, {0, 2}};
  const std::vector<Point> one = {{0, 0}};
  const std::vector<Point> same = {{3, 3}, {3, 3}, {3, 3}};
  // The points lie 0.00025 either side of their mean, so the spread is 2 * 0.00025 squared, or
  // 0.000000125, which is under the limit though not zero.
  const std::vector<Point> almost_same = {{3, 3}, {3.0005, 3}};

  // Two points fit exactly: a quarter turn and a doubling.
  std::optional<Similarity> fit = EstimateSimilarity(two, two_up);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->a, 0, 1e-12);
  EXPECT_NEAR(fit->b, 2, 1e-12);

  EXPECT_FALSE(EstimateSimilarity(one, one).has_value());
  EXPECT_FALSE(EstimateSimilarity(two, same).has_value());  // lengths differ
  // The lengths agree here, so the refusal comes from the zero spread.
  EXPECT_FALSE(EstimateSimilarity(same, same).has_value());
  EXPECT_FALSE(EstimateSimilarity(almost_same, two).has_value());  // spread below 1e-6
}

// An opaque picture of 4 x 4 blocks, each of its own colour, so that a
// sample near a block's centre mixes only that colour, whatever the last
// bits of the fitted transform. Those bits still reach the result: a mix
// of v with itself may come out a hair below v, which the sampler
// truncates to v - 1, so samples are compared within one level.
thumbnails::Image BlockImage(int width, int height) {
  // The memory starts undefined, so the loops must write all four channels of each pixel.
  thumbnails::Image image = thumbnails::Image::Uninitialized(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.Row(y) + 4 * x;
      // In a 200-pixel image red reaches 49 * 5 = 245. Green and blue pass 255 and wrap in the
      // cast, for example 37 * 7 = 259 to 3, but blocks next to each other still differ.
      p[0] = static_cast<uint8_t>(x / 4 * 5);
      p[1] = static_cast<uint8_t>(y / 4 * 7);
      p[2] = static_cast<uint8_t>((x / 4 + y / 4) * 3);
      p[3] = 255;
    }
  }
  return image;
}

std::array<uint8_t, 4> Pixel(const thumbnails::Image& image, int x, int y) {
  const uint8_t* p = image.Row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// Compares all four channels, alpha included, and allows a difference of one level in each. The
// size of the argument is not checked, so both sides must have four elements.
MATCHER_P(Near, want, "") {
  for (size_t c = 0; c < 4; ++c) {
    if (std::abs(int{arg[c]} - int{want[c]}) > 1) return false;
  }
  return true;
}

// Crop pixels lie row after row without gaps, four bytes each.
std::array<uint8_t, 4> CropPixel(const Crop& crop, int x, int y) {
  const uint8_t* p = crop.rgba.data() + (static_cast<size_t>(y) * crop.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// True for the two middle positions of a block. At position 0 a coordinate a hair too small would
// mix in the block before, and at position 3 one a hair too large would mix in the block after.
bool InsideBlock(int v) { return v % 4 == 1 || v % 4 == 2; }

TEST(AlignFaceTest, TemplateFaceIsCutOutUnchanged) {
  const thumbnails::Image image = BlockImage(200, 200);

  // At scale 1 and shifted by (10, 20), crop pixel (j, i) shows image pixel (j + 10, i + 20).
  std::optional<Crop> crop = AlignFace(View(image), 112, TemplateLandmarks(1, 10, 20));

  ASSERT_TRUE(crop.has_value());
  ASSERT_EQ(crop->width, 112);
  ASSERT_EQ(crop->height, 112);
  int checked = 0;
  for (int i = 0; i < 112; ++i) {
    for (int j = 0; j < 112; ++j) {
      // The block test applies to the image position, not the crop position, because the blocks
      // are laid out in the image.
      if (!InsideBlock(j + 10) || !InsideBlock(i + 20)) continue;
      ASSERT_THAT(CropPixel(*crop, j, i), Near(Pixel(image, j + 10, i + 20))) << j << "," << i;
      ++checked;
    }
  }
  // Half of the 112 positions on each axis are inside a block. The count makes sure that the loop
  // did not skip its way to a pass.
  EXPECT_EQ(checked, 56 * 56);
}

TEST(AlignFaceTest, LargerFaceIsShrunk) {
  const thumbnails::Image image = BlockImage(200, 200);

  std::optional<Crop> crop = AlignFace(View(image), 112, TemplateLandmarks(2, 1, 1));

  ASSERT_TRUE(crop.has_value());
  // Crop pixel (j, i) shows image pixel (2j + 1, 2i + 1).
  EXPECT_THAT(CropPixel(*crop, 0, 0), Near(Pixel(image, 1, 1)));
  // The image positions 1, 41, 81 and 197 all leave 1 when divided by 4, so the samples fall
  // inside blocks.
  EXPECT_THAT(CropPixel(*crop, 40, 20), Near(Pixel(image, 81, 41)));
  EXPECT_THAT(CropPixel(*crop, 98, 98), Near(Pixel(image, 197, 197)));
  // Beyond the image: transparent black.
  EXPECT_EQ(CropPixel(*crop, 105, 10), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // Row 111 maps to image row 2 * 111 + 1 = 223, past the last row, 199; in the check before,
  // column 105 maps to 211 in the same way.
  EXPECT_EQ(CropPixel(*crop, 10, 111), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(AlignFaceTest, CropReachingPastTheImageIsTransparentBlackThere) {
  const thumbnails::Image image = fixtures::SolidImage(100, 100, 90, 120, 150);

  // Shifted left by 30, crop column j shows image column j - 30, so the first 30 columns lie
  // outside the image.
  std::optional<Crop> crop = AlignFace(View(image), 112, TemplateLandmarks(1, -30, 0));

  ASSERT_TRUE(crop.has_value());
  for (int i = 0; i < 100; i += 9) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CropPixel(*crop, 0, i), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // Column 28 shows image column -2 and column 31 shows column 1. The two columns between them
    // touch the edge, where the last bits of the fit could mix inside with outside, so they are
    // left out.
    EXPECT_EQ(CropPixel(*crop, 28, i), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_THAT(CropPixel(*crop, 31, i), Near(std::array<uint8_t, 4>{90, 120, 150, 255}));
  }
}

TEST(AlignFaceTest, Refusals) {
  const thumbnails::Image image = fixtures::SolidImage(10, 10, 1, 2, 3);
  Landmarks one_place;
  one_place.fill({5, 5});

  // Sizes of zero and below are refused before anything is allocated; a size of 1, checked last,
  // is the smallest that works.
  EXPECT_FALSE(AlignFace(View(image), 0, TemplateLandmarks(1, 0, 0)).has_value());
  EXPECT_FALSE(AlignFace(View(image), -112, TemplateLandmarks(1, 0, 0)).has_value());
  EXPECT_FALSE(AlignFace(View(image), 112, one_place).has_value());
  EXPECT_TRUE(AlignFace(View(image), 1, TemplateLandmarks(1, 0, 0)).has_value());
}

TEST(SampleBilinearTest, Cases) {
  thumbnails::Image image = thumbnails::Image::Uninitialized(2, 2);
  // The top row is red at 100 and 200, the bottom row green at 100 and 200, so the result shows
  // which neighbours were mixed.
  const uint8_t pixels[] = {100, 0, 0, 255, 200, 0, 0, 255, 0, 100, 0, 255, 0, 200, 0, 255};
  std::copy(std::begin(pixels), std::end(pixels), image.rgba.get());
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* name;
    double x, y;
    std::array<uint8_t, 4> want;
  };
  // At x = 1.5 half the weight is outside: 200 * 0.5 = 100 for red and 255 * 0.5 = 127.5, cut to
  // 127, for alpha. At x = -0.25 three quarters are inside, giving 75 and 191. In the middle, red
  // is (100 + 200) / 4 = 75. Coordinates far outside give transparent black, but a NaN gives
  // opaque black.
  const Case kCases[] = {
      {"on a pixel", 0, 0, {100, 0, 0, 255}},
      {"on the last pixel", 1, 1, {0, 200, 0, 255}},
      {"between two", 0.5, 0, {150, 0, 0, 255}},
      {"between four", 0.5, 0.5, {75, 75, 0, 255}},
      {"truncated, not rounded", 0.9999, 0, {199, 0, 0, 255}},
      {"half past the right edge", 1.5, 0, {100, 0, 0, 127}},
      {"a quarter before the left edge", -0.25, 0, {75, 0, 0, 191}},
      {"far outside", 10, 10, {0, 0, 0, 0}},
      {"very far outside", -1e300, 0, {0, 0, 0, 0}},
      {"not a number", nan, 0, {0, 0, 0, 255}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    EXPECT_EQ(SampleBilinear(View(image), c.x, c.y), c.want);
  }
}

TEST(FaceToTensorTest, RedGreenBluePlanesComposited) {
  // At 112 x 112 the crop already has the tensor's size, so each tensor value can be traced to one
  // crop pixel.
  Crop crop{112, 112, std::vector<uint8_t>(112 * 112 * 4)};
  for (size_t i = 0; i < crop.rgba.size(); i += 4) {
    crop.rgba[i] = 10, crop.rgba[i + 1] = 20, crop.rgba[i + 2] = 30, crop.rgba[i + 3] = 255;
  }
  // Overwrites one pixel; the offset is in pixels first, then times four bytes.
  auto set = [&](int x, int y, std::array<uint8_t, 4> v) {
    std::copy(v.begin(), v.end(), crop.rgba.begin() + (y * 112 + x) * 4);
  };
  set(5, 0, {200, 100, 50, 0});    // transparent: nothing of it shows
  set(6, 0, {200, 100, 50, 128});  // half: premultiplied on the 16-bit scale
  set(111, 111, {1, 2, 3, 255});

  std::vector<float> tensor = FaceToTensor(crop);

  ASSERT_EQ(tensor.size(), 3u * 112 * 112);
  // The tensor holds a whole plane for each colour, 112 * 112 = 12544 values, instead of
  // interleaving the channels.
  auto at = [&](int c, int x, int y) { return tensor[c * 12544 + y * 112 + x]; };
  EXPECT_EQ(at(0, 0, 0), 10);
  EXPECT_EQ(at(1, 0, 0), 20);
  EXPECT_EQ(at(2, 0, 0), 30);
  EXPECT_EQ(at(0, 5, 0), 0);
  EXPECT_EQ(at(2, 5, 0), 0);
  EXPECT_EQ(at(0, 6, 0), 100);  // (200 * 128 * 257 / 255) >> 8
  // Green is (100 * 128 * 257 / 255) >> 8 = 12900 >> 8 = 50, and blue is 6450 >> 8 = 25.
  EXPECT_EQ(at(1, 6, 0), 50);
  EXPECT_EQ(at(2, 6, 0), 25);
  // The last pixel of each plane shows that the indexing holds up to the far corner.
  EXPECT_EQ(at(0, 111, 111), 1);
  EXPECT_EQ(at(1, 111, 111), 2);
  EXPECT_EQ(at(2, 111, 111), 3);
}

TEST(FaceToTensorTest, OtherSizesAreResampled) {
  // Half the tensor's side length. A single flat colour is used because resampling must return it
  // unchanged, so exact values can be expected.
  Crop crop{56, 56, std::vector<uint8_t>(56 * 56 * 4)};
  for (size_t i = 0; i < crop.rgba.size(); i += 4) {
    crop.rgba[i] = 40, crop.rgba[i + 1] = 50, crop.rgba[i + 2] = 60, crop.rgba[i + 3] = 255;
  }

  std::vector<float> tensor = FaceToTensor(crop);

  ASSERT_EQ(tensor.size(), 3u * 112 * 112);
  // The first plane is red and the last is blue, so these two checks also fix the plane order.
  EXPECT_THAT(std::vector<float>(tensor.begin(), tensor.begin() + 12544), Each(40.0f));
  EXPECT_THAT(std::vector<float>(tensor.begin() + 2 * 12544, tensor.end()), Each(60.0f));
}

TEST(NormalizeEmbeddingTest, Cases) {
  std::vector<float> three_four = {3, 4};
  // A vector of zeros has no direction; it must stay zero and not turn into NaN through a division
  // by its length.
  std::vector<float> zero(128, 0.0f);
  // The length is 7 * sqrt(128), so every element becomes 1 / sqrt(128) whatever the common value
  // was.
  std::vector<float> flat(128, 7.0f);
  std::vector<float> negative = {-2, 0, 0, 0};

  // Works in place, so the vectors themselves are checked afterwards.
  NormalizeEmbedding(three_four);
  NormalizeEmbedding(zero);
  NormalizeEmbedding(flat);
  NormalizeEmbedding(negative);

  // ElementsAre compares floats exactly, so the expected values are formed by multiplying with the
  // rounded reciprocal of the length; 3 / 5 could differ in the last bit.
  EXPECT_THAT(three_four,
              ElementsAre(3 * static_cast<float>(1 / 5.0), 4 * static_cast<float>(1 / 5.0)));
  EXPECT_THAT(zero, Each(0.0f));
  EXPECT_THAT(flat, Each(FloatEq(static_cast<float>(1 / std::sqrt(128.0)))));
  // Dividing by the length 2 keeps the sign.
  EXPECT_THAT(negative, ElementsAre(-1.0f, 0.0f, 0.0f, 0.0f));
}

}  // namespace
}  // namespace korvalin::face::internal
