#include "internal/base/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "internal/base/format.h"

namespace korvalin::base {
namespace {

// "[json.exception.parse_error.101] parse error at ...": keep the words.
Error ParseError(const JSON::exception& e) {
  std::string_view what = e.what();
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
    default:
      return "number";
  }
}

Error TypeErrorOfKind(std::string_view kind, JSONTarget target) {
  if (target.field.empty()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, target.type));
  }
  return Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                kind, target.field, target.type));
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
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return {};
  }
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

Result<void> ReadJSON(const JSON& value, std::vector<std::string>& out, JSONTarget target) {
  return ReadJSONList(value, out, target, [](const JSON& item, std::string& text, JSONTarget t) {
    return ReadJSON(item, text, t);
  });
}

Result<void> ReadJSON(const JSON& value, std::map<std::string, std::string>& out,
                      JSONTarget target) {
  return ReadJSONMap(value, out, target, [](const JSON& item, std::string& text, JSONTarget t) {
    return ReadJSON(item, text, t);
  });
}

Result<void> ReadJSONObject(const JSON& value, std::span<const JSONField> fields, JSONTarget target,
                            UnknownKeys unknown) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(JSONTypeError(value, target));
  const std::string_view record = RecordName(target.type);
  for (const auto& [key, item] : value.items()) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const JSONField& f) { return f.key == key; });
    if (field == fields.end()) {
      if (unknown == UnknownKeys::kRefuse) return Failf("json: unknown field {}", Quote(key));
      continue;
    }
    if (item.is_null()) continue;
    const std::string name = fmt::format("{}.{}", record, key);
    auto read = [&](auto* out, std::string_view plain_type) {
      return ReadJSON(item, *out, {field->type.empty() ? plain_type : field->type, name});
    };
    if (auto* text = std::get_if<std::string*>(&field->target)) {
      TRY(read(*text, "string"));
    } else if (auto* number = std::get_if<int64_t*>(&field->target)) {
      TRY(read(*number, "int64"));
    } else if (auto* flag = std::get_if<bool*>(&field->target)) {
      TRY(read(*flag, "bool"));
    } else {
      TRY(std::get<JSONField::Reader>(field->target)(item, {field->type, name}));
    }
  }
  return {};
}

}  // namespace korvalin::base
