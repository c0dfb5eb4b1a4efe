#include "internal/thumbnails/systembridge/bitmap.h"

#include <cassert>
#include <cstring>

namespace korvalin::systembridge {

base::Result<Bitmap> CopyOut(const BridgeOutput& output, const BridgeCalls& calls) {
  if (output.status != 0 || output.pixels == nullptr || output.width <= 0 || output.height <= 0) {
    // Read the text right after the failing call, on this thread.
    base::Error err = base::Error::New(calls.last_error());
    calls.release(output.pixels);
    return std::unexpected(err);
  }
  assert(output.bytes_per_row >= output.width * 4);
  Bitmap bitmap;
  bitmap.width = output.width;
  bitmap.height = output.height;
  bitmap.bytes_per_row = static_cast<size_t>(output.width) * 4;
  bitmap.pixels = std::make_unique_for_overwrite<uint8_t[]>(bitmap.bytes_per_row * bitmap.height);
  const auto from_row = static_cast<size_t>(output.bytes_per_row);
  if (from_row == bitmap.bytes_per_row) {
    std::memcpy(bitmap.pixels.get(), output.pixels, from_row * bitmap.height);
  } else {
    for (size_t y = 0; y < static_cast<size_t>(bitmap.height); ++y) {
      std::memcpy(bitmap.pixels.get() + y * bitmap.bytes_per_row, output.pixels + y * from_row,
                  bitmap.bytes_per_row);
    }
  }
  calls.release(output.pixels);
  return bitmap;
}

int RecordFailure(char (&last_error)[256], int status, const char* text) {
  size_t n = std::strcspn(text, "\r\n");
  if (n > sizeof(last_error) - 1) n = sizeof(last_error) - 1;
  std::memcpy(last_error, text, n);
  last_error[n] = '\0';
  return status;
}

}  // namespace korvalin::systembridge
