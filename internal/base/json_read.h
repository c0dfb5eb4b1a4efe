#pragma once

// The one way JSON is read: nlohmann-json parses, and these readers put the
// values into typed targets with explicit checks, under the same rules for
// every caller:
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

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace korvalin::base
