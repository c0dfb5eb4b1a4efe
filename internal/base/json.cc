/*
 * Writes JSON text straight into a string, without building a tree of values first. Keys and
 * values pass through BeforeValue, which adds commas and line breaks from has_member_, a stack
 * with one flag per open container, and from after_key_, set while a key waits for its value. Raw
 * feeds existing JSON through the same steps, so it gets the same layout. The caller must pair
 * Begin and End calls and give each key one value; ok_ reports only non-finite numbers and
 * malformed raw input.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/float_internal.h"
#include "internal/base/utf8_internal.h"

namespace korvalin::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Whether any of the eight bytes in `word` is one AppendJSONString must look
// at: a control byte, a byte of a multi-byte sequence, or one of " \ < > &.
// Each test is exact for "any byte" (not for which).
constexpr bool AnyByteToLookAt(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 sets the high bit of a zero byte, and ~v discards bytes that had it already. The
  // borrow out of a zero byte can also flag a 0x01 above it, which is harmless here because a real
  // zero was present anyway.
  const auto any_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // XOR with c repeated in all eight bytes turns each byte equal to c into zero.
  const auto any_equal = [&](unsigned char c) { return any_zero(word ^ (kOnes * c)); };
  // The same trick with 0x20: 0x0A - 0x20 wraps to 0xEA and is flagged, while 0x20 gives 0 and is
  // not.
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | any_equal('"') | any_equal('\\') | any_equal('<') |
          any_equal('>') | any_equal('&')) != 0;
}

// Go's encoding/json switches to exponent form outside [1e-6, 1e21) and
// shortens a one-digit negative exponent ("1e-07" becomes "1e-7").
template <typename Float>
std::string JSONNumber(Float value) {
  const Float magnitude = std::abs(value);
  const internal::Decimal decimal = internal::ShortestDecimal(value);
  // Zero needs its own test, since it lies below 1e-6 but must be written in fixed form. The
  // bounds are converted to Float because the float nearest 1e-6 is slightly smaller than the
  // double 1e-6, and would otherwise get an exponent.
  if (magnitude == 0 || (magnitude >= Float(1e-6) && magnitude < Float(1e21))) {
    return internal::FixedText(decimal);
  }
  std::string text = internal::ExponentText(decimal);
  const size_t n = text.size();
  // For "1e-07" the last four characters are e-07, and dropping the 0 gives "1e-7". "1e-10" has a
  // 1 in that place and stays.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

template <typename Int>
void AppendInt(std::string& out, Int value) {
  // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and its error code is not consulted.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at `json[pos]` (just past its
// closing quote), or npos when it is not closed.
size_t StringEnd(std::string_view json, size_t pos) {
  for (size_t i = pos + 1; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Copies an already-escaped string literal, escaping what Go's encoder escapes
// in raw values too (HTML characters and the line and paragraph separators).
void AppendRawString(std::string& out, std::string_view literal) {
  for (size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < literal.size() && literal[i + 1] == '\x80' &&
               (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
      out.append(literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Text from start up to pos needs no escape and has not been copied yet. Each escape flushes
  // that run first and then moves start past the escaped input.
  size_t start = 0;
  const auto flush = [&](size_t end) { out.append(text.substr(start, end - start)); };
  for (size_t pos = 0; pos < text.size();) {
    // Most texts are plain ASCII: eight bytes at a time go by untouched.
    if (pos + 8 <= text.size()) {
      uint64_t word;
      // memcpy allows a read at an unaligned position, and byte order is irrelevant because only
      // the presence of a special byte is asked for. When one is found, the code below handles a
      // single character and the loop tries eight bytes again.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (!AnyByteToLookAt(word)) {
        pos += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
          byte != '&') {
        ++pos;
        continue;
      }
      flush(pos);
      switch (byte) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kLowerHex[byte >> 4]);
          out.push_back(kLowerHex[byte & 0xF]);
      }
      start = ++pos;
      continue;
    }
    const internal::DecodedRune decoded = internal::DecodeRune(text, pos);
    // The width separates an invalid byte from a genuine U+FFFD, which takes three bytes and is
    // copied unchanged.
    if (decoded.rune == internal::kRuneError && decoded.width == 1) {
      flush(pos);
      out.append("\\ufffd");
      start = ++pos;
      continue;
    }
    if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      flush(pos);
      out.append(decoded.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = pos += decoded.width;
      continue;
    }
    pos += decoded.width;
  }
  flush(text.size());
  out.push_back('"');
}

std::string JSONDouble(double value) { return JSONNumber(value); }

std::string JSONFloat(float value) { return JSONNumber(value); }

void JSONWriter::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * indent_, ' ');
}

// For {"a":1,"b":2}, key a finds the flag false and sets it, value 1 only clears after_key_, and
// key b finds the flag true and writes the comma. At the top level there is no container, so
// nothing is added.
void JSONWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (indent_ > 0) Newline(has_member_.size());
}

void JSONWriter::Reset() {
  out_.clear();
  // Nothing else turns ok_ true again, so a failure sticks until the writer is reset.
  ok_ = true;
  has_member_.clear();
  after_key_ = false;
}

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_member_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndObject() { return Close('}'); }

JSONWriter& JSONWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndArray() { return Close(']'); }

JSONWriter& JSONWriter::Close(char bracket) {
  const bool had_member = !has_member_.empty() && has_member_.back();
  // The pop comes before Newline so that the closing bracket is indented to the parent's depth. A
  // container without members gets no line break, which keeps {} and [] together.
  if (!has_member_.empty()) has_member_.pop_back();
  if (had_member && indent_ > 0) Newline(has_member_.size());
  out_.push_back(bracket);
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJSONString(out_, key);
  AfterKey();
  return *this;
}

void JSONWriter::AfterKey() {
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

JSONWriter& JSONWriter::String(std::string_view value) {
  BeforeValue();
  AppendJSONString(out_, value);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t value) {
  BeforeValue();
  AppendInt(out_, value);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t value) {
  BeforeValue();
  AppendInt(out_, value);
  return *this;
}

JSONWriter& JSONWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    ok_ = false;
    out_.append("null");
    return *this;
  }
  out_.append(JSONDouble(value));
  return *this;
}

JSONWriter& JSONWriter::Float(float value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    ok_ = false;
    out_.append("null");
    return *this;
  }
  out_.append(JSONFloat(value));
  return *this;
}

JSONWriter& JSONWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  // Walk the tokens and re-emit them through the writer, so the value gets
  // this writer's layout; strings and numbers keep their exact text.
  const size_t depth = has_member_.size();
  size_t values = 0;
  for (size_t pos = 0; pos < json.size();) {
    const char c = json[pos];
    // Commas and colons are dropped because BeforeValue and AfterKey write their own.
    if (IsJSONSpace(c) || c == ',' || c == ':') {
      ++pos;
      continue;
    }
    if (c == '{' || c == '[') {
      if (has_member_.size() == depth) ++values;
      c == '{' ? BeginObject() : BeginArray();
      ++pos;
      continue;
    }
    if (c == '}' || c == ']') {
      // One closing bracket too many would close a container of the caller, so the copy stops
      // here.
      if (has_member_.size() <= depth) {
        ok_ = false;
        return *this;
      }
      Close(c);
      ++pos;
      continue;
    }
    if (has_member_.size() == depth) ++values;
    if (c == '"') {
      const size_t end = StringEnd(json, pos);
      if (end == std::string_view::npos) {
        ok_ = false;
        return *this;
      }
      // A string followed by a colon, blanks aside, is a key; the look-ahead decides whether
      // AfterKey must run.
      size_t next = end;
      while (next < json.size() && IsJSONSpace(json[next])) ++next;
      BeforeValue();
      // AppendJSONString would escape the existing backslashes a second time.
      AppendRawString(out_, json.substr(pos, end - pos));
      if (next < json.size() && json[next] == ':') AfterKey();
      pos = end;
      continue;
    }
    // A number or a literal: everything up to the next delimiter.
    size_t end = pos;
    // The first character is not a delimiter, as those were handled above, so pos always advances.
    while (end < json.size() && !IsJSONSpace(json[end]) &&
           std::string_view(",:]}").find(json[end]) == std::string_view::npos) {
      ++end;
    }
    BeforeValue();
    out_.append(json.substr(pos, end - pos));
    pos = end;
  }
  // Empty or blank input still writes a null, so a key waiting for its value gets one, but values
  // stays 0 and the next test clears ok_.
  if (values == 0) Null();
  if (has_member_.size() != depth || values != 1) ok_ = false;
  return *this;
}

// An empty list gives [], not null.
JSONWriter& JSONWriter::Field(std::string_view key, const std::vector<std::string>& values) {
  Key(key).BeginArray();
  for (const std::string& value : values) String(value);
  return EndArray();
}

}  // namespace korvalin::base
