#pragma once

// XML property lists, the file format of per-user agents: the subset of
// values an agent description uses (strings, Booleans, integers, arrays and
// dictionaries), written and read back.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// Keys in the order written or read; a key read twice keeps its last value.
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

struct PlistValue {
  std::variant<std::string, bool, int64_t, PlistArray, PlistDict> value;

  bool operator==(const PlistValue&) const = default;

  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const bool* AsBool() const { return std::get_if<bool>(&value); }
  const int64_t* AsInteger() const { return std::get_if<int64_t>(&value); }
  const PlistArray* AsArray() const { return std::get_if<PlistArray>(&value); }
  const PlistDict* AsDict() const { return std::get_if<PlistDict>(&value); }

  // The member `key` of a dictionary; null for a missing key or a value that
  // is no dictionary.
  const PlistValue* Find(std::string_view key) const;
};

// The XML form (version 1.0, UTF-8, tab-indented). Fails for text that XML
// cannot carry: invalid UTF-8 and control characters other than tab, line
// feed and carriage return.
base::Result<std::string> WritePropertyList(const PlistValue& root);

// Reads the XML form: one value inside <plist>. The XML declaration, a
// document type and comments are skipped; <real>, <date> and <data> values,
// CDATA and anything malformed fail with the place where reading stopped.
base::Result<PlistValue> ReadPropertyList(std::string_view xml);

}  // namespace korvalin::companion::core
