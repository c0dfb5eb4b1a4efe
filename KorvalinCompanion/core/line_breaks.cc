/*
 * Cuts a text into views at line breaks in one forward pass, so the result copies no characters
 * and is valid only while the caller's buffer lives.
 */
#include "KorvalinCompanion/core/line_breaks.h"

namespace korvalin::companion::core {
namespace {

// The width of the line break at `text[i]`, or 0.
size_t BreakWidth(std::string_view text, size_t i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char c = byte(i);
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 &&
      (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> SplitAtLineBreaks(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t width = BreakWidth(text, i);
    if (width == 0) {
      ++i;
      continue;
    }
    // Adjacent breaks leave an empty range, which is dropped: "a\r\n\nb" holds three breaks yet
    // yields just "a" and "b", so CRLF needs no case of its own.
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  if (text.size() > start) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace korvalin::companion::core
