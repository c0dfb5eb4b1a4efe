// Feeds arbitrary bytes to the two text readers of this component: ffprobe's
// answer and a catalog path's date directory.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/capturetime/capturetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (std::optional<exif::Time> t = capturetime::ParseFFprobeCreationTime(bytes)) {
    if (t->IsZero() || t->nanoseconds < 0 || t->nanoseconds > 999'999'999) std::abort();
  }
  capturetime::BackupDateFromRel(bytes);
  return 0;
}

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "2023-07-01T04:30:00.000000Z\n",
      "2023-07-01T12:30:00+08:00",
      "2023-06-30T23:00:00.123456789123-05:30",
      "N/A",
      "0001-01-01T00:00:00Z",
      "Backups/iPhone/2023-07-14/IMG_1.PNG",
      "Backups\\2024-02-29\\a.png",
  };
}
