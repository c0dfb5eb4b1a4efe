/*
 * Both Base64 encoders share one routine that takes three bytes at a time as a 24-bit number and
 * cuts it into four 6-bit indexes into the alphabet; the callers differ only in alphabet and fill.
 * The decoder runs the other way, through a reverse table built from the URL alphabet, collecting
 * sextets until four make three bytes.
 */
#include "internal/serve/encoding.h"

#include <array>
#include <cstdint>

namespace korvalin::serve {
namespace {

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8. Without fill this is an
  // upper bound, since those 4 bytes need only 6 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte makes two characters and two make three, so the fill of 3 - rest completes
  // the group of four.
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::string Base64URLRaw(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

std::optional<std::string> DecodeBase64URLRaw(std::string_view text) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < kURLAlphabet.size(); ++i) {
    value[static_cast<uint8_t>(kURLAlphabet[i])] = static_cast<int8_t>(i);
  }
  std::string out;
  uint32_t bits = 0;
  int held = 0;  // sextets in `bits`
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int8_t v = value[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++held == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      held = 0;
    }
  }
  // A lone sextet carries 6 bits, too few for a byte.
  if (held == 1) return std::nullopt;
  // Two sextets hold 12 bits, of which the low four are fill: "QQ" is 16 and 16, so 1040 >> 4 =
  // 65, "A".
  if (held == 2) out += static_cast<char>(bits >> 4);
  if (held == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

}  // namespace korvalin::serve
