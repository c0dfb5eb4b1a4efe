// The vectorised, streamed passes against a frozen copy of the scalar ones:
// every byte must match, on every size and with either instruction set.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/thumbnails/resample.h"
#include "internal/thumbnails/resample_passes.h"
#include "internal/thumbnails/resample_reference_testing.h"

namespace korvalin::thumbnails {
namespace {

using internal::Isa;

enum class Content { kOpaque, kAlpha, kGrey, kExtremes };

// Seeded premultiplied pixels of the given kind.
Image Random(int width, int height, Content content, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Image image = Image::Uninitialized(width, height);
  for (size_t i = 0; i < image.ByteSize(); i += 4) {
    uint8_t* p = image.rgba.get() + i;
    switch (content) {
      case Content::kOpaque:
        p[0] = byte(rng), p[1] = byte(rng), p[2] = byte(rng), p[3] = 255;
        break;
      case Content::kAlpha: {
        const int a = byte(rng);
        std::uniform_int_distribution<int> colour(0, a);
        p[0] = colour(rng), p[1] = colour(rng), p[2] = colour(rng), p[3] = a;
        break;
      }
      case Content::kGrey:
        p[0] = p[1] = p[2] = byte(rng), p[3] = 255;
        break;
      case Content::kExtremes: {
        // Hard edges between black, white and transparent push the
        // Catmull-Rom lobes past both ends of the range.
        const int pick = byte(rng) % 3;
        const uint8_t v = pick == 0 ? 0 : 255;
        p[0] = p[1] = p[2] = v, p[3] = pick == 2 ? 0 : 255;
        if (pick == 2) p[0] = p[1] = p[2] = 0;
        break;
      }
    }
  }
  return image;
}

Image Copy(const Image& image) {
  Image c = Image::Uninitialized(image.width, image.height);
  std::memcpy(c.rgba.get(), image.rgba.get(), image.ByteSize());
  return c;
}

// The first differing byte, or "" when both images are the same.
std::string Difference(const Image& got, const Image& want) {
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " want " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  for (size_t i = 0; i < got.ByteSize(); ++i) {
    if (got.rgba[i] != want.rgba[i]) {
      return "byte " + std::to_string(i) + " (x " + std::to_string(i / 4 % got.width) + ", y " +
             std::to_string(i / 4 / got.width) + ", channel " + std::to_string(i % 4) +
             "): " + std::to_string(got.rgba[i]) + " want " + std::to_string(want.rgba[i]);
    }
  }
  return "";
}

std::vector<Isa> Isas() {
  std::vector<Isa> isas = {Isa::kSSE2};
  if (internal::CpuHasAVX2()) isas.push_back(Isa::kAVX2);
  return isas;
}

const char* Name(Isa isa) { return isa == Isa::kAVX2 ? "AVX2" : "SSE2"; }

class ResampleIdentityTest : public testing::Test {
 protected:
  ~ResampleIdentityTest() override { internal::ChooseIsaForTesting(std::nullopt); }
};

struct Size {
  int width, height;
};

// Source sizes and the sizes each is scaled to: tiny, thin, odd, large, down
// and (for the plain passes) up.
const struct {
  Size source;
  std::vector<Size> targets;
} kScales[] = {
    {{1, 1}, {{1, 1}, {3, 2}}},
    {{2, 2}, {{1, 1}, {5, 5}}},
    {{3, 5}, {{1, 2}, {2, 3}, {7, 11}}},
    {{1, 300}, {{1, 37}, {1, 150}, {2, 301}}},
    {{300, 1}, {{37, 1}, {150, 1}, {299, 3}}},
    {{97, 61}, {{23, 40}, {48, 30}, {96, 60}, {200, 130}}},
    {{640, 480}, {{384, 288}, {320, 240}, {100, 75}}},
    {{1000, 750}, {{768, 576}, {384, 288}, {7, 5}}},
    // Halving: an odd number of inner outputs, just enough of them (four),
    // and too few.
    {{802, 10}, {{401, 5}}},
    {{16, 16}, {{8, 8}}},
    {{12, 12}, {{6, 6}}},
};

TEST_F(ResampleIdentityTest, EveryPassKeepsTheScalarBytes) {
  unsigned seed = 1;
  for (Isa isa : Isas()) {
    internal::ChooseIsaForTesting(isa);
    for (const auto& scale : kScales) {
      for (Content content :
           {Content::kOpaque, Content::kAlpha, Content::kGrey, Content::kExtremes}) {
        const Image source = Random(scale.source.width, scale.source.height, content, seed++);
        for (const Size& t : scale.targets) {
          SCOPED_TRACE(std::string(Name(isa)) + " " + std::to_string(source.width) + "x" +
                       std::to_string(source.height) + " to " + std::to_string(t.width) + "x" +
                       std::to_string(t.height) + " content " +
                       std::to_string(static_cast<int>(content)));
          EXPECT_EQ(Difference(ScaleApproxBiLinear(source, t.width, t.height),
                               reference::ScaleApproxBiLinear(source, t.width, t.height)),
                    "")
              << "approximate bilinear";
          EXPECT_EQ(Difference(ScaleCatmullRom(source, t.width, t.height),
                               reference::ScaleCatmullRom(source, t.width, t.height)),
                    "")
              << "Catmull-Rom";
          EXPECT_EQ(Difference(ScaleBiLinear(source, t.width, t.height),
                               reference::ScaleBiLinear(source, t.width, t.height)),
                    "")
              << "bilinear";
        }
      }
    }
  }
}

TEST_F(ResampleIdentityTest, DownscaleKeepsTheScalarBytes) {
  struct Case {
    Size source;
    Size full;  // the size the source stands in for (a reduced JPEG decode)
    int edge;
  };
  const Case kCases[] = {
      {{4000, 3000}, {4000, 3000}, 384},  // two passes
      {{1000, 750}, {4000, 3000}, 384},   // reduced decode, two passes
      {{501, 376}, {4001, 3001}, 384},    // reduced decode, odd
      {{600, 450}, {600, 450}, 384},      // one pass
      {{768, 576}, {768, 576}, 384},      // just two passes
      {{767, 576}, {767, 576}, 384},      // just one pass
      {{6000, 9}, {6000, 9}, 384},        // strip
      {{5, 5000}, {5, 5000}, 384},        // strip
      {{3000, 1}, {3000, 1}, 384},        // one row
      {{300, 200}, {300, 200}, 384},      // fits: unchanged
      {{2000, 1500}, {2000, 1500}, 1024}, {{1201, 1603}, {1201, 1603}, 257},
  };
  unsigned seed = 500;
  for (Isa isa : Isas()) {
    internal::ChooseIsaForTesting(isa);
    for (const Case& c : kCases) {
      for (Content content : {Content::kOpaque, Content::kAlpha}) {
        SCOPED_TRACE(std::string(Name(isa)) + " " + std::to_string(c.source.width) + "x" +
                     std::to_string(c.source.height) + " for " + std::to_string(c.full.width) +
                     "x" + std::to_string(c.full.height) + " edge " + std::to_string(c.edge));
        const Image source = Random(c.source.width, c.source.height, content, seed++);
        const Image want =
            reference::DownscaleFrom(Copy(source), c.full.width, c.full.height, c.edge);

        EXPECT_EQ(
            Difference(DownscaleFrom(Copy(source), c.full.width, c.full.height, c.edge), want), "");
        if (c.source.width == c.full.width && c.source.height == c.full.height) {
          EXPECT_EQ(Difference(Downscale(Copy(source), c.edge), want), "");
        }
      }
    }
  }
}

// Views whose rows are longer than their pixels, with junk in the padding,
// and rows streamed through two buffers that are overwritten in turn (as a
// decoder hands them out) give the bytes of the packed whole image.
TEST_F(ResampleIdentityTest, PaddedAndStreamedRowsGiveTheSameBytes) {
  struct Case {
    Size source;
    int edge;
    size_t padding;
  };
  const Case kCases[] = {
      {{1000, 750}, 384, 64}, {{997, 701}, 384, 4}, {{600, 450}, 384, 12},
      {{9, 3000}, 384, 28},   {{300, 200}, 384, 4}, {{1, 1}, 384, 60},
  };
  unsigned seed = 900;
  for (Isa isa : Isas()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(Name(isa)) + " " + std::to_string(c.source.width) + "x" +
                   std::to_string(c.source.height));
      const Image source = Random(c.source.width, c.source.height, Content::kAlpha, seed++);
      const Image want =
          reference::DownscaleFrom(Copy(source), source.width, source.height, c.edge);

      const size_t stride = source.Stride() + c.padding;
      std::vector<uint8_t> padded(stride * source.height, 0xA5);
      for (int y = 0; y < source.height; ++y) {
        std::memcpy(padded.data() + stride * y, source.Row(y), source.Stride());
      }
      const ImageView view{padded.data(), source.width, source.height, stride};
      EXPECT_EQ(
          Difference(internal::DownscaleFrom(view, source.width, source.height, c.edge, isa), want),
          "")
          << "padded view";

      internal::DownscaleRows rows(source.width, source.height, source.width, source.height, c.edge,
                                   isa);
      std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(source.Stride()),
                                         std::vector<uint8_t>(source.Stride())};
      for (int y = 0; y < source.height; ++y) {
        std::vector<uint8_t>& buffer = buffers[y % 2];
        std::memcpy(buffer.data(), source.Row(y), source.Stride());
        rows.Push(buffer.data());
      }
      EXPECT_EQ(Difference(rows.Take(), want), "") << "streamed rows";
    }
  }
}

