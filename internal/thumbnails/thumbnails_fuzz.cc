// Feeds arbitrary bytes to the still encoder and the fingerprint reader:
// every decoder must fail cleanly, never crash or read out of bounds.

#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace {

korvalin::thumbnails::fixtures::TempDir& Dir() {
  static auto* dir = new korvalin::thumbnails::fixtures::TempDir();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::thumbnails;
  const std::string source = Dir().File("input");
  fixtures::WriteAll(source, std::string(reinterpret_cast<const char*>(data), size));
  // A small pixel limit keeps mutated headers from asking for huge bitmaps.
  EncodeResult result = EncodeWithQualityLimit(source, Dir().File("out/t.jpg"), 64,
                                               {.quality = 80, .pixel_limit = 1 << 20});
  if (result.Ok() && result.digest.size() != 64) std::abort();
  (void)PHashOfFile(source);  // any answer will do: only a crash matters
  return 0;
}

std::vector<std::string> KorvalinFuzzSeeds() {
  using namespace korvalin::thumbnails;
  const Image image = fixtures::CornerImage(24, 16);
  std::vector<std::string> seeds;
  fixtures::WriteJPEG(Dir().File("s.jpg"), image, 6);
  seeds.push_back(fixtures::ReadAll(Dir().File("s.jpg")));
  fixtures::WritePNG(Dir().File("s.png"), image);
  seeds.push_back(fixtures::ReadAll(Dir().File("s.png")));
  uint8_t* webp = nullptr;
  const size_t webp_size = WebPEncodeRGBA(image.rgba.get(), image.width, image.height,
                                          static_cast<int>(image.Stride()), 80, &webp);
  seeds.emplace_back(reinterpret_cast<const char*>(webp), webp_size);
  WebPFree(webp);
  for (const char* ext : {"gif", "tif", "heic"}) {
    const std::string out = Dir().File(std::string("s.") + ext);
    if (std::string(ext) == "heic") {
      fixtures::RunTool({"heif-enc", Dir().File("s.png"), "-o", out});
    } else {
      fixtures::RunTool({"convert", Dir().File("s.png"), out});
    }
    seeds.push_back(fixtures::ReadAll(out));
  }
  return seeds;
}
