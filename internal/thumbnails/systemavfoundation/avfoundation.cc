/*
 * Adapts the C-style bridge calls to C++ return types. An empty path is turned away before the
 * bridge is called, and a nonzero status becomes a failed result or an empty optional. A frame
 * goes through CopyOut along with the bridge's free and last-error functions, while the date and
 * duration queries drop the bridge's error text.
 */
#include "internal/thumbnails/systemavfoundation/avfoundation.h"

#include "internal/thumbnails/systemavfoundation/avfoundation_bridge.h"

namespace korvalin::systemavfoundation {

base::Result<Image> ExtractFirstFrame(const std::string& path, double seconds) {
  if (path.empty()) return base::Fail("avfoundation: 空路径");
  systembridge::BridgeOutput out;
  int reserved = 0;
  out.status = fn_avfoundation_first_frame(path.c_str(), &out.pixels, &out.width, &out.height,
                                           &out.bytes_per_row, &reserved, seconds);
  return systembridge::CopyOut(
      out, {.release = fn_avfoundation_free, .last_error = fn_avfoundation_last_error});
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
  // The bridge can succeed with 0: 400 microseconds round down to 0 ms.
  if (fn_avfoundation_duration_millis(path.c_str(), &millis) != 0 || millis <= 0) {
    return std::nullopt;
  }
  return millis;
}

}  // namespace korvalin::systemavfoundation
