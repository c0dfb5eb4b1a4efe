// Reading the JSON the catalog stores. The values were written by Go's
// encoder in earlier versions and by base::JSONWriter now; reading follows
// Go's decoder: unknown keys are ignored, null leaves a field at its zero
// value, and a value of the wrong type fails with Go's wording.

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/state/store_internal.h"

namespace korvalin::state::internal {
namespace {

using JSON = nlohmann::json;

const char* JSONTypeName(const JSON& value) {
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

base::Result<JSON> Parse(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": keep the words.
    std::string_view what = e.what();
    if (const size_t end = what.find("] "); what.starts_with('[') && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return base::Fail(std::string(what));
  }
}

// "json: cannot unmarshal <kind> into Go value of type <type>", or "... Go
// struct field <field> ..." inside a record. A number that does not fit an
// integer field is named with its text ("number 1.5"), as Go names it.
base::Error TypeError(const JSON& value, std::string_view go_type, std::string_view field = {},
                      bool integer_target = false) {
  const std::string kind = value.is_number() && integer_target
                               ? fmt::format("number {}", value.dump())
                               : std::string(JSONTypeName(value));
  if (field.empty()) {
    return base::Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, go_type));
  }
  return base::Error::New(fmt::format(
      "json: cannot unmarshal {} into Go struct field {} of type {}", kind, field, go_type));
}

// Record fields: each leaves its target alone for null.
base::Result<void> ReadString(const JSON& value, std::string& out, std::string_view field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(TypeError(value, "string", field));
  out = value.get<std::string>();
  return {};
}

base::Result<void> ReadInt(const JSON& value, int64_t& out, std::string_view go_type,
                           std::string_view field) {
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
  return std::unexpected(TypeError(value, go_type, field, /*integer_target=*/true));
}

base::Result<void> ReadBool(const JSON& value, bool& out, std::string_view field) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return std::unexpected(TypeError(value, "bool", field));
  out = value.get<bool>();
  return {};
}

base::Result<ScanRootProgress> ReadRootProgress(const JSON& value) {
  ScanRootProgress progress;
  if (value.is_null()) return progress;
  if (!value.is_object()) {
    return std::unexpected(TypeError(value, "state.ScanRootProgress", "ScanStatus.roots"));
  }
  for (const auto& [key, item] : value.items()) {
    if (key == "name") TRY(ReadString(item, progress.name, "ScanRootProgress.name"));
    if (key == "path") TRY(ReadString(item, progress.path, "ScanRootProgress.path"));
    if (key == "state") TRY(ReadString(item, progress.state, "ScanRootProgress.state"));
    if (key == "processed") {
      TRY(ReadInt(item, progress.processed, "int", "ScanRootProgress.processed"));
    }
    if (key == "total") TRY(ReadInt(item, progress.total, "int", "ScanRootProgress.total"));
  }
  return progress;
}

base::Result<OrganizeRecord> ReadOrganizeRecord(const JSON& value) {
  OrganizeRecord record;
  if (value.is_null()) return record;
  if (!value.is_object()) return std::unexpected(TypeError(value, "state.OrganizeRecord"));
  for (const auto& [key, item] : value.items()) {
    if (key == "at") TRY(ReadInt(item, record.at, "int64", "OrganizeRecord.at"));
    if (key == "files") TRY(ReadInt(item, record.files, "int", "OrganizeRecord.files"));
    if (key == "version") TRY(ReadInt(item, record.version, "int", "OrganizeRecord.version"));
  }
  return record;
}

}  // namespace

base::Result<std::vector<std::string>> DecodeStringList(std::string_view text) {
  const JSON parsed = TRY(Parse(text));
  std::vector<std::string> list;
  if (parsed.is_null()) return list;
  if (!parsed.is_array()) return std::unexpected(TypeError(parsed, "[]string"));
  list.reserve(parsed.size());
  for (const JSON& item : parsed) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return std::unexpected(TypeError(item, "string"));
    list.push_back(item.get<std::string>());
  }
  return list;
}

base::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view text) {
  const JSON parsed = TRY(Parse(text));
  std::map<std::string, std::string> map;
  if (parsed.is_null()) return map;
  if (!parsed.is_object()) return std::unexpected(TypeError(parsed, "map[string]string"));
  for (const auto& [key, item] : parsed.items()) {
    std::string& value = map[key];
    if (item.is_null()) continue;
    if (!item.is_string()) return std::unexpected(TypeError(item, "string"));
    value = item.get<std::string>();
  }
  return map;
}

base::Result<ScanStatus> DecodeScanStatus(std::string_view text) {
  const JSON parsed = TRY(Parse(text));
  ScanStatus status;
  if (parsed.is_null()) return status;
  if (!parsed.is_object()) return std::unexpected(TypeError(parsed, "state.ScanStatus"));
  for (const auto& [key, item] : parsed.items()) {
    if (key == "phase") TRY(ReadString(item, status.phase, "ScanStatus.phase"));
    if (key == "processed") TRY(ReadInt(item, status.processed, "int", "ScanStatus.processed"));
    if (key == "total") TRY(ReadInt(item, status.total, "int", "ScanStatus.total"));
    if (key == "startedAt") {
      TRY(ReadInt(item, status.started_at, "int64", "ScanStatus.startedAt"));
    }
    if (key == "updatedAt") {
      TRY(ReadInt(item, status.updated_at, "int64", "ScanStatus.updatedAt"));
    }
    if (key == "done") TRY(ReadBool(item, status.done, "ScanStatus.done"));
    if (key == "error") TRY(ReadString(item, status.error, "ScanStatus.error"));
    if (key == "currentRoot") TRY(ReadString(item, status.current_root, "ScanStatus.currentRoot"));
    if (key == "batch") TRY(ReadString(item, status.batch, "ScanStatus.batch"));
    if (key == "roots") {
      if (item.is_null()) {
        status.roots.clear();
        continue;
      }
      if (!item.is_array()) {
        return std::unexpected(TypeError(item, "[]state.ScanRootProgress", "ScanStatus.roots"));
      }
      status.roots.clear();
      for (const JSON& root : item) status.roots.push_back(TRY(ReadRootProgress(root)));
    }
  }
  return status;
}

base::Result<std::map<std::string, OrganizeRecord>> DecodeOrganizeMap(std::string_view text) {
  const JSON parsed = TRY(Parse(text));
  std::map<std::string, OrganizeRecord> map;
  if (parsed.is_null()) return map;
  if (!parsed.is_object()) {
    return std::unexpected(TypeError(parsed, "map[string]state.OrganizeRecord"));
  }
  for (const auto& [key, item] : parsed.items()) map[key] = TRY(ReadOrganizeRecord(item));
  return map;
}

}  // namespace korvalin::state::internal
