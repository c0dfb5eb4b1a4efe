#include "internal/adminui/json_fields.h"

#include <sstream>

namespace korvalin::adminui::internal {
namespace {

base::Error TypeError(const nlohmann::json& value, std::string_view want) {
  return base::Error::New(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", value.type_name(), want));
}

}  // namespace

base::Result<void> DecodeFields(const nlohmann::json& object, std::span<const JSONField> fields,
                                UnknownKeys unknown) {
  if (!object.is_object()) return std::unexpected(TypeError(object, "object"));
  for (const auto& [key, value] : object.items()) {
    const JSONField* field = nullptr;
    for (const JSONField& f : fields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr) {
      if (unknown == UnknownKeys::kRefuse) return base::Failf("json: unknown field \"{}\"", key);
      continue;
    }
    if (!value.is_null()) TRY(field->set(value));
  }
  return {};
}

JSONSetter Text(std::string& out) {
  return [&out](const nlohmann::json& value) -> base::Result<void> {
    if (!value.is_string()) return std::unexpected(TypeError(value, "string"));
    out = value.get<std::string>();
    return {};
  };
}

JSONSetter Flag(bool& out) {
  return [&out](const nlohmann::json& value) -> base::Result<void> {
    if (!value.is_boolean()) return std::unexpected(TypeError(value, "bool"));
    out = value.get<bool>();
    return {};
  };
}

JSONSetter OptionalFlag(std::optional<bool>& out) {
  return [&out](const nlohmann::json& value) -> base::Result<void> {
    if (!value.is_boolean()) return std::unexpected(TypeError(value, "bool"));
    out = value.get<bool>();
    return {};
  };
}

JSONSetter Texts(std::vector<std::string>& out) {
  return Objects<std::string>(
      out, [](const nlohmann::json& item, std::string& text) { return Text(text)(item); });
}

JSONSetter Dirs(std::vector<LibraryDir>& out, UnknownKeys unknown) {
  return Objects<LibraryDir>(
      out, [unknown](const nlohmann::json& item, LibraryDir& dir) -> base::Result<void> {
        const JSONField fields[] = {{"name", Text(dir.name)}, {"path", Text(dir.path)}};
        return DecodeFields(item, fields, unknown);
      });
}

std::optional<nlohmann::json> FirstObject(std::string_view input) {
  // Reading from a stream stops after the first value.
  std::istringstream stream{std::string(input)};
  nlohmann::json doc;
  try {
    stream >> doc;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

base::Result<nlohmann::json> ParseDocument(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace korvalin::adminui::internal
