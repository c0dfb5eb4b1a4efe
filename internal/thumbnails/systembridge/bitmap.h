#pragma once

// What the platform bridges (system images, system media) share: the bitmap
// they hand out, copied out of a bridge's own buffer, and the per-thread
// failure text of their C faces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/base/error.h"

namespace korvalin::systembridge {

// A decoded bitmap: 8-bit RGBA, alpha premultiplied, origin at the top left,
// rows packed (`bytes_per_row` is 4 * width). Move-only.
struct Bitmap {
  int width = 0;
  int height = 0;
  size_t bytes_per_row = 0;
  std::unique_ptr<uint8_t[]> pixels;
};

// What a bridge's C call gave back: its status and, on success, a buffer of
// its own allocator holding `height` rows of `bytes_per_row` bytes.
struct BridgeOutput {
  int status = -1;
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bytes_per_row = 0;
};

// The bridge's functions that free its buffers and tell its last failure.
struct BridgeCalls {
  void (*release)(uint8_t* pixels);
  const char* (*last_error)();
};

// A bitmap left in the bridge's own buffer: 8-bit RGBA, alpha premultiplied,
// origin at the top left, rows of `bytes_per_row` bytes (at least 4 * width;
// the bridge may pad them). The buffer goes back to the bridge when this is
// destroyed. Move-only.
struct LentBitmap {
  int width = 0;
  int height = 0;
  size_t bytes_per_row = 0;
  const uint8_t* pixels = nullptr;

  LentBitmap() = default;
  LentBitmap(LentBitmap&& other) noexcept { *this = std::move(other); }
  LentBitmap& operator=(LentBitmap&& other) noexcept;
  ~LentBitmap() { Release(); }

 private:
  friend base::Result<LentBitmap> Adopt(const BridgeOutput& output, const BridgeCalls& calls);
  void Release();

  uint8_t* owned_ = nullptr;
  void (*release_)(uint8_t* pixels) = nullptr;
};

// The bitmap of a bridge call, left where the bridge put it. Failures are
// those of CopyOut, and give the buffer back at once.
base::Result<LentBitmap> Adopt(const BridgeOutput& output, const BridgeCalls& calls);

// The bitmap of a bridge call, copied out of the bridge's buffer, which goes
// back to the bridge in every case. A failed call (a status other than 0, no
// buffer or no size) gives the bridge's failure text, read at once on the
// calling thread.
base::Result<Bitmap> CopyOut(const BridgeOutput& output, const BridgeCalls& calls);

// For the C faces: keeps `text` up to its first line break, at most 255
// bytes, as this thread's failure text in `last_error`, and returns `status`.
int RecordFailure(char (&last_error)[256], int status, const char* text);

}  // namespace korvalin::systembridge
