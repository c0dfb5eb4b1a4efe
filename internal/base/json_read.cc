/*
 * Parses JSON with nlohmann-json and stores its values in typed targets, returning failures as
 * Error values instead of exceptions. The ReadJSON readers return early on null, then check the
 * type and only then store, so a refused scalar leaves its target unchanged. ReadJSONObject
 * applies them to a table of fields and stops at the first failure, with earlier keys already
 * stored. The functions from JSONMissing on word the failures of strict records and read their
 * integers.
 */
#include "internal/base/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>

#include "internal/base/format.h"

namespace korvalin::base {
namespace {

// "[json.exception.parse_error.101] parse error at ...": keep the words.
Error ParseError(const JSON::exception& e) {
  std::string_view what = e.what();
  // Only a leading bracketed tag is cut, together with the blank after it; other messages pass
  // whole. The view points into the exception's own text, so it is copied into the Error before
  // the exception goes away.
  if (const size_t end = what.find("] "); what.starts_with('[') && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return Error::New(std::string(what));
}

// A value's kind as Go's decoder names it.
std::string_view KindOf(const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::object:
      return "object";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::boolean:
      return "bool";
    // All of the library's number types end here. Null would too, so the readers deal with null
    // before they ask for a kind.
    default:
      return "number";
  }
}

// The kind is passed as text so that a caller can name the number itself, as in "number 1.5". An
// empty field means the value stands outside a record.
Error TypeErrorOfKind(std::string_view kind, JSONTarget target) {
  if (target.field.empty()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, target.type));
  }
  return Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                kind, target.field, target.type));
}

// The type a plain target is named by in failures.
template <typename T>
constexpr std::string_view PlainType() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    return "string";
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::optional<int64_t>>) {
    return "int64";
  } else {
    // Bool is the fallback, so a new plain target type needs a branch of its own above. Doubles
    // don't come here: ReadJSONObject names them itself.
    return "bool";
  }
}

// "state.ScanStatus" names its fields "ScanStatus.<key>".
std::string_view RecordName(std::string_view type) {
  const size_t dot = type.rfind('.');
  return dot == std::string_view::npos ? type : type.substr(dot + 1);
}

}  // namespace

Result<JSON> ParseJSON(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    return std::unexpected(ParseError(e));
  }
}

Result<JSON> ParseFirstJSON(std::string_view text) {
  // A stream read stops after the first value.
  std::istringstream stream{std::string(text)};
  JSON value;
  try {
    // Unlike parse, this accepts "{} x" and returns {}. The result carries no position, so a
    // caller who cares about the rest must look for it separately.
    stream >> value;
  } catch (const JSON::exception& e) {
    return std::unexpected(ParseError(e));
  }
  return value;
}

Error JSONTypeError(const JSON& value, JSONTarget target) {
  return TypeErrorOfKind(KindOf(value), target);
}

std::string_view JSONItemType(std::string_view type) {
  if (type.starts_with("[]")) return type.substr(2);
  if (type.starts_with("map[")) {
    // The first bracket closes the key type, so "map[string][]T" gives "[]T".
    if (const size_t close = type.find(']'); close != std::string_view::npos) {
      return type.substr(close + 1);
    }
  }
  return type;
}

Result<void> ReadJSON(const JSON& value, std::string& out, JSONTarget target) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(JSONTypeError(value, target));
  out = value.get_ref<const std::string&>();
  return {};
}

Result<void> ReadJSON(const JSON& value, int64_t& out, JSONTarget target) {
  if (value.is_null()) return {};
  // The parser stores negative integers as signed and the others as unsigned, and
  // is_number_integer is true for both. This branch therefore takes the signed ones, which always
  // fit.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return {};
  }
  // Comparing as uint64_t avoids a wrap: 9223372036854775807 is accepted, and one more falls
  // through to the number failure below. A token such as 1.0 is stored as floating point and fails
  // there too.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  // A number that does not fit is named with its text ("number 1.5").
  if (value.is_number()) {
    return std::unexpected(TypeErrorOfKind(fmt::format("number {}", value.dump()), target));
  }
  return std::unexpected(JSONTypeError(value, target));
}

Result<void> ReadJSON(const JSON& value, bool& out, JSONTarget target) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return std::unexpected(JSONTypeError(value, target));
  out = value.get<bool>();
  return {};
}

Result<void> ReadJSON(const JSON& value, double& out, JSONTarget target, double limit) {
  if (value.is_null()) return {};
  if (!value.is_number()) return std::unexpected(JSONTypeError(value, target));
  const double number = value.get<double>();
  // The negated form also refuses NaN, for which any comparison is false, and a magnitude equal to
  // the limit.
  if (!(std::fabs(number) < limit)) {
    Error err = TypeErrorOfKind(fmt::format("number {}", value.dump()), target);
    // Without a finite limit there is no bound worth naming in the message.
    if (std::isinf(limit)) return std::unexpected(err);
    return std::unexpected(
        Error::New(fmt::format("{} (magnitude below {})", err.Message(), JSON(limit).dump())));
  }
  out = number;
  return {};
}

