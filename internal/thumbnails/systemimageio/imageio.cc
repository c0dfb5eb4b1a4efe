/*
 * Puts the C bridge behind Results: empty input is refused before the bridge is called, and a
 * bridge failure becomes an error with the bridge's text. Decoded pixels are not copied; the
 * returned Image gives them back through fn_imageio_free.
 */
#include "internal/thumbnails/systemimageio/imageio.h"

#include "internal/thumbnails/systemimageio/imageio_bridge.h"

namespace korvalin::systemimageio {

base::Result<Image> Decode(std::string_view bytes) {
  if (bytes.empty()) return base::Fail("heic: 空输入");
  systembridge::BridgeOutput out;
  // Not used afterwards, but the bridge rejects a null pointer for it.
  int reserved = 0;
  out.status =
      fn_imageio_decode_heic(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                             &out.pixels, &out.width, &out.height, &out.bytes_per_row, &reserved);
  return systembridge::Adopt(out,
                             {.release = fn_imageio_free, .last_error = fn_imageio_last_error});
}

base::Result<Size> ReadSize(std::string_view bytes) {
  if (bytes.empty()) return base::Fail("heic: 空输入");
  Size size;
  if (fn_imageio_heic_size(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           &size.width, &size.height) != 0) {
    return base::Fail(fn_imageio_last_error());
  }
  return size;
}

}  // namespace korvalin::systemimageio
