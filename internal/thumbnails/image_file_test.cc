// Whole-picture decoding of image files by their content.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::thumbnails {
namespace {

TEST(ImageFileTest, DecodesByContentAsStored) {
  fixtures::TempDir dir;
  // A PNG under a .jpg name, with one half-transparent pixel.
  const std::string png = dir.File("png-named.jpg");
  // Six by four opaque white pixels at four bytes each; the next line changes only the first one.
  std::vector<uint8_t> rgba(6 * 4 * 4, 255);
  rgba[0] = 200, rgba[1] = 100, rgba[2] = 50, rgba[3] = 128;
  fixtures::WritePNG(png, 6, 4, rgba);
  // A JPEG whose EXIF says to turn it a quarter: decoded as stored.
  const std::string jpeg = dir.File("turned.jpg");
  fixtures::WriteJPEG(jpeg, fixtures::CornerImage(40, 20), 6);

  auto png_file = ImageFile::Open(png);
  auto jpeg_file = ImageFile::Open(jpeg);
  ASSERT_TRUE(png_file.has_value()) << png_file.error().Message();
  ASSERT_TRUE(jpeg_file.has_value()) << jpeg_file.error().Message();
  // Decode is rvalue-qualified, so the file inside the result has to be moved from to call it.
  auto png_image = std::move(*png_file).Decode();
  auto jpeg_image = std::move(*jpeg_file).Decode();

  ASSERT_TRUE(png_image.has_value()) << png_image.error().Message();
  EXPECT_EQ(png_image->width, 6);
  EXPECT_EQ(png_image->height, 4);
  EXPECT_EQ(png_image->rgba[3], 128);
  // Red is written as 200 with alpha 128, and 200 * 128 / 255 is about 100.4; the tolerance of 1
  // allows for either rounding.
  EXPECT_NEAR(png_image->rgba[0], 100, 1);  // premultiplied
  ASSERT_TRUE(jpeg_image.has_value()) << jpeg_image.error().Message();
  // Applying the quarter turn would give 20 x 40, so these sizes show that the orientation was
  // left alone.
  EXPECT_EQ(jpeg_image->width, 40);
  EXPECT_EQ(jpeg_image->height, 20);
}

TEST(ImageFileTest, Failures) {
  fixtures::TempDir dir;
  const std::string missing = dir.File("missing.png");
  const std::string text = dir.File("notes.png");
  fixtures::WriteAll(text, "not a picture\n");
  const std::string truncated = dir.File("truncated.png");
  fixtures::WritePNG(truncated, fixtures::CornerImage(64, 64));
  // The first 60 bytes still hold the 8-byte PNG signature and the 25-byte header chunk, so the
  // format is recognised and the failure has to come from decoding the cut-off rest.
  fixtures::WriteAll(truncated, fixtures::ReadAll(truncated).substr(0, 60));

  auto not_there = ImageFile::Open(missing);
  auto unknown = ImageFile::Open(text);
  auto cut = ImageFile::Open(truncated);

  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::Is(not_there.error(), base::ErrNotExist));
  // Open succeeds on plain text because it does not look at the content; the format error comes
  // from Decode.
  ASSERT_TRUE(unknown.has_value());
  auto unknown_image = std::move(*unknown).Decode();
  ASSERT_FALSE(unknown_image.has_value());
  EXPECT_TRUE(base::Is(unknown_image.error(), ErrUnsupportedFormat));
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(std::move(*cut).Decode().has_value());
}

}  // namespace
}  // namespace korvalin::thumbnails
