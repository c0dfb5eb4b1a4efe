#include "internal/thumbnails/systemavfoundation/avfoundation.h"

#include <cstring>

#include "internal/thumbnails/systemavfoundation/avfoundation_bridge.h"

namespace korvalin::systemavfoundation {

base::Result<Image> ExtractFirstFrame(const std::string& path, double seconds) {
  if (path.empty()) return base::Fail("avfoundation: 空路径");
  uint8_t* pixels = nullptr;
  int width = 0, height = 0, bytes_per_row = 0, reserved = 0;
  const int status = fn_avfoundation_first_frame(path.c_str(), &pixels, &width, &height,
                                                 &bytes_per_row, &reserved, seconds);
  if (status != 0 || pixels == nullptr || width <= 0 || height <= 0) {
    // Read the text right after the failing call, on this thread.
    base::Error err = base::Error::New(fn_avfoundation_last_error());
    fn_avfoundation_free(pixels);
    return std::unexpected(err);
  }
  Image image;
  image.width = width;
  image.height = height;
  image.bytes_per_row = static_cast<size_t>(bytes_per_row);
  const size_t size = image.bytes_per_row * static_cast<size_t>(height);
  image.pixels = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(image.pixels.get(), pixels, size);
  fn_avfoundation_free(pixels);
  return image;
}

std::optional<int64_t> CaptureDate(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int64_t seconds = 0;
  if (fn_avfoundation_creation_date(path.c_str(), &seconds) != 0) return std::nullopt;
  return seconds;
}

std::optional<int64_t> DurationMillis(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int64_t millis = 0;
  if (fn_avfoundation_duration_millis(path.c_str(), &millis) != 0 || millis <= 0) {
    return std::nullopt;
  }
  return millis;
}

}  // namespace korvalin::systemavfoundation
