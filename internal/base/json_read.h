#pragma once

// The one way JSON is read: nlohmann-json parses, and these readers put the
// values into typed targets with explicit checks. Two sets of rules: the
// strict records of JSONRecord below, for a peer's answers whose fields are
// each required or optional, and these, for everything else:
//   - keys match exactly;
//   - null counts as absent: the target keeps what it holds;
//   - a value of another type fails; an integer target refuses 1.5, "1" and
//     anything outside int64; a number target with a limit refuses a value
//     whose magnitude reaches it;
//   - a key given twice: the last one wins;
//   - unknown keys are refused only where the caller asks, and ParseJSON
//     refuses anything after the value.
// Failures are worded as Go's encoding/json words them, the texts that
// stored values have always failed with:
//   json: cannot unmarshal <kind> into Go value of type <type>
//   json: cannot unmarshal <kind> into Go struct field <Record.key> of type <type>

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::base {

using JSON = nlohmann::json;

// Parses one JSON text: one value, with nothing but white space after it, in
// valid UTF-8. The error is the parser's own description ("parse error at
// line 1, column 4: syntax error while parsing value - ...").
Result<JSON> ParseJSON(std::string_view text);

// Parses the first JSON value of `text` and never looks at what follows it,
// as a request body decoded value by value is read: the caller decides
// whether trailing bytes matter. Errors as ParseJSON's.
Result<JSON> ParseFirstJSON(std::string_view text);

// Where a value is read to, as failures name it: the target's type
// ("string", "int", "[]string", "state.ScanStatus") and, inside a record, the
// field ("ScanStatus.phase").
struct JSONTarget {
  std::string_view type;
  std::string_view field = {};
};

// The failure of `value`, which does not fit `target`.
Error JSONTypeError(const JSON& value, JSONTarget target);

// The type of a list's or a map's items: "[]T" and "map[K]T" give "T".
std::string_view JSONItemType(std::string_view type);

Result<void> ReadJSON(const JSON& value, std::string& out, JSONTarget target = {"string"});
Result<void> ReadJSON(const JSON& value, int64_t& out, JSONTarget target = {"int64"});
Result<void> ReadJSON(const JSON& value, bool& out, JSONTarget target = {"bool"});
// Any JSON number whose magnitude is below `limit`; one at or past it fails
// as "json: cannot unmarshal number 1e+17 into Go struct field
// Asset.duration of type float64 (magnitude below 9.2e+15)".
Result<void> ReadJSON(const JSON& value, double& out, JSONTarget target = {"float64"},
                      double limit = std::numeric_limits<double>::infinity());

// A target that tells a value given from one left out: null leaves it
// empty, anything else is read as T.
template <typename T>
Result<void> ReadJSON(const JSON& value, std::optional<T>& out, JSONTarget target) {
  if (value.is_null()) return {};
  T read{};
  TRY(ReadJSON(value, read, target));
  out = std::move(read);
  return {};
}

// An array replaces the list, item by item through `read_item(item, out_item,
// item_target)`; a null item leaves its entry at T's empty value.
template <typename T, typename ReadItem>
Result<void> ReadJSONList(const JSON& value, std::vector<T>& out, JSONTarget target,
                          ReadItem read_item) {
  if (value.is_null()) return {};
  if (!value.is_array()) return std::unexpected(JSONTypeError(value, target));
  const JSONTarget item_target{JSONItemType(target.type), target.field};
  out.clear();
  out.reserve(value.size());
  for (const JSON& item : value) {
    T& entry = out.emplace_back();
    if (item.is_null()) continue;
    TRY(read_item(item, entry, item_target));
  }
  return {};
}

// Each key of an object is set in the map, its value read through
// `read_item`; a key whose value is null is set to T's empty value.
template <typename T, typename ReadItem>
Result<void> ReadJSONMap(const JSON& value, std::map<std::string, T>& out, JSONTarget target,
                         ReadItem read_item) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(JSONTypeError(value, target));
  const JSONTarget item_target{JSONItemType(target.type), target.field};
  for (const auto& [key, item] : value.items()) {
    T& entry = out[key];
    if (item.is_null()) continue;
    TRY(read_item(item, entry, item_target));
  }
  return {};
}

Result<void> ReadJSON(const JSON& value, std::vector<std::string>& out,
                      JSONTarget target = {"[]string"});