// Both single-precision passes settle their sums in double precision
// wherever they come near a step between bytes. Without a margin some bytes
// of a large noisy image come out wrong; with every output settled, or the
// usual few, none does.
TEST_F(ResampleIdentityTest, SumsNearAStepAreSettledExactly) {
  const Image source = Random(1000, 750, Content::kOpaque, 7);
  const Image approx = reference::ScaleApproxBiLinear(source, 768, 576);
  const Image halved = reference::ScaleCatmullRom(source, 500, 375);
  const Image both = reference::DownscaleFrom(Copy(source), 4000, 3000, 384);
  for (Isa isa : Isas()) {
    SCOPED_TRACE(Name(isa));
    internal::ChooseIsaForTesting(isa);
    internal::ChooseMarginForTesting(0.0f);
    EXPECT_NE(Difference(ScaleApproxBiLinear(source, 768, 576), approx), "")
        << "no approximate sum came near a step";
    EXPECT_NE(Difference(ScaleCatmullRom(source, 500, 375), halved), "")
        << "no Catmull-Rom sum came near a step";
    for (float margin : {1e5f, -1.0f}) {
      internal::ChooseMarginForTesting(margin < 0 ? std::nullopt : std::optional<float>(margin));
      SCOPED_TRACE(margin < 0 ? "own margins" : "every output settled");
      EXPECT_EQ(Difference(ScaleApproxBiLinear(source, 768, 576), approx), "");
      EXPECT_EQ(Difference(ScaleCatmullRom(source, 500, 375), halved), "");
      EXPECT_EQ(Difference(DownscaleFrom(Copy(source), 4000, 3000, 384), both), "");
    }
  }
  internal::ChooseMarginForTesting(std::nullopt);
}

}  // namespace
}  // namespace korvalin::thumbnails
