#pragma once

// Text helpers with Go's `strings` and `unicode` semantics, for the many
// places where user input is trimmed the way the daemon has always done it,
// and the one ASCII case folding every component uses.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 1 for an invalid byte
};

// Go's utf8.DecodeRuneInString at `text[pos]` (pos < size): an invalid or
// truncated sequence, a surrogate or an overlong form gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Go's unicode.IsSpace: ASCII white space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t rune);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
// Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view text);

// 'A'..'Z' lower-cased; every other byte, UTF-8 included, is kept. Names the
// daemon matches without regard to case (extensions, schemes, header keys,
// digests) are ASCII, and the bytes of a file name must never change.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string AsciiLower(std::string_view text);

// Whether `a` and `b` are equal once both are ASCII lower-cased.
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace korvalin::base
