#include "internal/perceptual/perceptual.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/perceptual/perceptual_internal.h"

namespace korvalin::perceptual {
namespace {

// An opaque image whose pixel (x, y) is gray level `level(x, y)`.
Image GrayImage(int width, int height, const std::function<uint8_t(int, int)>& level) {
  Image image{width, height, {}};
  image.rgba.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t v = level(x, y);
      image.rgba.insert(image.rgba.end(), {v, v, v, 255});
    }
  }
  return image;
}

Image Uniform(int width, int height, uint8_t level) {
  return GrayImage(width, height, [level](int, int) { return level; });
}

std::array<uint8_t, 64> Filled(uint8_t level) {
  std::array<uint8_t, 64> means;
  means.fill(level);
  return means;
}

TEST(ComputeTest, UniformImages) {
  struct Case {
    std::string name;
    Image image;
    uint8_t level;
  };
  // Sizes that make the resampling weights awkward fractions as well as
  // plain ones; a uniform image must stay uniform whatever the weights.
  const Case kCases[] = {
      {"gray 64x64", Uniform(64, 64, 128), 128},        {"gray 100x37", Uniform(100, 37, 77), 77},
      {"gray 5x3, scaled up", Uniform(5, 3, 200), 200}, {"white 33x31", Uniform(33, 31, 255), 255},
      {"black 64x64", Uniform(64, 64, 0), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    const Signature got = Compute(c.image);

    // Every sample equals the mean (0 is at least 0 too): all ones.
    EXPECT_EQ(got.average_hash, ~uint64_t{0});
    EXPECT_EQ(got.difference_hash, 0u);
    EXPECT_EQ(got.block_means, Filled(c.level));
    EXPECT_TRUE(got.Valid());
  }
}

TEST(ComputeTest, HalfBlackHalfWhite) {
  const Image image = GrayImage(64, 64, [](int x, int) { return x < 32 ? 0 : 255; });

  const Signature got = Compute(image);

  // Each row of samples is 0 0 0 0 255 255 255 255 against the mean 127.
  EXPECT_EQ(got.average_hash, 0x0F0F0F0F0F0F0F0Fu);
  std::array<uint8_t, 64> want_means;
  for (int k = 0; k < 64; ++k) want_means[k] = k % 8 < 4 ? 0 : 255;
  EXPECT_EQ(got.block_means, want_means);
  // Nine columns over 64 pixels: column 4 sits at x = 31.5, halfway across the
  // edge, so a row reads 0 0 0 0 127 255 255 255 255 and only the two pairs
  // touching the edge are rising.
  EXPECT_EQ(got.difference_hash, 0x1818181818181818u);
  EXPECT_TRUE(got.Valid());
}

TEST(ComputeTest, HorizontalGradient) {
  // 32 pixels wide: the 32 x 32 gray image takes each source column as it is,
  // and gray level 8x survives the 16-bit round trip unchanged.
  const Image image = GrayImage(32, 4, [](int x, int) { return 8 * x; });

  const Signature got = Compute(image);

  // Samples 0, 32, ..., 224; mean 112; the last four of each row are above it.
  EXPECT_EQ(got.average_hash, 0x0F0F0F0F0F0F0F0Fu);
  std::array<uint8_t, 64> want_means;
  for (int k = 0; k < 64; ++k) want_means[k] = 32 * (k % 8) + 12;  // 8 * (4j + 1.5)
  EXPECT_EQ(got.block_means, want_means);
  // Every column of the 9 x 8 image is lighter than the one to its left.
  EXPECT_EQ(got.difference_hash, ~uint64_t{0});
}

TEST(ComputeTest, BitsAreMostSignificantFirst) {
  // Only the first sample (top-left pixel) is lit.
  const Image first_lit =
      GrayImage(32, 32, [](int x, int y) { return x == 0 && y == 0 ? 255 : 0; });
  // Only the first pair of the 9 x 8 image rises; every other pair is flat.
  const Image first_rises =
      GrayImage(9, 8, [](int x, int y) { return y == 0 && x == 0 ? 0 : 255; });

  const Signature lit = Compute(first_lit);
  const Signature rises = Compute(first_rises);

  EXPECT_EQ(lit.average_hash, uint64_t{1} << 63);  // 255 >= mean 3, the rest 0 < 3
  EXPECT_EQ(lit.block_means[0], 255 / 16);
  EXPECT_EQ(rises.difference_hash, uint64_t{1} << 63);
}

TEST(ComputeTest, OnePixelImage) {
  Image image{1, 1, {200, 100, 50, 255}};

  const Signature got = Compute(image);

  // (19595 * 200 + 38470 * 100 + 7471 * 50) * 257 + 32768, shifted right by 24.
  EXPECT_EQ(got.block_means, Filled(124));
  EXPECT_EQ(got.average_hash, ~uint64_t{0});
  EXPECT_EQ(got.difference_hash, 0u);
  EXPECT_TRUE(got.Valid());
}

TEST(ComputeTest, PremultipliedAlphaCountsTransparentAsBlack) {
  // Half-transparent white is stored as 128 in every channel; fully
  // transparent pixels are zero.
  Image half{1, 1, {128, 128, 128, 128}};
  Image clear{2, 2, std::vector<uint8_t>(16, 0)};

  EXPECT_EQ(Compute(half).block_means, Filled(128));
  EXPECT_EQ(Compute(clear), Compute(Uniform(2, 2, 0)));
}

TEST(ComputeTest, EmptyImagesHaveNoFingerprint) {
  const uint8_t pixel[4] = {255, 255, 255, 255};
  struct Case {
    std::string name;
    ImageView view;
  };
  const Case kCases[] = {
      {"default", ImageView{}},
      {"no width", ImageView{0, 1, 4, pixel}},
      {"no height", ImageView{1, 0, 4, pixel}},
      {"negative", ImageView{-1, 1, 4, pixel}},
      {"no pixels", ImageView{1, 1, 4, nullptr}},
      {"owned, buffer too short", Image{2, 2, {255, 255, 255, 255}}.View()},
      {"owned, empty", Image{}.View()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    const Signature got = Compute(c.view);

    EXPECT_EQ(got, Signature{});
    EXPECT_FALSE(got.Valid());
  }
}

TEST(ComputeTest, ViewHonoursStride) {
  // The left 3 x 2 corner of a 5-pixel-wide buffer.
  const Image wide = GrayImage(5, 2, [](int x, int y) { return x >= 3 ? 255 : 40 * x + 90 * y; });
  const Image corner = GrayImage(3, 2, [](int x, int y) { return 40 * x + 90 * y; });

  const Signature got = Compute(ImageView{3, 2, 5 * 4, wide.rgba.data()});

  EXPECT_EQ(got, Compute(corner));
}

TEST(SignatureTest, ValidWhenEitherHashIsSet) {
  Signature only_average;
  only_average.average_hash = 1;
  Signature only_difference;
  only_difference.difference_hash = 1;
  Signature only_means;
  only_means.block_means.fill(9);

  EXPECT_TRUE(only_average.Valid());
  EXPECT_TRUE(only_difference.Valid());
  EXPECT_FALSE(only_means.Valid());
  EXPECT_EQ(Version, "phash-v1");
}

// An independent scaler for gray sources: the same sample positions, but the
// whole blend done in exact integer arithmetic over the common denominator
// 2w x 2h and truncated once. The production scaler blends in doubles, which
// can land a hair below an exact integer; the test images below were chosen
// so that never happens, so the two must agree exactly. A fault in the sample
// positions, the edge clamping or the direction of a weight shows up here.
std::vector<uint8_t> ExactScaleGray(const Image& image, int w, int h) {
  struct Axis {
    int low, high;
    int64_t high_weight;  // over the denominator 2 * destination length
  };
  auto axis = [](int dest, int source, int length) {
    const int64_t num = int64_t{2 * dest + 1} * source - length;  // 2 * length * coordinate
    if (num < 0) return Axis{0, 0, 0};
    const int low = static_cast<int>(num / (2 * length));
    if (low + 1 > source - 1) return Axis{source - 1, source - 1, 2 * length};
    return Axis{low, low + 1, num % (2 * length)};
  };
  auto level = [&](int x, int y) -> int64_t {
    return image.rgba[(static_cast<size_t>(y) * image.width + x) * 4] * 257;
  };
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    const Axis ay = axis(y, image.height, h);
    for (int x = 0; x < w; ++x) {
      const Axis ax = axis(x, image.width, w);
      const int64_t top = (2 * w - ax.high_weight) * level(ax.low, ay.low) +
                          ax.high_weight * level(ax.high, ay.low);
      const int64_t bottom = (2 * w - ax.high_weight) * level(ax.low, ay.high) +
                             ax.high_weight * level(ax.high, ay.high);
      const int64_t v16 =
          ((2 * h - ay.high_weight) * top + ay.high_weight * bottom) / (int64_t{4} * w * h);
      out.push_back(static_cast<uint8_t>((65536 * v16 + 32768) >> 24));
    }
  }
  return out;
}

TEST(ScaleGrayTest, MatchesExactReference) {
  struct Case {
    std::string name;
    Image image;
  };
  const Case kCases[] = {
      {"diagonal ramp 37x23", GrayImage(37, 23, [](int x, int y) { return 3 * x + 5 * y; })},
      {"stripes 100x75",
       GrayImage(100, 75, [](int x, int y) { return (x / 7 + y / 5) % 2 ? 230 : 20; })},
      {"ramp 7x5, scaled up", GrayImage(7, 5, [](int x, int y) { return 30 * x + 11 * y; })},
      {"column 1x40", GrayImage(1, 40, [](int, int y) { return 6 * y; })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto [w, h] : {std::pair{32, 32}, std::pair{9, 8}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));

      auto got = internal::ScaleGray(c.image.View(), w, h);

      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, ExactScaleGray(c.image, w, h));
    }
  }
}

TEST(ScaleGrayTest, RefusesEmptySizes) {
  const Image image = Uniform(4, 4, 10);

  EXPECT_FALSE(internal::ScaleGray(image.View(), 0, 8).has_value());
  EXPECT_FALSE(internal::ScaleGray(image.View(), 9, 0).has_value());
  EXPECT_FALSE(internal::ScaleGray(ImageView{}, 9, 8).has_value());
}

}  // namespace
}  // namespace korvalin::perceptual
