// Thumbnails and HEIC decodes on many threads at once: each must come out as
// it does alone, whatever the others do with their lent decoder buffers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/thumbnails/systemimageio/imageio.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::thumbnails {
namespace {

using fixtures::RunTool;

// A straight-alpha picture of its own for each seed.
std::vector<uint8_t> Picture(int width, int height, int seed, bool alpha) {
  // Widening width first makes the whole product size_t, so it cannot overflow int.
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      // The cast wraps at 256: with seed 3, width 500 and x 499 the sum is 254 + 120 = 374, stored
      // as 118. Red thus has a hard edge whose place depends on the seed.
      p[0] = static_cast<uint8_t>(x * 255 / width + seed * 40);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>(((x / (5 + seed)) ^ (y / 7)) * 13);
      p[3] = alpha ? static_cast<uint8_t>((x + y + seed * 30) % 256) : 255;
    }
  }
  return rgba;
}

// FNV-1a over the pixels of a lent bitmap (its padding left out).
uint64_t PixelHash(const systemimageio::Image& image) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < image.height; ++y) {
    // Rows start bytes_per_row apart, which may be more than width * 4, so the step and the number
    // of bytes hashed are kept separate.
    const uint8_t* row = image.pixels + image.bytes_per_row * y;
    for (size_t i = 0; i < static_cast<size_t>(image.width) * 4; ++i) {
      h = (h ^ row[i]) * 1099511628211ull;
    }
  }
  return h;
}

// Results made one at a time serve as the reference for six threads that repeat the same work.
// Nothing is compared with recorded data, so library versions do not matter here.
TEST(DecodeTest, ConcurrentDecodesKeepTheirOwnPixels) {
  fixtures::TempDir dir;
  std::vector<std::string> sources;
  // A pass adds a HEIF file and then a JPEG of twice its width and height, giving eight sources
  // with the HEIF files at even indices. Sizes differ between passes, so pixels taken from another
  // decode would show.
  for (int i = 0; i < 4; ++i) {
    const int width = 500 + i * 70, height = 380 + i * 50;
    const std::string png = dir.File(fmt::format("p{}.png", i));
    fixtures::WritePNG(png, width, height, Picture(width, height, i, i % 2 == 1));
    sources.push_back(dir.File(fmt::format("h{}{}", i, i == 3 ? ".avif" : ".heic")));
    ASSERT_EQ(RunTool({"heif-enc", "-q", "70", png, "-o", sources.back()}).find("FAILED"),
              std::string::npos);
    // The single copy below relies on the image's rows lying without padding, as Picture's do.
    Image jpeg = Image::Uninitialized(width * 2, height * 2);
    const std::vector<uint8_t> pixels = Picture(width * 2, height * 2, i + 4, false);
    std::memcpy(jpeg.rgba.get(), pixels.data(), pixels.size());
    sources.push_back(dir.File(fmt::format("j{}.jpg", i)));
    fixtures::WriteJPEG(sources.back(), jpeg, i + 1);
  }

  // Alone first: the thumbnail bytes and each HEIF file's decoded pixels.
  std::vector<std::string> want_thumbs;
  // Indexed like sources. JPEG entries stay 0 and are not compared, since both loops skip them
  // before the direct decode.
  std::vector<uint64_t> want_pixels(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string out = dir.File("alone" + std::to_string(i) + ".jpg");
    EncodeResult made = EncodeWithResult(sources[i], out, 128);
    ASSERT_TRUE(made.Ok()) << made.error->Message();
    want_thumbs.push_back(fixtures::ReadAll(out));
    if (sources[i].ends_with(".jpg")) continue;
    auto decoded = systemimageio::Decode(fixtures::ReadAll(sources[i]));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    want_pixels[i] = PixelHash(*decoded);
  }

  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  // Sized before the threads start and written only at a thread's own index, so it needs no lock.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < sources.size(); ++k) {
          // Each thread walks the files from a different start.
          const size_t i = (k + t) % sources.size();
          // The thread number in the name keeps two threads from writing the same file; later
          // rounds overwrite the thread's own output.
          const std::string out = dir.File(fmt::format("t{}-{}.jpg", t, i));
          EncodeResult made = EncodeWithResult(sources[i], out, 128);
          if (!made.Ok()) {
            failures[t] += sources[i] + ": " + made.error->Message() + "\n";
          } else if (fixtures::ReadAll(out) != want_thumbs[i]) {
            failures[t] += sources[i] + ": thumbnail bytes differ\n";
          }
          if (sources[i].ends_with(".jpg")) continue;
          auto decoded = systemimageio::Decode(fixtures::ReadAll(sources[i]));
          if (!decoded) {
            failures[t] += sources[i] + ": " + decoded.error().Message() + "\n";
          } else if (PixelHash(*decoded) != want_pixels[i]) {
            failures[t] += sources[i] + ": decoded pixels differ\n";
          }
        }
      }
    });
  }
  // Joining first makes the threads' writes to failures visible to the checks below.
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace korvalin::thumbnails
