/*
 * Renders strings, lists, maps, durations, floating-point numbers and raw bytes as text in Go's
 * style, and counts and validates UTF-8. Floating-point values first become shortest digits plus a
 * decimal point position, which are then laid out as fixed or exponent text. Quoting, counting and
 * validation walk the text by decoding a rune and advancing by its width; kRuneError with width 1
 * marks a byte that does not decode.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/float_internal.h"
#include "internal/base/utf8_internal.h"

namespace korvalin::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, with leading zeros; higher bits are
// dropped. 0x7F with 2 digits starts at shift 4 and gives "7f".
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void AppendQuotedRune(std::string& out, char32_t rune) {
  // Tested before IsPrintRune, since both characters are printable and would otherwise go out
  // unescaped.
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (internal::IsPrintRune(rune)) {
    internal::AppendRune(out, rune);
    return;
  }
  switch (rune) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
  }
  if (rune < ' ' || rune == 0x7F) {
    out.append("\\x");
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out.append("\\u");
    AppendHex(out, rune, 4);
  } else {
    out.append("\\U");
    AppendHex(out, rune, 8);
  }
}

// Go's fmtFrac: the `precision` low decimal digits of `value` as a fraction
// without trailing zeros, written backwards into `text`; returns the rest.
uint64_t PrependFraction(std::string& text, uint64_t value, int precision) {
  // Stays false through the trailing zeros, which are divided out but not written. For 1500 with
  // precision 3, two zeros are skipped, 5 and the point are written, and 1 is returned.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = value % 10;
    print = print || digit != 0;
    if (print) text.insert(text.begin(), static_cast<char>('0' + digit));
    value /= 10;
  }
  if (print) text.insert(text.begin(), '.');
  return value;
}

void PrependInt(std::string& text, uint64_t value) { text.insert(0, std::to_string(value)); }

template <typename Float>
internal::Decimal Shortest(Float value) {
  internal::Decimal decimal;
  decimal.negative = std::signbit(value);
  // The sign is already stored, so negative zero prints as "-0".
  if (value == 0) return decimal;
  char buffer[64];
  // With no precision given, to_chars yields the fewest digits that read back as the same Float,
  // so float and double need their own instantiations. 1500 gives "1.5e+03": digits "15", exponent
  // 3, point 4.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), std::abs(value),
                                       std::chars_format::scientific);
  const std::string_view text(buffer, ec == std::errc() ? end - buffer : 0);
  // "d.ddde±XX": the digits around the point, then the exponent.
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  int exponent = 0;
  // from_chars takes a minus sign but rejects a plus sign, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  decimal.point = exponent + 1;
  return decimal;
}

}  // namespace

namespace internal {

Decimal ShortestDecimal(double value) { return Shortest(value); }
Decimal ShortestDecimal(float value) { return Shortest(value); }

std::string FixedText(const Decimal& decimal) {
  std::string out;
  if (decimal.negative) out.push_back('-');
  // The point can fall before, after or inside the digits: "1" with point -2 gives 0.001, "15"
  // with point 4 gives 1500, and "125" with point 2 gives 12.5.
  const int count = static_cast<int>(decimal.digits.size());
  if (count == 0) {
    out.push_back('0');
  } else if (decimal.point <= 0) {
    out.append("0.").append(-decimal.point, '0').append(decimal.digits);
  } else if (decimal.point >= count) {
    out.append(decimal.digits).append(decimal.point - count, '0');
  } else {
    out.append(decimal.digits, 0, decimal.point).append(".").append(decimal.digits, decimal.point);
  }
  return out;
}

std::string ExponentText(const Decimal& decimal) {
  std::string out;
  if (decimal.negative) out.push_back('-');
  if (decimal.digits.empty()) return out + "0e+00";
  out.push_back(decimal.digits[0]);
  if (decimal.digits.size() > 1) out.append(".").append(decimal.digits, 1);
  // One digit now stands before the point, so the exponent is one less than the stored position:
  // "15" with point 4 becomes 1.5e+03.
  const int exponent = decimal.point - 1;
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out.push_back('0');
  out.append(std::to_string(magnitude));
  return out;
}

}  // namespace internal

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    const internal::DecodedRune decoded = internal::DecodeRune(text, pos);
    // A properly encoded U+FFFD is three bytes wide and takes the other branch.
    if (decoded.rune == internal::kRuneError && decoded.width == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else {
      AppendQuotedRune(out, decoded.rune);
    }
    pos += decoded.width;
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& items) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text.
  for (const auto& [key, value] : items) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(key).append(":").append(value);
  }
  out.push_back(']');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation keeps the most negative duration exact.
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = -u;
  std::string text;
  if (u < 1'000'000'000) {
    int precision = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      text = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      text = "\u00b5s";
    } else {
      precision = 6;
      text = "ms";
    }
    u = PrependFraction(text, u, precision);
    PrependInt(text, u);
  } else {
    text = "s";
    // The text is built from right to left. For 90.5 seconds the fraction ".5" goes in first, then
    // 30, then 1 minute: "1m30.5s". Smaller units stay even when zero, so one hour is "1h0m0s".
    u = PrependFraction(text, u, 9);
    PrependInt(text, u % 60);
    u /= 60;
    if (u > 0) {
      text.insert(text.begin(), 'm');
      PrependInt(text, u % 60);
      u /= 60;
      if (u > 0) {
        text.insert(text.begin(), 'h');
        PrependInt(text, u);
      }
    }
  }
  if (negative) text.insert(text.begin(), '-');
  return text;
}

size_t CodePointCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); pos += internal::DecodeRune(text, pos).width) ++count;
  return count;
}

// Width is measured in code points, not bytes, and longer text is returned uncut. With left set,
// the blanks follow the text.
std::string Pad(std::string_view text, size_t width, bool left) {
  const size_t count = CodePointCount(text);
  if (count >= width) return std::string(text);
  const std::string blanks(width - count, ' ');
  return left ? std::string(text) + blanks : blanks + std::string(text);
}

std::string FormatFloatG(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const internal::Decimal decimal = internal::ShortestDecimal(value);
  // Go's 'g' with the shortest precision switches to 'e' outside 1e-4..1e6.
  const int exponent = decimal.point - 1;
  // 100000 has exponent 5 and stays fixed, while 1000000 has 6 and becomes "1e+06"; 0.0001 is the
  // smallest power of ten still written out.
  if (!decimal.digits.empty() && (exponent < -4 || exponent >= 6)) {
    return internal::ExponentText(decimal);
  }
  return internal::FixedText(decimal);
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) AppendHex(out, byte, 2);
  return out;
}

bool ValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const internal::DecodedRune decoded = internal::DecodeRune(text, pos);
    if (decoded.rune == internal::kRuneError && decoded.width == 1) return false;
    pos += decoded.width;
  }
  return true;
}

}  // namespace korvalin::base
