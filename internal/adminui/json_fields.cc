/*
 * Builds the folder-list field by nesting an object reader inside a list reader, with the caller's
 * unknown-key choice applied to every entry.
 */
#include "internal/adminui/json_fields.h"

namespace korvalin::adminui::internal {

base::JSONField DirsField(std::string_view key, std::vector<LibraryDir>& out,
                          base::UnknownKeys unknown) {
  // Holds out by reference, so it must outlive the returned field; unknown is copied.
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
