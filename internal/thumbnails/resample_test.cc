/*
 * Checks the resampling functions on small images whose expected pixels can be worked out by hand.
 * One helper writes a pixel's position into its colour, so a moved pixel tells where it came from
 * and a blended one shows its weights. The other fills an image with one colour, which a filter
 * has to give back unchanged. The last test rebuilds Downscale from the single scalers and
 * compares bytes, so it pins down the path taken as well as the size.
 */
#include "internal/thumbnails/resample.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace korvalin::thumbnails {
namespace {

// A width x height image whose pixel (x, y) has red x, green y, blue 7 and
// alpha 255 (sizes stay below 256).
Image Coordinates(int width, int height) {
  Image image = Image::Uninitialized(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return image;
}

// Walks the buffer as one run of four-byte pixels, without regard to rows.
Image Uniform(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image image = Image::Uninitialized(width, height);
  for (size_t i = 0; i < image.ByteSize(); i += 4) {
    image.rgba[i] = r, image.rgba[i + 1] = g, image.rgba[i + 2] = b, image.rgba[i + 3] = a;
  }
  return image;
}

// The longer side becomes the edge and the other follows in proportion, rounded to the nearest
// pixel: 999 * 384 / 1000 = 383.6 gives 384. For 10000 x 1 the short side would come to 0.04 and
// is held at 1, while a side that starts at 0 stays 0.
TEST(TargetSizeTest, Cases) {
  struct Case {
    std::string_view name;
    int width, height, edge, want_width, want_height;
  };
  const Case kCases[] = {
      {"landscape", 4000, 3000, 384, 384, 288},
      {"portrait", 3000, 4000, 384, 288, 384},
      {"rounds up past .5", 1000, 999, 384, 384, 384},
      {"not enlarged", 300, 200, 384, 300, 200},
      {"exactly the edge", 384, 100, 384, 384, 100},
      {"thin line keeps one pixel", 10000, 1, 384, 384, 1},
      {"1920x1080", 1920, 1080, 384, 384, 216},
      {"empty", 0, 10, 384, 0, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [w, h] = TargetSize(c.width, c.height, c.edge);
    EXPECT_EQ(w, c.want_width);
    EXPECT_EQ(h, c.want_height);
  }
}

// Orientations 5 to 8 swap the sides, so 3 x 2 becomes 2 x 3. Under 6 the first output pixel is
// source (0, 1), the bottom left corner, which is a quarter turn clockwise. The value 9 lies
// outside the range and leaves the image as it is.
TEST(OrientTest, EveryOrientationMovesPixelsAsTheTableSays) {
  // 3 x 2 source; each output pixel names its source pixel by (red, green).
  const Image source = Coordinates(3, 2);
  struct Case {
    int orientation;
    int width, height;
    std::vector<std::pair<int, int>> pixels;  // row by row
  };
  const Case kCases[] = {
      {1, 3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {2, 3, 2, {{2, 0}, {1, 0}, {0, 0}, {2, 1}, {1, 1}, {0, 1}}},
      {3, 3, 2, {{2, 1}, {1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}}},
      {4, 3, 2, {{0, 1}, {1, 1}, {2, 1}, {0, 0}, {1, 0}, {2, 0}}},
      {5, 2, 3, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
      {6, 2, 3, {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}}},
      {7, 2, 3, {{2, 1}, {2, 0}, {1, 1}, {1, 0}, {0, 1}, {0, 0}}},
      {8, 2, 3, {{2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}},
      {9, 3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.orientation);
    // Orient is handed its image by move, so each case gets its own copy of the shared source.
    Image copy = Image::Uninitialized(source.width, source.height);
    std::copy(source.rgba.get(), source.rgba.get() + source.ByteSize(), copy.rgba.get());

    Image out = Orient(std::move(copy), c.orientation);

    // Both sizes are asserted first because the loop below indexes the output and the table by
    // them.
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);
    for (int i = 0; i < c.width * c.height; ++i) {
      const uint8_t* p = out.rgba.get() + i * 4;
      EXPECT_EQ(std::make_pair(int{p[0]}, int{p[1]}), c.pixels[i]) << "pixel " << i;
    }
  }
}

TEST(ApproxBiLinearTest, SamplesBetweenTheTwoNearestPixels) {
  // 4 -> 2 across: centres fall at 0.5 and 2.5, halfway between pixels, so
  // red is trunc((0 * 257 + 1 * 257) / 2) >> 8 = 0 and trunc(5 * 257 / 2) >> 8 = 2.
  Image out = ScaleApproxBiLinear(Coordinates(4, 1), 2, 1);

  EXPECT_EQ(out.rgba[0], 0);
  EXPECT_EQ(out.rgba[4], 2);
  // Blue and alpha are the same in both neighbours, so a blend with weights summing to one returns
  // them exactly.
  EXPECT_EQ(out.rgba[2], 7);
  EXPECT_EQ(out.rgba[3], 255);

  // Enlarging clamps at both edges to the first and last pixel.
  Image up = ScaleApproxBiLinear(Coordinates(2, 1), 8, 1);
  // The outer centres fall at 0.5 * 2 / 8 - 0.5 = -0.375 and 7.5 * 2 / 8 - 0.5 = 1.375, both
  // outside the source's 0..1.
  EXPECT_EQ(up.rgba[0], 0);
  EXPECT_EQ(up.rgba[7 * 4], 1);
}

TEST(KernelScaleTest, UniformImagesStayUniformAndOpaque) {
  for (auto scale : {ScaleCatmullRom, ScaleBiLinear}) {
    // Neither 97 / 23 nor 61 / 40 is a whole number, so the filter weights differ from one output
    // pixel to the next, and each set still has to sum to one.
    Image out = scale(Uniform(97, 61, 200, 100, 50, 255), 23, 40);
    ASSERT_EQ(out.width, 23);
    ASSERT_EQ(out.height, 40);
    for (size_t i = 0; i < out.ByteSize(); i += 4) {
      // 200 * 257 = 51400 through the 0..1 range comes back as 51400 >> 8 = 200.
      ASSERT_EQ(out.rgba[i], 200) << i;
      ASSERT_EQ(out.rgba[i + 1], 100) << i;
      ASSERT_EQ(out.rgba[i + 2], 50) << i;
      ASSERT_EQ(out.rgba[i + 3], 255) << i;
    }
  }
}

TEST(KernelScaleTest, OvershootNeverExceedsAlpha) {
  // A hard edge between opaque white and transparent: Catmull-Rom's negative
  // lobes must not leave colour brighter than its alpha.
  Image source = Uniform(40, 4, 255, 255, 255, 255);
  for (int y = 0; y < 4; ++y) {
    // Colour is cleared along with alpha, so the input itself already keeps colour at or below
    // alpha.
    for (int x = 20; x < 40; ++x) std::fill_n(source.Row(y) + x * 4, 4, 0);
  }

  Image out = ScaleCatmullRom(source, 13, 2);

  for (size_t i = 0; i < out.ByteSize(); i += 4) {
    EXPECT_LE(out.rgba[i], out.rgba[i + 3]) << i;
  }
}

TEST(DownscaleTest, LargeReductionsTakeTheCheapPassFirst) {
  const Image source = Coordinates(200, 100);
  // Downscale consumes its argument, while source is still needed for the expected images.
  auto copy = [&] {
    Image c = Image::Uninitialized(source.width, source.height);
    std::copy(source.rgba.get(), source.rgba.get() + source.ByteSize(), c.rgba.get());
    return c;
  };

  Image two_pass = Downscale(copy(), 50);  // 50 x 25: at least 2x on both axes
  // The cheap pass stops at twice the target, 100 x 50, and leaves the last halving to
  // Catmull-Rom.
  Image expected = ScaleCatmullRom(ScaleApproxBiLinear(source, 100, 50), 50, 25);
  Image one_pass = Downscale(copy(), 120);  // 120 x 60: less than 2x
  Image expected_one = ScaleCatmullRom(source, 120, 60);

  ASSERT_EQ(two_pass.width, 50);
  ASSERT_EQ(two_pass.height, 25);
  // The sizes are asserted above because this form of std::equal takes the second buffer's length
  // on trust.
  EXPECT_TRUE(std::equal(two_pass.rgba.get(), two_pass.rgba.get() + two_pass.ByteSize(),
                         expected.rgba.get()));
  ASSERT_EQ(one_pass.width, 120);
  EXPECT_TRUE(std::equal(one_pass.rgba.get(), one_pass.rgba.get() + one_pass.ByteSize(),
                         expected_one.rgba.get()));
  EXPECT_EQ(Downscale(copy(), 500).width, 200);  // never enlarged
}

}  // namespace
}  // namespace korvalin::thumbnails
