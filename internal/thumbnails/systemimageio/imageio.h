#pragma once

// The system image bridge: decodes HEIC and AVIF still images into RGBA
// bitmaps, with the container's own rotation and mirroring applied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/thumbnails/systembridge/bitmap.h"

namespace korvalin::systemimageio {

// A decoded bitmap: 8-bit RGBA, alpha premultiplied, origin at the top left,
// left in the decoder's buffer (rows may be padded).
using Image = systembridge::LentBitmap;

struct Size {
  int width = 0;
  int height = 0;
};

// Decodes the file's bytes (only borrowed for the call). Safe to call from
// several threads at once.
base::Result<Image> Decode(std::string_view bytes);

// The primary image's size from the container alone, so that callers can
// refuse huge images before decoding them.
base::Result<Size> ReadSize(std::string_view bytes);

}  // namespace korvalin::systemimageio
