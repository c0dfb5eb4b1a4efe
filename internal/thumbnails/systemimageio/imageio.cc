#include "internal/thumbnails/systemimageio/imageio.h"

#include <cstring>

#include "internal/thumbnails/systemimageio/imageio_bridge.h"

namespace korvalin::systemimageio {

base::Result<Image> Decode(std::string_view bytes) {
  if (bytes.empty()) return base::Fail("heic: 空输入");
  uint8_t* pixels = nullptr;
  int width = 0, height = 0, bytes_per_row = 0, reserved = 0;
  const int status =
      fn_imageio_decode_heic(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pixels,
                             &width, &height, &bytes_per_row, &reserved);
  if (status != 0 || pixels == nullptr || width <= 0 || height <= 0) {
    // Read the text right after the failing call, on this thread.
    base::Error err = base::Error::New(fn_imageio_last_error());
    fn_imageio_free(pixels);
    return std::unexpected(err);
  }
  Image image;
  image.width = width;
  image.height = height;
  image.bytes_per_row = static_cast<size_t>(bytes_per_row);
  const size_t size = image.bytes_per_row * static_cast<size_t>(height);
  image.pixels = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(image.pixels.get(), pixels, size);
  fn_imageio_free(pixels);
  return image;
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