Result<void> ReadJSON(const JSON& value, std::map<std::string, std::string>& out,
                      JSONTarget target = {"map[string]string"});

// One field of a record: its key, and where its value goes. A Reader takes
// what the plain targets cannot (lists of records); it is never given null.
struct JSONField {
  using Reader = std::function<Result<void>(const JSON& value, JSONTarget target)>;

  std::string_view key;
  std::variant<std::string*, int64_t*, bool*, double*, std::optional<std::string>*,
               std::optional<int64_t>*, std::optional<bool>*, std::optional<double>*, Reader>
      target;
  // The target's type in failures: needed for a Reader; the plain targets
  // default to "string", "int64", "bool" and "float64".
  std::string_view type = {};
  // A number target's bound on the magnitude (see ReadJSON of a double).
  double limit = std::numeric_limits<double>::infinity();
};

enum class UnknownKeys { kIgnore, kRefuse };

// Reads the object `value` into `fields`, key by key in the object's order
// of keys, up to the first failure. `target.type` names the record
// ("state.ScanStatus"); a field's failures name it "ScanStatus.<key>". Null
// reads as an empty object. With kRefuse a key no field has fails as
// `json: unknown field "<key>"`.
Result<void> ReadJSONObject(const JSON& value, std::span<const JSONField> fields, JSONTarget target,
                            UnknownKeys unknown = UnknownKeys::kIgnore);

// Strict records, for the answers of a peer that writes every field it has:
//   - each field is required or optional: a required key missing or null
//     fails, an optional one missing or null reads as absent;
//   - a value of another type fails, optional fields included; an integer
//     comes only from an integer token within int64 (1.0, 1e3 and "1" fail);
//   - a null or bad entry of a list or map fails the whole value;
//   - fields are read in the order the record asks for them, so the first
//     failing one is reported; unknown keys are ignored.
// A record type R is read through two functions found by argument-dependent
// lookup beside it:
//   std::string_view JSONRecordName(std::type_identity<R>);   // "ScanStatus"
//   Result<void> ReadJSONFields(const JSONRecord& fields, R& out);
enum class JSONWording {
  // Go's words: "json: required field ScanStatus.done is missing", "json:
  // cannot unmarshal string into Go struct field FaceStatus.pending of type
  // int64"; an entry's own failure is prefixed by where it stands
  // ("ScanStatus.roots[0]: json: ...").
  kGo,
  // A path of keys from the top: "json: users[1].name: missing", "json:
  // scan.total: not an integer".
  kPath,
};

class JSONRecord;

template <typename R>
concept JSONRecordType = requires(const JSONRecord& fields, R& out) {
  { JSONRecordName(std::type_identity<R>{}) } -> std::convertible_to<std::string_view>;
  { ReadJSONFields(fields, out) } -> std::same_as<Result<void>>;
};

// The failures of strict records, in `wording`; `where` names the value's
// place ("ScanStatus.done", "users[1].name").
Error JSONMissing(JSONWording wording, std::string_view where, bool null);
Error JSONNullEntry(JSONWording wording, std::string_view where);
Error JSONWrongType(JSONWording wording, const JSON& value, std::string_view type,
                    std::string_view where);
// A map's entry: `where["key"]`.
std::string JSONEntryName(std::string_view where, std::string_view key);
// `value`, which is not an object, as the record `type` at `path` (empty at
// the top).
Error JSONNotRecord(JSONWording wording, const JSON& value, std::string_view type,
                    std::string_view path);

// Go's name of a strict record's value type (see JSONRecord).
template <typename T>
struct JSONTypeName {
  static std::string Get() { return std::string(JSONRecordName(std::type_identity<T>{})); }
};
template <>
struct JSONTypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct JSONTypeName<int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct JSONTypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <typename T>
struct JSONTypeName<std::vector<T>> {
  static std::string Get() { return "[]" + JSONTypeName<T>::Get(); }
};
template <typename T>
struct JSONTypeName<std::map<std::string, T>> {
  static std::string Get() { return "map[string]" + JSONTypeName<T>::Get(); }
};

class JSONRecord {
 public:
  // `value` as the record R, read field by field.
  template <JSONRecordType R>
  static Result<void> Read(const JSON& value, R& out, JSONWording wording = JSONWording::kGo) {
    return ReadAt(value, out, wording, "");
  }

