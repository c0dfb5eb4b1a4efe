// Whole thumbnails against the bytes the pipeline made before it streamed
// rows and worked on four channels at once. Phones cache thumbnails by the
// digest in their names, so a changed byte is a fault even when the picture
// looks the same. The digests were recorded by the scalar, whole-image
// pipeline on the same generated sources, with Debian 12's libjpeg-turbo
// 2.1.5, libheif 1.15.1, libde265 1.0.11 and x265 3.5: other versions of
// those encode (or decode) other bytes, and the digests must then be taken
// again from the old pipeline.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::thumbnails {
namespace {

using fixtures::RunTool;

// Photo-like RGBA pixels: gradients, a checker of blocks and seeded noise, so
// every resampling tap and rounding step has distinct values to work on.
// `alpha` gives a straight alpha that varies across the picture.
std::vector<uint8_t> Pattern(int width, int height, unsigned seed, bool alpha) {
  // The C++ standard fixes the engine's sequence for a seed but not how uniform_int_distribution
  // maps it to a range. The pixels, and so the digests, therefore depend on the standard library
  // too.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      // Blocks are 37 by 29 pixels, so their edges drift against the 8-pixel JPEG grid. At x 40, y
      // 10 the block numbers are 1 and 0, their XOR is odd, and the value is 190.
      const int checker = ((x / 37) ^ (y / 29)) & 1 ? 190 : 50;
      // Three noise values are drawn per pixel, in red, green, blue order. An added, dropped or
      // reordered draw changes the picture and with it the recorded digests.
      p[0] = static_cast<uint8_t>(std::clamp(x * 255 / width + noise(rng), 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / height + noise(rng), 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(checker + noise(rng), 0, 255));
      // A diagonal ramp, raised by 60 or lowered by 40 in stripes 53 pixels wide. Clamping leaves
      // areas that are fully transparent or fully opaque: in a 1200 by 900 picture the first pixel
      // gives 0 - 40, stored as 0, and x 1165, y 899 gives 250 + 60, stored as 255. Alpha draws no
      // noise, so colour is the same with or without it.
      p[3] = alpha ? static_cast<uint8_t>(std::clamp(
                         (x + y) * 255 / (width + height) + (((x / 53) & 1) ? 60 : -40), 0, 255))
                   : 255;
    }
  }
  return rgba;
}

// What WriteShapedJPEG should produce. The test table names these fields in designated
// initializers, which must follow the declaration order, so moving a field breaks the table.
struct JPEGShape {
  int width = 0;
  int height = 0;
  // 0 writes no EXIF segment at all; a positive value is stored as the EXIF orientation.
  int orientation = 0;
  bool progressive = false;
  // Ignored for gray and CMYK files, which keep libjpeg's own sampling.
  int h_sampling = 2;  // luma sampling factors: 2x2 is 4:2:0, 2x1 4:2:2, 1x1 4:4:4
  int v_sampling = 2;
  bool gray = false;
  bool cmyk = false;
  bool adobe = true;  // CMYK only: with the Adobe marker (stored inverted)
};