Result<void> ReadJSON(const JSON& value, std::vector<std::string>& out, JSONTarget target) {
  // ReadJSON is an overload set and cannot be passed by name, so the lambda picks the string
  // reader. If an item fails, the list holds the items before it and an empty entry for the bad
  // one.
  return ReadJSONList(value, out, target, [](const JSON& item, std::string& text, JSONTarget t) {
    return ReadJSON(item, text, t);
  });
}

Result<void> ReadJSON(const JSON& value, std::map<std::string, std::string>& out,
                      JSONTarget target) {
  // Keys already in the map that the object doesn't name stay, whereas a list is replaced.
  return ReadJSONMap(value, out, target, [](const JSON& item, std::string& text, JSONTarget t) {
    return ReadJSON(item, text, t);
  });
}

Result<void> ReadJSONObject(const JSON& value, std::span<const JSONField> fields, JSONTarget target,
                            UnknownKeys unknown) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(JSONTypeError(value, target));
  const std::string_view record = RecordName(target.type);
  // nlohmann::json keeps keys sorted, so with bad values under both "b" and "a" the failure of "a"
  // is reported, whatever their order in the text.
  for (const auto& [key, item] : value.items()) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const JSONField& f) { return f.key == key; });
    if (field == fields.end()) {
      // This comes before the null test, so an unknown key is refused even when its value is null.
      if (unknown == UnknownKeys::kRefuse) return Failf("json: unknown field {}", Quote(key));
      continue;
    }
    // Skipping null here lets a Reader rely on a real value, and leaves optional targets as they
    // were too.
    if (item.is_null()) continue;
    // JSONTarget holds only views, so this string must outlive the read below.
    const std::string name = fmt::format("{}.{}", record, key);
    const auto type = [&](std::string_view plain) {
      return field->type.empty() ? plain : field->type;
    };
    // A TRY inside the lambda leaves only the lambda; the outer one ends the whole read.
    TRY(std::visit(
        [&]<typename Target>(const Target& out) -> Result<void> {
          if constexpr (std::is_same_v<Target, JSONField::Reader>) {
            return out(item, {field->type, name});
          } else {
            using T = std::remove_pointer_t<Target>;
            if constexpr (std::is_same_v<T, double>) {
              return ReadJSON(item, *out, {type("float64"), name}, field->limit);
            } else if constexpr (std::is_same_v<T, std::optional<double>>) {
              // The number goes through a local because the generic optional reader takes no
              // limit, and so that the target is set only after the check has passed.
              double number = 0;
              TRY(ReadJSON(item, number, {type("float64"), name}, field->limit));
              *out = number;
              return {};
            } else {
              return ReadJSON(item, *out, {type(PlainType<T>()), name});
            }
          }
        },
        field->target));
  }
  return {};
}

Error JSONMissing(JSONWording wording, std::string_view where, bool null) {
  // A path message does not tell null from missing; only Go's wording does.
  if (wording == JSONWording::kPath) return Error::New(fmt::format("json: {}: missing", where));
  return Error::New(fmt::format("json: required field {} is {}", where, null ? "null" : "missing"));
}

Error JSONNullEntry(JSONWording wording, std::string_view where) {
  if (wording == JSONWording::kPath) return Error::New(fmt::format("json: {}: missing", where));
  return Error::New(fmt::format("json: {} is null", where));
}

Error JSONWrongType(JSONWording wording, const JSON& value, std::string_view type,
                    std::string_view where) {
  if (wording == JSONWording::kGo) return JSONTypeError(value, {type, where});
  // The fallback covers records and maps alike: "map[string]string" matches none of the tests
  // below and is reported as not an object.
  std::string_view what = "not an object";
  if (type == "string") {
    what = "not a string";
  } else if (type == "bool") {
    what = "not a Boolean";
  } else if (type == "int64") {
    what = "not an integer";
  } else if (type.starts_with("[]")) {
    what = "not a list";
  }
  return Error::New(fmt::format("json: {}: {}", where, what));
}

std::string JSONEntryName(std::string_view where, std::string_view key) {
  // Quoting keeps a key with quotes or control characters readable: a"b under roots gives
  // roots["a\"b"].
  return fmt::format("{}[{}]", where, Quote(key));
}

Error JSONNotRecord(JSONWording wording, const JSON& value, std::string_view type,
                    std::string_view path) {
  if (wording == JSONWording::kPath) {
    if (path.empty()) return Error::New("json: not an object");
    return Error::New(fmt::format("json: {}: not an object", path));
  }
  // Null is worded separately because KindOf would call it a number. The path is not used in Go's
  // wording, where the enclosing record's ReadValue adds the place as a prefix.
  if (value.is_null()) return Error::New(fmt::format("json: {} is null", type));
  return JSONTypeError(value, {type});
}

Result<void> JSONRecord::ReadValue(const JSON& value, int64_t& out,
                                   const std::string& where) const {
  // ReadJSON would accept null as success, so this relies on Required, Optional and ReadEntry
  // having dealt with null first.
  if (wording_ == JSONWording::kGo) return ReadJSON(value, out, {"int64", where});
  // Unsigned comes first because is_number_integer is true for it as well. Too large a value gets
  // its own message, while 1.0 is reported as not an integer.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("json: {}: integer out of range", where);
    }
    out = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  if (!value.is_number_integer())
    return std::unexpected(JSONWrongType(wording_, value, "int64", where));
  out = value.get<int64_t>();
  return {};
}

}  // namespace korvalin::base