  // A key that must be there and not null.
  template <typename T>
  Result<void> Required(std::string_view key, T& out) const {
    const std::string where = Name(key);
    const auto found = object_->find(key);
    if (found == object_->end()) return std::unexpected(JSONMissing(wording_, where, false));
    if (found->is_null()) return std::unexpected(JSONMissing(wording_, where, true));
    return ReadValue(*found, out, where);
  }

  // A key that may be left out or null: `out` is then empty.
  template <typename T>
  Result<void> Optional(std::string_view key, std::optional<T>& out) const {
    out.reset();
    const auto found = object_->find(key);
    if (found == object_->end() || found->is_null()) return {};
    T value{};
    TRY(ReadValue(*found, value, Name(key)));
    out = std::move(value);
    return {};
  }

  // A key that may be left out or null: `out` then keeps what it holds.
  template <typename T>
  Result<void> Optional(std::string_view key, T& out) const {
    const auto found = object_->find(key);
    if (found == object_->end() || found->is_null()) return {};
    return ReadValue(*found, out, Name(key));
  }

 private:
  JSONRecord(const JSON& object, std::string_view record, std::string path, JSONWording wording)
      : object_(&object), record_(record), path_(std::move(path)), wording_(wording) {}

  template <JSONRecordType R>
  static Result<void> ReadAt(const JSON& value, R& out, JSONWording wording, std::string path) {
    const std::string_view name = JSONRecordName(std::type_identity<R>{});
    if (!value.is_object()) {
      return std::unexpected(JSONNotRecord(wording, value, name, path));
    }
    return ReadJSONFields(JSONRecord(value, name, std::move(path), wording), out);
  }

  // Go's name of a value type: "string", "[]ScanRootItem", "map[string]string".
  template <typename T>
  static std::string TypeName() {
    return JSONTypeName<T>::Get();
  }

  std::string Name(std::string_view key) const {
    if (wording_ == JSONWording::kGo) return std::string(record_) + "." + std::string(key);
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  Result<void> ReadValue(const JSON& value, std::string& out, const std::string& where) const {
    if (!value.is_string()) {
      return std::unexpected(JSONWrongType(wording_, value, "string", where));
    }
    out = value.get_ref<const std::string&>();
    return {};
  }
  Result<void> ReadValue(const JSON& value, bool& out, const std::string& where) const {
    if (!value.is_boolean()) return std::unexpected(JSONWrongType(wording_, value, "bool", where));
    out = value.get<bool>();
    return {};
  }
  Result<void> ReadValue(const JSON& value, int64_t& out, const std::string& where) const;

  template <typename T>
  Result<void> ReadValue(const JSON& value, std::vector<T>& out, const std::string& where) const {
    if (!value.is_array()) {
      return std::unexpected(JSONWrongType(wording_, value, TypeName<std::vector<T>>(), where));
    }
    out.clear();
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      TRY(ReadEntry(value[i], out.emplace_back(), fmt::format("{}[{}]", where, i)));
    }
    return {};
  }

  template <typename T>
  Result<void> ReadValue(const JSON& value, std::map<std::string, T>& out,
                         const std::string& where) const {
    if (!value.is_object()) {
      return std::unexpected(
          JSONWrongType(wording_, value, TypeName<std::map<std::string, T>>(), where));
    }
    out.clear();
    for (const auto& [key, item] : value.items()) {
      TRY(ReadEntry(item, out[key], JSONEntryName(where, key)));
    }
    return {};
  }

  // A record inside this one: in Go's words its own failures name its own
  // fields, prefixed by where it stands; in a path they continue the path.
  template <JSONRecordType R>
  Result<void> ReadValue(const JSON& value, R& out, const std::string& where) const {
    if (wording_ == JSONWording::kPath) return ReadAt(value, out, wording_, where);
    Result<void> read = ReadAt(value, out, wording_, "");
    if (!read) return std::unexpected(Error::Wrap(read.error(), where));
    return {};
  }

  // An entry of a list or a map, which no default stands in for.
  template <typename T>
  Result<void> ReadEntry(const JSON& item, T& out, const std::string& where) const {
    if (item.is_null()) return std::unexpected(JSONNullEntry(wording_, where));
    return ReadValue(item, out, where);
  }

  const JSON* object_;
  std::string_view record_;
  std::string path_;
  JSONWording wording_;
};

}  // namespace korvalin::base
