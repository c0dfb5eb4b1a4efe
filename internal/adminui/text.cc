/*
 * Trims a text and accepts it only without control characters and with a length within both
 * bounds, counted in runes, not bytes.
 */
#include "internal/adminui/adminui_internal.h"
#include "internal/base/strings.h"

namespace korvalin::adminui::internal {

std::optional<std::string> CleanText(std::string_view text, size_t min_runes, size_t max_runes) {
  const std::string_view trimmed = base::TrimSpace(text);
  size_t runes = 0;
  for (size_t pos = 0; pos < trimmed.size(); ++runes) {
    const base::DecodedRune decoded = base::DecodeRune(trimmed, pos);
    // Refuses the whole text rather than dropping the character; 0x7F to 0x9F are control
    // characters too.
    if (decoded.rune <= 0x1F || (decoded.rune >= 0x7F && decoded.rune <= 0x9F)) {
      return std::nullopt;
    }
    pos += decoded.width;
  }
  if (runes < min_runes || runes > max_runes) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace korvalin::adminui::internal
