#include "internal/adminui/json_fields.h"

#include <sstream>

namespace korvalin::adminui::internal {

std::optional<base::JSON> FirstObject(std::string_view input) {
  // Reading from a stream stops after the first value.
  std::istringstream stream{std::string(input)};
  base::JSON doc;
  try {
    stream >> doc;
  } catch (const base::JSON::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

base::JSONField DirsField(std::string_view key, std::vector<LibraryDir>& out,
                          base::UnknownKeys unknown) {
  return {key,
          [&out, unknown](const base::JSON& value, base::JSONTarget target) {
            return base::ReadJSONList(
                value, out, target,
                [unknown](const base::JSON& item, LibraryDir& dir, base::JSONTarget item_target) {
                  const base::JSONField fields[] = {{"name", &dir.name}, {"path", &dir.path}};
                  return base::ReadJSONObject(item, fields, item_target, unknown);
                });
          },
          "[]adminui.LibraryDir"};
}

}  // namespace korvalin::adminui::internal
