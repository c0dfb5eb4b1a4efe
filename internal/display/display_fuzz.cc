// Fuzz entry for the movie container walk: hostile box trees must never
// crash, hang or read outside the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/display/display.h"
#include "internal/display/test_boxes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvalin::display::MemoryReader reader({data, size});
  const auto length = static_cast<int64_t>(size);
  korvalin::display::ClassifyContainer(reader, length);
  // A file that shrank after the walk saw its size: reads past the end fail.
  korvalin::display::ClassifyContainer(reader, length + 64);
  return 0;
}

std::vector<std::string> KorvalinFuzzSeeds() {
  using namespace korvalin::display::testboxes;
  return {
      Concat({Ftyp(), Movie({Track("vide"), Track("soun")}), MediaData(32)}),
      Concat({Ftyp(), MediaData(16), Movie({Track("soun")})}),
      Concat({Box("ftyp", "qt  " + BigEndian32(0) + "qt  "), Movie({Track("pict")}),
              LargeBox("mdat", std::string(24, '\1'))}),
      Concat({Ftyp(), Movie({}), BoxClaiming("mdat", 0)}),
      Concat({Movie({Box("trak", Box("trak", Box("mdia", Box("minf", Hdlr("vide")))))})}),
  };
}
