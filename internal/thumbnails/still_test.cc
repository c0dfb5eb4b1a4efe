/*
 * Exercises the encoder from source file to finished JPEG, together with sniffing, naming and
 * fingerprints. Fixtures are written into a temporary directory, partly by external command-line
 * tools, and the thumbnails are decoded again to look at size and colour. An image with one red
 * quarter shows which way a picture was turned. Failure cases check the kind of error, its full
 * text where that is fixed, the digest, and that an existing thumbnail survives. The HEIF decoder
 * flag is shared by the whole process, so a test that clears it has to set it again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_internal.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::thumbnails {
namespace {

using fixtures::CornerImage;
using fixtures::DecodeJPEGFile;
using fixtures::ReadAll;
using fixtures::Rgb;
using fixtures::RunTool;
using fixtures::TempDir;
using fixtures::WriteAll;

// The SHA-256 of no bytes at all, written out so that the digest helper is checked against a fixed
// value too.
constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Where the red quarter lies after turning; it starts at the top left.
enum class Corner { kTopLeft, kTopRight, kBottomRight, kBottomLeft };

// Whether the red quarter of a CornerImage ended up in `corner`.
bool RedAt(const Rgb& image, Corner corner) {
  // Looks two pixels in from the corner, well inside the quarter. In a 384 x 288 thumbnail the
  // right side is x = 381 and the bottom y = 285.
  const int x = (corner == Corner::kTopLeft || corner == Corner::kBottomLeft) ? 2 : image.width - 3;
  const int y = (corner == Corner::kTopLeft || corner == Corner::kTopRight) ? 2 : image.height - 3;
  const uint8_t* p = image.At(x, y);
  // Scaling and JPEG compression shift colours a little, so the limits are wide instead of asking
  // for pure red.
  return p[0] > 150 && p[2] < 100;
}

// A PNG whose header claims width x height and that has no image data.
std::string PNGHeaderOnly(uint32_t width, uint32_t height) {
  std::string ihdr = "IHDR";
  for (uint32_t v : {width, height}) {
    // PNG integers are big-endian, so the highest byte goes first: 100000 is written as 00 01 86
    // A0.
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  // A chunk's checksum covers its type and data but not its length: 4 + 8 + 5 = 17 bytes here. It
  // has to be right, or a decoder could reject the header before looking at the size.
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size())));
  // Eight bytes of signature and four of chunk length. The length is 13, which counts the data
  // without the type. The explicit 12 is needed because the literal contains zero bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
  png += ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>(crc >> shift);
  return png;
}

// Goes through the orientation values 0 to 8 on the same picture. The thumbnail is turned, while
// width and height in the result stay those of the stored pixels.
TEST(EncodeTest, JPEGOrientationsTurnTheThumbnailButNotTheReportedSize) {
  struct Case {
    int orientation;
    int want_width;
    int want_height;
    Corner red;
  };
  // 800 x 600 shrinks to 384 x 600 * 384 / 800 = 288, and orientations 5 to 8 then swap the sides.
  // Orientation 6 turns clockwise, so red moves from top left to top right. The value 0 is treated
  // like 1.
  const Case kCases[] = {
      {0, 384, 288, Corner::kTopLeft},    {1, 384, 288, Corner::kTopLeft},
      {2, 384, 288, Corner::kTopRight},   {3, 384, 288, Corner::kBottomRight},
      {4, 384, 288, Corner::kBottomLeft}, {5, 288, 384, Corner::kTopLeft},
      {6, 288, 384, Corner::kTopRight},   {7, 288, 384, Corner::kBottomRight},
      {8, 288, 384, Corner::kBottomLeft},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.orientation);
    const std::string source = dir.File(fmt::format("o{}.jpg", c.orientation));
    fixtures::WriteJPEG(source, CornerImage(800, 600), c.orientation);
    // The same path for each case, so from the second case on an earlier thumbnail has to be
    // replaced, and a leftover one would show the wrong corner or size.
    const std::string destination = dir.File("thumbs/o.jpg");

    EncodeResult result = EncodeWithResult(source, destination, 384);

    ASSERT_TRUE(result.Ok()) << result.error->Message();
    EXPECT_EQ(result.width, 800);
    EXPECT_EQ(result.height, 600);
    EXPECT_EQ(result.digest, fixtures::SHA256Of(source));
    Rgb thumb = DecodeJPEGFile(destination);
    EXPECT_EQ(thumb.width, c.want_width);
    EXPECT_EQ(thumb.height, c.want_height);
    EXPECT_TRUE(RedAt(thumb, c.red));
  }
}

// A reduction of more than ten times combined with a turn: 4000 x 3000 shrinks to 384 x 288 and
// comes out as 288 x 384.
TEST(EncodeTest, LargeRotatedJPEGIsScaledThenTurned) {
  TempDir dir;
  const std::string source = dir.File("big.jpg");
  fixtures::WriteJPEG(source, fixtures::PhotoLikeImage(4000, 3000), 6);

  EncodeResult result = EncodeWithResult(source, dir.File("t.jpg"), 384);

  ASSERT_TRUE(result.Ok()) << result.error->Message();
  EXPECT_EQ(result.width, 4000);
  EXPECT_EQ(result.height, 3000);
  Rgb thumb = DecodeJPEGFile(dir.File("t.jpg"));
  EXPECT_EQ(thumb.width, 288);
  EXPECT_EQ(thumb.height, 384);
}

// Two runs have to agree to the byte, so anything that varies from run to run, such as a time
// written into the file, would fail here.
TEST(EncodeTest, SameSourceGivesByteIdenticalThumbnails) {
  TempDir dir;
  const std::string source = dir.File("s.jpg");
  fixtures::WriteJPEG(source, fixtures::PhotoLikeImage(1600, 1200), 3);

  ASSERT_TRUE(EncodeWithResult(source, dir.File("a.jpg"), 384).Ok());
  ASSERT_TRUE(EncodeWithResult(source, dir.File("b.jpg"), 384).Ok());

  EXPECT_EQ(ReadAll(dir.File("a.jpg")), ReadAll(dir.File("b.jpg")));
}

// The file goes straight to the name its digest gives, over anything there,
// and the directory holds nothing else afterwards.
TEST(EncodeTest, NamedByDigestTakesItsNameAndReplacesAnOldFile) {
  TempDir dir;
  const std::string source = dir.File("src/s.jpg");
  std::filesystem::create_directories(dir.File("src"));
  fixtures::WriteJPEG(source, fixtures::PhotoLikeImage(800, 600), 5);
  const std::string thumbs = dir.File("thumbs");
  std::filesystem::create_directories(thumbs);
  // Builds the path from the digest alone, so the test can call it again later to find the file.
  const auto named = [&](std::string_view digest) {
    return thumbs + "/" + StillFilename("id", digest);
  };

  const EncodeResult first = EncodeNamedByDigest(source, named, 384);
  ASSERT_TRUE(first.Ok()) << first.error->Message();
  const std::string path = named(first.digest);
  const std::string bytes = ReadAll(path);
  ASSERT_FALSE(bytes.empty());
  // The same source sent to a fixed path has to give the same bytes; the way the name is chosen
  // must not affect the picture.
  ASSERT_TRUE(EncodeWithResult(source, dir.File("plain.jpg"), 384).Ok());
  EXPECT_EQ(bytes, ReadAll(dir.File("plain.jpg")));

  // Plants other content under the final name to show that a second run writes over it instead of
  // taking the existing file as done.
  WriteAll(path, "stale");
  const EncodeResult again = EncodeNamedByDigest(source, named, 384);
  ASSERT_TRUE(again.Ok()) << again.error->Message();
  EXPECT_EQ(ReadAll(path), bytes);
  // Lists the directory itself, because a temporary file left behind would not show up in a check
  // of the one expected path.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(thumbs)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{StillFilename("id", first.digest)});
}

// JPEG has no alpha channel, so transparent areas need a colour. Here they become black although
// the stored colour beneath them is white.
TEST(EncodeTest, PNGWithAlphaKeepsItsSizeAndTurnsTransparentToBlack) {
  TempDir dir;
  const std::string source = dir.File("alpha.png");
  std::vector<uint8_t> rgba(300 * 200 * 4);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) {
      uint8_t* p = &rgba[(y * 300 + x) * 4];
      // Left half white and opaque, right half white and fully transparent.
      p[0] = p[1] = p[2] = 255;
      p[3] = x < 150 ? 255 : 0;
    }
  }
  fixtures::WritePNG(source, 300, 200, rgba);

  EncodeResult result = EncodeWithResult(source, dir.File("t.jpg"), 384);

  ASSERT_TRUE(result.Ok()) << result.error->Message();
  Rgb thumb = DecodeJPEGFile(dir.File("t.jpg"));
  EXPECT_EQ(thumb.width, 300);  // never enlarged
  EXPECT_EQ(thumb.height, 200);
  // Both samples lie far from the boundary at x = 150, where compression could blend the two
  // halves, and the limits allow for small losses.
  EXPECT_GT(thumb.At(10, 100)[0], 240);
  EXPECT_LT(thumb.At(290, 100)[0], 15);
}

// Makes one 400 x 300 picture into many formats and variants, including CMYK, progressive,
// interlaced, palette and 16-bit files. Each has to report 400 x 300 and give 384 x 288.
TEST(EncodeTest, OtherFormatsDecode) {
  TempDir dir;
  const std::string png = dir.File("src.png");
  fixtures::WritePNG(png, CornerImage(400, 300));
  struct Case {
    std::string name;
    std::vector<std::string> make;  // makes dir/name from src.png
  };
  const std::vector<Case> kCases = {
      {"a.tif", {"convert", png, dir.File("a.tif")}},
      {"a.webp", {"convert", png, "-quality", "90", dir.File("a.webp")}},
      {"lossless.webp",
       {"convert", png, "-define", "webp:lossless=true", dir.File("lossless.webp")}},
      {"a.heic", {"heif-enc", "-q", "90", png, "-o", dir.File("a.heic")}},
      {"a.avif", {"heif-enc", "-A", "-q", "90", png, "-o", dir.File("a.avif")}},
      {"a.gif", {"convert", png, dir.File("a.gif")}},
      {"gray.jpg", {"convert", png, "-colorspace", "Gray", dir.File("gray.jpg")}},
      {"cmyk.jpg", {"convert", png, "-colorspace", "CMYK", dir.File("cmyk.jpg")}},
      {"progressive.jpg", {"convert", png, "-interlace", "JPEG", dir.File("progressive.jpg")}},
      {"interlaced.png", {"convert", png, "-interlace", "PNG", dir.File("interlaced.png")}},
      {"palette.png", {"convert", png, "-colors", "8", "PNG8:" + dir.File("palette.png")}},
      {"deep.png", {"convert", png, "-depth", "16", "PNG48:" + dir.File("deep.png")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string made = RunTool(c.make);
    // The tool's output is searched for its failure mark, so a conversion that did not work stops
    // the test here with its text instead of looking like a decoder error.
    ASSERT_EQ(made.find("FAILED"), std::string::npos) << made;

    EncodeResult result = EncodeWithResult(dir.File(c.name), dir.File("t-" + c.name + ".jpg"), 384);

    ASSERT_TRUE(result.Ok()) << result.error->Message();
    EXPECT_EQ(result.width, 400);
    EXPECT_EQ(result.height, 300);
    Rgb thumb = DecodeJPEGFile(dir.File("t-" + c.name + ".jpg"));
    EXPECT_EQ(thumb.width, 384);
    EXPECT_EQ(thumb.height, 288);
    // The grey picture has no red left to find, so just its size is checked.
    if (c.name != "gray.jpg") {
      EXPECT_TRUE(RedAt(thumb, Corner::kTopLeft));
    }
  }
}

// The first frame is red and the second blue, so the colour of the thumbnail tells which one was
// used. At 64 x 48 the image is already below the edge and keeps its size.
TEST(EncodeTest, GifGivesItsFirstFrame) {
  TempDir dir;
  const std::string gif = dir.File("anim.gif");
  const std::string made = RunTool(
      {"convert", "-size", "64x48", "xc:red", "-size", "64x48", "xc:blue", "-loop", "0", gif});
  ASSERT_EQ(made.find("FAILED"), std::string::npos) << made;

  EncodeResult result = EncodeWithResult(gif, dir.File("t.jpg"), 384);

  ASSERT_TRUE(result.Ok()) << result.error->Message();
  Rgb thumb = DecodeJPEGFile(dir.File("t.jpg"));
  EXPECT_EQ(thumb.width, 64);
  EXPECT_GT(thumb.At(30, 20)[0], 200);
  EXPECT_LT(thumb.At(30, 20)[2], 60);
}

// Writes the same orientation, 6, into three formats that differ in who applies it. PNG and TIFF
// are turned by the encoder; the HEIF decoder does its own turning, so this tag must not turn the
// picture there.
TEST(EncodeTest, OrientationOfPNGAndTiffIsAppliedButNotOfHeif) {
  TempDir dir;
  const std::string png = dir.File("src.png");
  fixtures::WritePNG(png, CornerImage(400, 300));
  const std::string tif = dir.File("src.tif");
  ASSERT_EQ(RunTool({"convert", png, tif}).find("FAILED"), std::string::npos);
  const std::string heic = dir.File("src.heic");
  ASSERT_EQ(RunTool({"heif-enc", "-q", "90", png, "-o", heic}).find("FAILED"), std::string::npos);
  for (const std::string& file : {png, tif, heic}) {
    const std::string out =
        RunTool({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", file});
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  }

  // A turned 400 x 300 picture is 288 wide and an unturned one 384, so the width alone shows
  // whether the tag was applied. The reported width stays 400 in each case.
  for (const auto& [file, want_width] :
       std::vector<std::pair<std::string, int>>{{png, 288}, {tif, 288}, {heic, 384}}) {
    SCOPED_TRACE(file);
    EncodeResult result = EncodeWithResult(file, file + ".thumb.jpg", 384);
    ASSERT_TRUE(result.Ok()) << result.error->Message();
    EXPECT_EQ(result.width, 400);
    EXPECT_EQ(DecodeJPEGFile(file + ".thumb.jpg").width, want_width);
  }
}

// Goes through the kinds of source that are refused. Whatever the reason, the digest of the
// complete file is returned, the size is zero and the old thumbnail stays in place.
TEST(EncodeTest, RefusalsCarryTheirReasonAndTheDigest) {
  TempDir dir;
  // A valid TIFF, stored below under a raw extension, so that its name alone is the reason for
  // refusing it.
  const std::string tiff_bytes = [&] {
    fixtures::WritePNG(dir.File("p.png"), CornerImage(16, 16));
    RunTool({"convert", dir.File("p.png"), dir.File("p.tif")});
    return ReadAll(dir.File("p.tif"));
  }();
  std::string jpeg_bytes;
  {
    fixtures::WriteJPEG(dir.File("whole.jpg"), fixtures::PhotoLikeImage(640, 480));
    jpeg_bytes = ReadAll(dir.File("whole.jpg"));
  }
  struct Case {
    std::string name;
    std::string bytes;
    // Left empty where the text comes from a decoder; then only the kind of error is compared.
    std::string want;  // the whole message
    const base::Error* identity;
  };
  // The box headers contain zero bytes, hence the explicit length of 24, which is also the box
  // size 0x18. They are split after \x18 because the f of "ftyp" would otherwise be read as
  // another hex digit. clip.jpg shows that content outranks an ordinary extension, and bomb.png
  // claims 100000 * 100000 = 10,000,000,000 pixels in a file without image data.
  const std::vector<Case> kCases = {
      {"empty.jpg", "", "thumbnails: decode source: 内容无法识别", &ErrDecodeSource},
      {"text.jpg", "hello, this is not an image\n", "thumbnails: decode source: 内容无法识别",
       &ErrDecodeSource},
      {"x.DNG", tiff_bytes, "thumbnails: unsupported image format: raw 内容（当前不支持解码）",
       &ErrUnsupportedFormat},
      {"x.CR3",
       std::string("\0\0\0\x18"
                   "ftypcrx \0\0\0\x01"
                   "crx isom",
                   24),
       "thumbnails: unsupported image format: raw 内容（当前不支持解码）", &ErrUnsupportedFormat},
      {"clip.jpg",
       std::string("\0\0\0\x18"
                   "ftypisom\0\0\x02\0"
                   "isomiso2",
                   24),
       "thumbnails: unsupported image format: 视频内容（当前不支持生成缩略图）",
       &ErrUnsupportedFormat},
      {"bomb.png", PNGHeaderOnly(100000, 100000),
       "thumbnails: unsupported image format: image exceeds pixel limit", &ErrUnsupportedFormat},
      {"cut.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() / 2), "", &ErrDecodeSource},
      {"cut.png", PNGHeaderOnly(64, 64), "", &ErrDecodeSource},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir.File(c.name);
    WriteAll(source, c.bytes);
    const std::string destination = dir.File("dest.jpg");
    // Something has to be there already, or the check at the end could not tell an untouched file
    // from one never written.
    WriteAll(destination, "previous thumbnail");

    EncodeResult result = EncodeWithResult(source, destination, 384);

    ASSERT_FALSE(result.Ok());
    // Callers branch on the kind of error, so it is checked separately from the text.
    EXPECT_TRUE(base::Is(*result.error, *c.identity)) << result.error->Message();
    if (!c.want.empty()) {
      EXPECT_EQ(result.error->Message(), c.want);
    }
    // Decoding stopped early or never began in these cases, so this shows that the remainder was
    // still read and hashed.
    EXPECT_EQ(result.digest, fixtures::SHA256Of(source));
    EXPECT_EQ(result.width, 0);
    EXPECT_EQ(ReadAll(destination), "previous thumbnail");
  }
  EXPECT_EQ(fixtures::SHA256Of(dir.File("empty.jpg")), kEmptySHA256);
}

// The two failures that come before any reading, which is why neither can offer a digest.
TEST(EncodeTest, MissingSourceAndBadQuality) {
  TempDir dir;
  EncodeResult missing = EncodeWithResult(dir.File("nope.jpg"), dir.File("t.jpg"), 384);
  ASSERT_FALSE(missing.Ok());
  EXPECT_TRUE(base::Is(*missing.error, ErrDecodeSource));
  EXPECT_EQ(missing.error->Message(), "thumbnails: decode source: open " + dir.File("nope.jpg") +
                                          ": no such file or directory");
  // Stays empty, since no file was opened to hash.
  EXPECT_TRUE(missing.digest.empty());

  // The nearest values outside 1 to 100. The source does not exist either, so the message also
  // shows that quality is checked before the file is opened.
  for (int quality : {0, 101}) {
    EncodeResult bad = EncodeWithQuality(dir.File("nope.jpg"), dir.File("t.jpg"), 384, quality);
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.error->Message(), "invalid JPEG quality: " + std::to_string(quality));
  }
}

// Clears the decoder flag to act as a build without HEIF support, then expects both formats to be
// refused by name before decoding is tried.
TEST(EncodeTest, HeifWithoutTheBridgeIsRefused) {
  TempDir dir;
  const std::string png = dir.File("src.png");
  fixtures::WritePNG(png, CornerImage(40, 30));
  ASSERT_EQ(RunTool({"heif-enc", png, "-o", dir.File("a.heic")}).find("FAILED"), std::string::npos);
  ASSERT_EQ(RunTool({"heif-enc", "-A", png, "-o", dir.File("a.avif")}).find("FAILED"),
            std::string::npos);
  // The files are made before this point, because a failed ASSERT ends the test at once and would
  // leave the flag off for the tests that follow.
  internal::HeifDecoderFlag() = false;

  EncodeResult heic = EncodeWithResult(dir.File("a.heic"), dir.File("t.jpg"), 384);
  EncodeResult avif = EncodeWithResult(dir.File("a.avif"), dir.File("t.jpg"), 384);
  // Stored now and checked later, so that no assertion stands between clearing the flag and
  // setting it again.
  const bool heic_decodable = Decodable(Format::kHEIC);
  internal::HeifDecoderFlag() = true;

  EXPECT_FALSE(heic_decodable);
  ASSERT_FALSE(heic.Ok());
  EXPECT_EQ(heic.error->Message(),
            "thumbnails: unsupported image format: heic 内容（本次构建未编入 HEIC 解码）");
  ASSERT_FALSE(avif.Ok());
  EXPECT_EQ(avif.error->Message(),
            "thumbnails: unsupported image format: avif 内容（本次构建未编入 HEIC 解码）");
  EXPECT_TRUE(Decodable(Format::kHEIC));
}

// The header is well formed and names a HEIC brand, so sniffing lets the file through and the
// failure has to come from the decoder, whose text is passed on under ErrDecodeSource.
TEST(EncodeTest, DamagedHEICFailsWithTheBridgeText) {
  TempDir dir;
  const std::string source = dir.File("bad.heic");
  WriteAll(source, std::string("\0\0\0\x18"
                               "ftypmif1\0\0\0\0"
                               "mif1heic",
                               24) +
                       "garbage");

  EncodeResult result = EncodeWithResult(source, dir.File("t.jpg"), 384);

  ASSERT_FALSE(result.Ok());
  EXPECT_TRUE(base::Is(*result.error, ErrDecodeSource));
  EXPECT_EQ(result.error->Message(),
            "thumbnails: decode source: heic: 无法识别为图像（ImageIO 拒绝）");
}

// Takes the limits of a rendition one after another: digest, bytes, pixels from the file's header,
// and pixels from the size the caller supplies.
TEST(RenditionTest, Limits) {
  TempDir dir;
  const std::string jpeg = dir.File("r.jpg");
  fixtures::WriteJPEG(jpeg, fixtures::PhotoLikeImage(1000, 750));
  const std::string digest = fixtures::SHA256Of(jpeg);

  // Right digest: made at quality 90.
  EncodeResult ok = EncodeVerifiedRendition(jpeg, dir.File("ok.jpg"), 512, digest, 1000, 750);
  ASSERT_TRUE(ok.Ok()) << ok.error->Message();
  EXPECT_EQ(DecodeJPEGFile(dir.File("ok.jpg")).width, 512);

  // Changed source.
  EncodeResult changed =
      EncodeVerifiedRendition(jpeg, dir.File("c.jpg"), 512, std::string(64, '0'), 1000, 750);
  ASSERT_FALSE(changed.Ok());
  EXPECT_TRUE(base::Is(*changed.error, ErrDecodeSource));
  EXPECT_EQ(changed.error->Message(), "thumbnails: decode source: source digest changed");
  // The digest found is returned along with the error, so a caller can see what the source has
  // become.
  EXPECT_EQ(changed.digest, digest);
  // The comparison comes before the file is placed, so no output may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.File("c.jpg")));

  // One byte over 128 MiB is refused before anything is read.
  const std::string huge = dir.File("huge.jpg");
  WriteAll(huge, "");
  // Extends the empty file to its size without writing the data, which keeps the test quick.
  ASSERT_EQ(::truncate(huge.c_str(), kRenditionByteLimit + 1), 0);
  EncodeResult too_big = EncodeVerifiedRendition(huge, dir.File("h.jpg"), 512, digest, 10, 10);
  ASSERT_FALSE(too_big.Ok());
  EXPECT_TRUE(base::Is(*too_big.error, ErrUnsupportedFormat));
  EXPECT_EQ(too_big.error->Message(),
            "thumbnails: unsupported image format: source exceeds byte limit");
  // Open refuses by the size the system reports, so there was nothing to hash.
  EXPECT_TRUE(too_big.digest.empty());

  // 8001 x 8000 is beyond 64,000,000 pixels; 8000 x 8000 is not (it then
  // fails only because the file has no image data).
  WriteAll(dir.File("wide.png"), PNGHeaderOnly(8001, 8000));
  WriteAll(dir.File("square.png"), PNGHeaderOnly(8000, 8000));
  // The expected digest has to be correct here: a mismatch would take the place of the pixel limit
  // error. The zeros are passed as the known size, so the header is what counts.
  EncodeResult wide = EncodeVerifiedRendition(dir.File("wide.png"), dir.File("w.jpg"), 512,
                                              fixtures::SHA256Of(dir.File("wide.png")), 0, 0);
  EncodeResult square = EncodeVerifiedRendition(dir.File("square.png"), dir.File("s.jpg"), 512,
                                                fixtures::SHA256Of(dir.File("square.png")), 0, 0);
  ASSERT_FALSE(wide.Ok());
  EXPECT_EQ(wide.error->Message(),
            "thumbnails: unsupported image format: image exceeds pixel limit");
  ASSERT_FALSE(square.Ok());
  EXPECT_TRUE(base::Is(*square.error, ErrDecodeSource)) << square.error->Message();

  // HEIC is checked against the catalog's size.
  fixtures::WritePNG(dir.File("h.png"), CornerImage(40, 30));
  ASSERT_EQ(RunTool({"heif-enc", dir.File("h.png"), "-o", dir.File("h.heic")}).find("FAILED"),
            std::string::npos);
  // The file is 40 x 30, but the caller says 9000 x 9000, which is 81,000,000 pixels. The refusal
  // therefore shows that the supplied size is used.
  EncodeResult heic = EncodeVerifiedRendition(dir.File("h.heic"), dir.File("hh.jpg"), 512,
                                              fixtures::SHA256Of(dir.File("h.heic")), 9000, 9000);
  ASSERT_FALSE(heic.Ok());
  EXPECT_EQ(heic.error->Message(),
            "thumbnails: unsupported image format: image exceeds pixel limit");
}

// Feeds signatures straight to SniffBytes, without files. Near misses are included: a JPEG marker
// one byte short, a RIFF file that is not WebP, and an ftyp box with a brand that is not listed.
TEST(SniffTest, FirstBytesDecide) {
  struct Case {
    std::string_view name;
    std::string head;
    Format want;
  };
  // Heads containing zero bytes are built with an explicit length, since they would otherwise be
  // cut at the first zero. The ftyp heads are 12 bytes long, the shortest that can be recognised.
  const Case kCases[] = {
      {"jpeg", "\xFF\xD8\xFF", Format::kJPEG},
      {"jpeg too short", "\xFF\xD8", Format::kUnknown},
      {"png", "\x89PNG\r\n\x1a\n", Format::kPNG},
      {"gif87", "GIF87a", Format::kGif},
      {"gif89", "GIF89a....", Format::kGif},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), Format::kWebp},
      {"riff not webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), Format::kUnknown},
      {"tiff le", std::string("II\x2A\0", 4), Format::kTiff},
      {"tiff be", std::string("MM\0\x2A", 4), Format::kTiff},
      {"heic",
       std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       Format::kHEIC},
      {"mif1",
       std::string("\0\0\0\x18"
                   "ftypmif1",
                   12),
       Format::kHEIC},
      {"msf1",
       std::string("\0\0\0\x18"
                   "ftypmsf1",
                   12),
       Format::kHEIC},
      {"avif",
       std::string("\0\0\0\x18"
                   "ftypavif",
                   12),
       Format::kAvif},
      {"avis",
       std::string("\0\0\0\x18"
                   "ftypavis",
                   12),
       Format::kAvif},
      {"cr3",
       std::string("\0\0\0\x18"
                   "ftypcrx ",
                   12),
       Format::kRaw},
      {"quicktime",
       std::string("\0\0\0\x14"
                   "ftypqt  ",
                   12),
       Format::kVideo},
      {"m4v",
       std::string("\0\0\0\x14"
                   "ftypM4V ",
                   12),
       Format::kVideo},
      {"dash",
       std::string("\0\0\0\x14"
                   "ftypdash",
                   12),
       Format::kVideo},
      {"other brand",
       std::string("\0\0\0\x14"
                   "ftypjp2 ",
                   12),
       Format::kUnknown},
      {"empty", "", Format::kUnknown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffBytes(c.head), c.want);
  }
}

TEST(SniffTest, SniffFormatReadsTheFile) {
  TempDir dir;
  fixtures::WriteJPEG(dir.File("a.jpg"), CornerImage(8, 8));
  // Four bytes of a six-byte GIF signature: a short file is an unknown format and not a read
  // error.
  WriteAll(dir.File("short"), "GIF8");

  EXPECT_EQ(SniffFormat(dir.File("a.jpg")), Format::kJPEG);
  EXPECT_EQ(SniffFormat(dir.File("short")), Format::kUnknown);
  auto missing = SniffFormat(dir.File("missing"));
  ASSERT_FALSE(missing.has_value());
  // Here the system's error keeps its identity, whereas the encoder reports the same situation as
  // ErrDecodeSource.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// Fixes the exact text of names and messages. Names are stored on disk and looked up again, so a
// change in their form would orphan existing thumbnails.
TEST(NamesTest, StillNamesAndDescriptions) {
  EXPECT_EQ(StillRevision("d"), "orientation-v1-d");
  EXPECT_EQ(StillFilename("00112233445566778899aabbccddeeff", "d"),
            "00112233445566778899aabbccddeeff-orientation-v1-d.jpg");
  // IsStillFilename answers as a comparison with StillFilename would.
  const std::string id = "00112233445566778899aabbccddeeff";
  // The wrong names fail in different places: some differ in length, others keep the length and
  // change the version, the separator, the extension or the digest.
  for (const std::string& name :
       {StillFilename(id, "d"), StillFilename(id, "dd"), StillFilename(id, ""),
        StillFilename("0011", "d"), id + "-orientation-v2-d.jpg", id + "_orientation-v1-d.jpg",
        id + "-orientation-v1-d.png", id + ".jpg", std::string(), id + "-orientation-v1-e.jpg",
        fmt::format("x{}", StillFilename(id, "d")), StillFilename(id, "d") + "x"}) {
    for (const auto& [file_id, digest] : std::vector<std::pair<std::string, std::string>>{
             {id, "d"}, {id, "dd"}, {id, ""}, {"0011", "d"}, {"", "d"}}) {
      // Compares against the plain definition for 12 names and 5 pairs, so a shortcut in
      // IsStillFilename cannot drift from StillFilename. Empty ids and digests are covered too.
      EXPECT_EQ(IsStillFilename(name, file_id, digest), name == StillFilename(file_id, digest))
          << name << " " << file_id << " " << digest;
    }
  }
  EXPECT_EQ(internal::Describe(Format::kTiff), "tiff 内容");
  // This wording holds only while the decoder flag is on.
  EXPECT_EQ(internal::Describe(Format::kHEIC), "heic 内容（解码失败）");
  EXPECT_TRUE(internal::IsRawExtension("/a/b/X.NEF"));
  // The dot in a directory name must not count as the file's extension.
  EXPECT_FALSE(internal::IsRawExtension("/a/b.nef/x.jpg"));
  for (Format f : {Format::kJPEG, Format::kPNG, Format::kGif, Format::kWebp, Format::kTiff}) {
    EXPECT_TRUE(Decodable(f)) << FormatName(f);
  }
  // These are refused whatever the state of the decoder flag.
  for (Format f : {Format::kRaw, Format::kVideo, Format::kUnknown}) {
    EXPECT_FALSE(Decodable(f)) << FormatName(f);
  }
}

// A fingerprint is made from a finished thumbnail, so one is encoded first. Where none can be
// made, the result is empty.
TEST(PHashOfFileTest, ThumbnailsHaveFingerprintsAndJunkHasNone) {
  TempDir dir;
  fixtures::WriteJPEG(dir.File("src.jpg"), CornerImage(800, 600));
  ASSERT_TRUE(EncodeWithResult(dir.File("src.jpg"), dir.File("t.jpg"), 384).Ok());
  WriteAll(dir.File("junk.jpg"), "junk");

  auto signature = PHashOfFile(dir.File("t.jpg"));

  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(signature->Valid());
  // The red quarter is brighter than the blue rest: top-left block means
  // differ from bottom-right ones.
  EXPECT_NE(signature->block_means[0], signature->block_means[63]);
  // A file that is not an image, a missing one and an empty path are answered alike, so a caller
  // cannot tell the reasons apart from the result.
  EXPECT_FALSE(PHashOfFile(dir.File("junk.jpg")).has_value());
  EXPECT_FALSE(PHashOfFile(dir.File("missing.jpg")).has_value());
  EXPECT_FALSE(PHashOfFile("").has_value());
}

}  // namespace
}  // namespace korvalin::thumbnails
