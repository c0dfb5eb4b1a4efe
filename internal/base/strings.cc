/*
 * Recognises Unicode white space, trims it rune by rune from both ends of a view, and folds case
 * for ASCII letters only.
 */
#include "internal/base/strings.h"

#include <algorithm>

#include "internal/base/utf8_internal.h"

namespace korvalin::base {

bool IsSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero-width space U+200B is kept.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// The result points into `text` and must not outlive it. For "  a b  " begin is 2; end becomes 3
// after 'a' and 5 after 'b', so three bytes are returned. All-space input gives an empty view.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    internal::DecodedRune decoded = internal::DecodeRune(text, begin);
    if (!IsSpace(decoded.rune)) break;
    begin += decoded.width;
  }
  // Walk forward rather than backward so an invalid tail is judged the way
  // the decoder judges it.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    internal::DecodedRune decoded = internal::DecodeRune(text, pos);
    pos += decoded.width;
    if (!IsSpace(decoded.rune)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace korvalin::base
