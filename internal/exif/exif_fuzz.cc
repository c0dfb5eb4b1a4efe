// Feeds arbitrary bytes to the reader, both straight from memory and through
// the cached random-access path, which must agree.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exif/exif.h"
#include "internal/exif/exif_testing.h"

// Comparing whole Metadata values catches a difference in any field, and abort turns it into a
// crash the fuzzer records. Malformed input is expected to give empty fields, so it is no failure
// by itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::exif;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Metadata direct = Read(bytes);
  Metadata cached = Read(MemoryReader(bytes), static_cast<int64_t>(size));
  if (!(direct == cached)) std::abort();
  return 0;
}

// Starting inputs that already get past the signature checks, so mutation reaches the deeper
// parsers. They cover both byte orders and each container, with a second HEIF whose wider box
// versions and missing Exif header take other branches than the first.
std::vector<std::string> KorvalinFuzzSeeds() {
  namespace f = korvalin::exif::fixtures;
  const std::string little = f::SampleTiff(true);
  const std::string big = f::SampleTiff(false);
  const f::TiffWriter ii(true), mm(false);
  return {
      f::JPEG(ii.Build({ii.Ascii(f::kMake, "Maker"), f::ModelPastTerminator(ii)})),
      f::JPEG(mm.Build({mm.Ascii(f::kMake, "Maker")}, {}, f::SignedGPS(mm))),
      f::JPEG(little),
      f::JPEG(big, /*xmp_first=*/true),
      little,
      big,
      f::PNG(big),
      f::Movie("isom"),
      f::Movie("qt  "),
      f::Heif(little),
      f::Heif(big, {.lead = 0,
                    .exif_header = false,
                    .iinf_version = 1,
                    .infe_version = 3,
                    .iloc_version = 2,
                    .large_meta = true}),
      f::SampleCr3(),
  };
}