// Drives libjpeg directly because EncodeJPEG has no settings for progressive, gray, CMYK or chroma
// sampling. The same shape and seed give the same pixels, which the digests depend on.
void WriteShapedJPEG(const std::string& path, const JPEGShape& s, unsigned seed) {
  const std::vector<uint8_t> rgba = Pattern(s.width, s.height, seed, false);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  // The fourth byte of RGBX input is ignored, while for CMYK it is the black ink.
  cinfo.input_components = s.gray ? 1 : 4;
  cinfo.in_color_space = s.gray ? JCS_GRAYSCALE : s.cmyk ? JCS_CMYK : JCS_EXT_RGBX;
  // Needs in_color_space to be set already, and resets the other parameters, so quality, sampling
  // and progression have to follow it.
  jpeg_set_defaults(&cinfo);
  if (s.cmyk) jpeg_set_colorspace(&cinfo, JCS_CMYK);
  // Choosing CMYK turns the Adobe marker on, so this override must come after jpeg_set_colorspace.
  // DecodeJPEG reads the marker's presence as a sign of inverted inks.
  cinfo.write_Adobe_marker = s.cmyk ? (s.adobe ? TRUE : FALSE) : cinfo.write_Adobe_marker;
  jpeg_set_quality(&cinfo, 88, TRUE);
  if (!s.gray && !s.cmyk) {
    // The chroma components stay at 1x1, so the luma factors alone set the subsampling ratio.
    cinfo.comp_info[0].h_samp_factor = s.h_sampling;
    cinfo.comp_info[0].v_samp_factor = s.v_sampling;
  }
  // The scan script is built from the components, so the colour space must be settled first.
  if (s.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline. APP1 is
  // the segment DecodeJPEG saves for OrientationFromMarkers.
  if (s.orientation > 0) {
    const std::string exif = fixtures::ExifOrientation(static_cast<uint16_t>(s.orientation));
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  // Four bytes per pixel is enough for all the layouts; gray fills only the first quarter.
  std::vector<uint8_t> row(static_cast<size_t>(s.width) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* in = rgba.data() + static_cast<size_t>(cinfo.next_scanline) * s.width * 4;
    for (int x = 0; x < s.width; ++x) {
      if (s.gray) {
        // Green carries the vertical gradient, so a gray picture varies mainly from top to bottom.
        row[x] = in[x * 4 + 1];
      } else if (s.cmyk) {
        row[x * 4 + 0] = in[x * 4 + 0];
        row[x * 4 + 1] = in[x * 4 + 1];
        row[x * 4 + 2] = in[x * 4 + 2];
        // Black stays within 128 to 255: red 200 and blue 50 give 255 - 62 = 193. The bytes are
        // the same with or without the Adobe marker, so only their reading differs. Before JPEG
        // loss, CmykToRGBA turns 200 and 193 into red 151 with the marker, but into 13 without it.
        row[x * 4 + 3] = static_cast<uint8_t>(255 - (in[x * 4 + 0] + in[x * 4 + 2]) / 4);
      } else {
        std::copy_n(in + x * 4, 4, row.data() + x * 4);
      }
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  // Flushes the remaining data to the file, so it has to come before fclose.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

// The thumbnail of `source` at `edge`, as the SHA-256 of its bytes, or the
// failure.
std::string ThumbnailDigest(const fixtures::TempDir& dir, const std::string& source, int edge) {
  const std::string out = dir.File("thumb.jpg");
  // Cases share this output name. Without the removal, a run that reported success but wrote
  // nothing would be hashed as the previous case's thumbnail.
  std::remove(out.c_str());
  EncodeResult result = EncodeWithResult(source, out, edge);
  // The text can never equal a recorded digest, so the caller's comparison fails and prints the
  // reason in place of a hash.
  if (!result.Ok()) return "error: " + result.error->Message();
  return fixtures::SHA256Of(out);
}

// Covers the decoder's separate paths: reduced and full-scale decodes, streamed and whole-image
// reads, and CMYK conversion. The case that already fits its edge goes through ReadRows, the
// others through StreamRows.
TEST(ThumbnailIdentityTest, JPEGThumbnailsKeepTheirBytes) {
  struct Case {
    std::string name;
    JPEGShape shape;
    int edge;
    std::string want;
  };
  // Seeds follow table position, from 1 to 23, so new cases belong at the end: one inserted
  // earlier would change the pixels, and the digests, of those after it. For a 384x288 target,
  // JPEGScaleNumerator gives 2 for 4000x3000, since 1000x750 is the first size to reach 768x576.
  // At exactly 768x576 no reduced size is large enough, so it returns 8.
  const Case kCases[] = {
      {"12 MP 4:2:0",
       {.width = 4000, .height = 3000},
       384,
       "df8fd42d5ee6da06f9b238eac67f0eab81f38e59293117135e43127ae903b9a0"},
      {"odd sizes",
       {.width = 2999, .height = 1999},
       384,
       "a100ce993b2e21f216bea25685d13a774d29cd8cdfdf0c0d87fad07a866f6256"},
      {"portrait, odd edge",
       {.width = 1201, .height = 1603},
       257,
       "5b722fef405d93d6605ecc24c82f658d7a9f4e4318d227ef7a5bf3fa7d0183c2"},
      {"orientation 2",
       {.width = 1600, .height = 1200, .orientation = 2},
       384,
       "b67526331f4f55887544bb8c40cde0041390b8521e7a01da4df7a08493aa005a"},
      {"orientation 3",
       {.width = 1600, .height = 1200, .orientation = 3},
       384,
       "1fc5f583babffb3a01852257bb1f75b9a7284415050e7c119a5f357fe7652447"},
      {"orientation 4",
       {.width = 1600, .height = 1200, .orientation = 4},
       384,
       "b6b6bf3c14b85beef001339d280ceac1c36a5cab350f0202cef743acd6032d0e"},
      {"orientation 5",
       {.width = 1600, .height = 1200, .orientation = 5},
       384,
       "21e89ea34b3a62f66bbe83fe3f2c53a1c3d4c025df6d4710433715ce84b0b21b"},
      {"orientation 6",
       {.width = 1600, .height = 1200, .orientation = 6},
       384,
       "2e6d6a5239c3e8edea9c7a07d00d1796a6c0a05f26d0082eb608f1380e00e292"},
      {"orientation 7",
       {.width = 1600, .height = 1200, .orientation = 7},
       384,
       "0f2e01b238977c3c398e589458492861d9a755befc785b5d2d6d7d7408db0cb5"},
      {"orientation 8",
       {.width = 1600, .height = 1200, .orientation = 8},
       384,
       "91272d504933e4da7c591cfeba5c65b51c89a0a272e45e6a9aa0d6ebc18caf17"},
      {"wide strip",
       {.width = 6000, .height = 9},
       384,
       "bae6ce9f16728ba5ae44fb32d5384202c017c79b9c533c6a10acebc81c801b17"},
      {"tall strip",
       {.width = 7, .height = 5000},
       384,
       "dc52e1c0b78e1d4477d87646a6c6e1bf2b9d3e04bfa3a7ed6e0997404061f9a2"},
      {"one-row strip",
       {.width = 3000, .height = 1},
       384,
       "ba19b79f26f06ef8ced7b8cdc16bfdf1760ce7a23eb632486bc76c1f9823f186"},
      {"less than 2x: one pass",
       {.width = 600, .height = 450},
       384,
       "c8838d13a129f56112a3468cc29d55fc648aec6519384a75f2825f4b50388eb5"},
      {"just 2x",
       {.width = 768, .height = 576},
       384,
       "c6e762fe1de6681e6202c8ead94b7d563b3a696c28af3fe273e5d176830dc459"},
      {"fits already",
       {.width = 300, .height = 200},
       384,
       "c6241cccebc1479d597f631a44078e24d4f72009a4b4df4dd979f4c0e553a9e7"},
      {"4:4:4",
       {.width = 2000, .height = 1500, .h_sampling = 1, .v_sampling = 1},
       384,
       "b9feb77d9a94d9c63fafbb02f517e3b8ad5336b7a185cb2e5ff89d7ac0adba0c"},
      {"4:2:2",
       {.width = 2000, .height = 1500, .h_sampling = 2, .v_sampling = 1},
       384,
       "ae14c5a447b43d8c61a1b78eea9f858a7047480ee527a2e4b9653b5b40030b4d"},
      {"progressive",
       {.width = 2400, .height = 1800, .progressive = true},
       384,
       "b2480d6945203e3723db9f03c3a5f8a8fb75c357af27fe2fc4d5f865989a261d"},
      {"grayscale",
       {.width = 1800, .height = 1200, .gray = true},
       384,
       "4e25bfd6c3827ed9da7534f12da011805caf9819c6cdd2222ee344ce356d2246"},
      {"CMYK, Adobe",
       {.width = 1500, .height = 1000, .cmyk = true},
       384,
       "de7c7a24a3b0cd3db21f4ea4d63354111d8ee43c91e848ae97b29bf20183f434"},
      {"CMYK, plain",
       {.width = 1500, .height = 1000, .cmyk = true, .adobe = false},
       384,
       "5f18322ff1bb11fd5e672a95091ac115194668ec0d2d0e03888f245ab75a1fe4"},
      {"large edge",
       {.width = 3000, .height = 2000},
       1024,
       "5cc2592e2460b971e803fb69993e0ecd7dc2a321249bddd5c22aa0a02650d520"},
  };
  fixtures::TempDir dir;
  unsigned seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir.File("source.jpg");
    WriteShapedJPEG(source, c.shape, seed++);

    // EXPECT lets one run report all the changed cases. The message opens like the case's table
    // entry, which makes the entry easy to find beside the new digest.
    EXPECT_EQ(ThumbnailDigest(dir, source, c.edge), c.want) << "{\"" << c.name << "\"";
  }
}

// The sources come from heif-enc, so a digest covers the encoder's output as well as the decode,
// the scaling and the JPEG writing.
TEST(HeifIdentityTest, HeifThumbnailsKeepTheirBytes) {
  struct Case {
    std::string name;
    int width, height;
    bool alpha;
    std::vector<std::string> options;  // heif-enc's, before the input
    std::string extension;
    int edge;
    std::string want;
  };
  // Seeds run from 100 to 110 by position, so new cases go at the end here too. The two 1200 by
  // 900 alpha cases differ in seed as well as in the premultiplied option, so their digests say
  // nothing about each other.
  const Case kCases[] = {
      {"HEIC",
       1600,
       1200,
       false,
       {"-q", "80"},
       "heic",
       384,
       "83dfffaa7236233362509ba0c6f4f88b2ea582c44b7aca10391af57568fb19bb"},
      {"HEIC odd size",
       1001,
       777,
       false,
       {"-q", "80"},
       "heic",
       384,
       "f546954ef3668d9a7f2efd8b3e569aa7aa75661241f55fbb3972f6aa3b8620b9"},
      {"HEIC 4:4:4",
       1280,
       960,
       false,
       {"-q", "80", "-p", "chroma=444"},
       "heic",
       384,
       "b09f99688c7d5dc33abca70457b56cd9d7cee9547309906de71238741e916611"},
      {"HEIC less than 2x",
       640,
       480,
       false,
       {"-q", "80"},
       "heic",
       384,
       "3e90752fb6b99f951776330651c55cd5c76f125d76732baddbda98da9dc5d610"},
      {"HEIC fits already",
       320,
       240,
       false,
       {"-q", "80"},
       "heic",
       384,
       "61131a68b475f73506dd9cc52d03286f3439447d1427ff83213d7e9908b8b068"},
      {"HEIC wide strip",
       2048,
       16,
       false,
       {"-q", "80"},
       "heic",
       384,
       "f8cc233ab0954dd09d0c08ca82bd6347350ead12143800ca5add2c81f74435b5"},
      {"HEIC alpha",
       1200,
       900,
       true,
       {"-q", "80"},
       "heic",
       384,
       "7aa81f7a4f4cb622e58ae3ff9663e663f2d2ee44abbd5905e383b9f3bd660a47"},
      {"HEIC premultiplied alpha",
       1200,
       900,
       true,
       {"-q", "80", "--premultiplied-alpha"},
       "heic",
       384,
       "af6a2ecf2acf667016a22456207cc09a3b2a503c948ca5aee7893a4298f85450"},
      {"HEIC alpha, fits",
       200,
       150,
       true,
       {"-q", "80"},
       "heic",
       384,
       "575df3ec1a18c98d51181715deca4eaa69654b94caf408e37c736613776e2f13"},
      {"AVIF",
       1200,
       800,
       false,
       {"-A", "-q", "70"},
       "avif",
       384,
       "6ca01c4485e7b737d3a4702d00d717df19e4173a9da0ceeb62b765d3c0c58bff"},
      {"AVIF alpha",
       900,
       600,
       true,
       {"-A", "-q", "70"},
       "avif",
       384,
       "9f1d718091e22eb32365d1ca53c641c4c25fd2cb7aa6b9aebf9bfe4ccc1a6fd8"},
  };
  fixtures::TempDir dir;
  unsigned seed = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string png = dir.File("source.png");
    fixtures::WritePNG(png, c.width, c.height, Pattern(c.width, c.height, seed++, c.alpha));
    const std::string source = dir.File("source." + c.extension);
    std::vector<std::string> argv = {"heif-enc"};
    // The 4:4:4 case becomes heif-enc -q 80 -p chroma=444, then the PNG, -o and the output path.
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {png, "-o", source});
    // Cases with the same extension share a source name, so going on after a failed encode could
    // test the previous case's file. The assertion ends the whole test instead, and later cases do
    // not run.
    ASSERT_EQ(RunTool(argv).find("FAILED"), std::string::npos);

    EXPECT_EQ(ThumbnailDigest(dir, source, c.edge), c.want) << "{\"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace korvalin::thumbnails
