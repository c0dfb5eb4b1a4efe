#pragma once

// The one JSON writer for everything the daemon sends or stores. Its bytes
// follow Go's encoding/json, which phones and stored files already rely on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::base {

// JSONWriter builds one JSON text. Compact by default; with indent 2 it writes
// Go's MarshalIndent("", "  ") layout ("key": value, empty {} and [] kept
// on one line). Not thread-safe; one writer per document.
//
// Strings: `"` `\\` `\n` `\r` `\t` `\b` `\f` escaped, other controls as \u00xx, `<` `>` `&` as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, each invalid UTF-8 byte as \ufffd.
// Numbers: integers exact; doubles in the shortest round-trip form, 'e' form
// below 1e-6 and from 1e21 with a two-digit minimum exponent removed
// ("1e-07" is written "1e-7"); floats in their own shortest form. Non-finite
// numbers cannot be encoded in JSON: they are written as null and Ok() turns
// false, as Go's encoder refuses them. A malformed Raw() value also turns Ok()
// false.
class JSONWriter {
 public:
  explicit JSONWriter(int indent = 0) : indent_(indent) {}

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view value);
  JSONWriter& Int(int64_t value);
  JSONWriter& Uint(uint64_t value);
  JSONWriter& Double(double value);
  JSONWriter& Float(float value);
  JSONWriter& Bool(bool value);
  JSONWriter& Null();
  // One value that is already JSON, with its string and number texts kept; as
  // Go's encoder does, blanks between tokens are dropped (or re-indented with
  // an indent) and `<` `>` `&` U+2028 U+2029 in its strings are escaped.
  JSONWriter& Raw(std::string_view json);

  // Shorthand for Key(k) followed by the value.
  JSONWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JSONWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JSONWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JSONWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JSONWriter& Field(std::string_view key, uint64_t value) { return Key(key).Uint(value); }
  JSONWriter& Field(std::string_view key, double value) { return Key(key).Double(value); }
  JSONWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JSONWriter& Field(std::string_view key, const std::vector<std::string>& values);

  // False after a non-finite number or a malformed Raw() value was written.
  bool Ok() const { return ok_; }
  const std::string& str() const { return out_; }
  // Starts a new document, keeping the storage of the last one.
  void Reset();
  // Drops the text written so far (once the caller has taken it from str())
  // and goes on with the same document: a long one is written out in pieces.
  void ClearOutput() { out_.clear(); }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void AfterKey();
  JSONWriter& Close(char bracket);
  void Newline(size_t depth);

  std::string out_;
  int indent_;
  bool ok_ = true;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal with the writer's escapes.
void AppendJSONString(std::string& out, std::string_view text);

// The JSON number texts of the writer.
std::string JSONDouble(double value);
std::string JSONFloat(float value);

}  // namespace korvalin::base
