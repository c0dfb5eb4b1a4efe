/*
 * Turns what a bridge's C call gave back into a bitmap or an error. CopyOut makes a packed copy
 * and returns the buffer at once, while Adopt leaves the pixels in place and hands the duty to
 * release them to the LentBitmap. Both read the failure text before they release anything.
 * RecordFailure is the other end of that text: the C faces store it there for last_error to
 * return.
 */
#include "internal/thumbnails/systembridge/bitmap.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace korvalin::systembridge {

base::Result<Bitmap> CopyOut(const BridgeOutput& output, const BridgeCalls& calls) {
  if (output.status != 0 || output.pixels == nullptr || output.width <= 0 || output.height <= 0) {
    // Read the text right after the failing call, on this thread.
    base::Error err = base::Error::New(calls.last_error());
    // The buffer may be null here, so a bridge's release function has to accept null.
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
  // Packed rows go over in one copy. Otherwise each row is copied without its padding: with width
  // 3 and 16-byte source rows, row 1 is read at offset 16 and written at offset 12.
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

// The move constructor comes through here too, with its members still at their defaults, so
// Release then finds nothing to free. Emptying `other` leaves its destructor nothing to release,
// which keeps the buffer with one owner.
LentBitmap& LentBitmap::operator=(LentBitmap&& other) noexcept {
  if (this == &other) return *this;
  // The buffer held so far must go back before its pointer is overwritten, or nothing could
  // release it later.
  Release();
  width = std::exchange(other.width, 0);
  height = std::exchange(other.height, 0);
  bytes_per_row = std::exchange(other.bytes_per_row, 0);
  pixels = std::exchange(other.pixels, nullptr);
  owned_ = std::exchange(other.owned_, nullptr);
  release_ = std::exchange(other.release_, nullptr);
  return *this;
}

void LentBitmap::Release() {
  if (owned_ != nullptr) release_(owned_);
  owned_ = nullptr;
  pixels = nullptr;
}

base::Result<LentBitmap> Adopt(const BridgeOutput& output, const BridgeCalls& calls) {
  // Too short a row is an ordinary failure here, as readers of the lent rows rely on 4 * width
  // bytes in each. The product is taken in 64 bits so that a large width cannot overflow it.
  if (output.status != 0 || output.pixels == nullptr || output.width <= 0 || output.height <= 0 ||
      output.bytes_per_row < static_cast<int64_t>(output.width) * 4) {
    // Read the text right after the failing call, on this thread.
    base::Error err = base::Error::New(calls.last_error());
    calls.release(output.pixels);
    return std::unexpected(err);
  }
  LentBitmap bitmap;
  bitmap.width = output.width;
  bitmap.height = output.height;
  bitmap.bytes_per_row = static_cast<size_t>(output.bytes_per_row);
  bitmap.pixels = output.pixels;
  // A second, non-const pointer to the same pixels, since release takes a mutable one. It is set
  // together with release_, so Release need only test owned_.
  bitmap.owned_ = output.pixels;
  bitmap.release_ = calls.release;
  return bitmap;
}

int RecordFailure(char (&last_error)[256], int status, const char* text) {
  // Without a line break this is the whole length. The cap leaves room for the terminator: 300
  // bytes of text are stored as 255 and a zero.
  size_t n = std::strcspn(text, "\r\n");
  if (n > sizeof(last_error) - 1) n = sizeof(last_error) - 1;
  std::memcpy(last_error, text, n);
  last_error[n] = '\0';
  return status;
}

}  // namespace korvalin::systembridge
