#pragma once

// What the console reads with base's JSON reader beyond its plain targets:
// folder lists, and the stored files that hold one list. Inside adminui only.

#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/records.h"
#include "internal/base/error.h"
#include "internal/base/json_read.h"

namespace korvalin::adminui::internal {

// A field holding a list of {"name", "path"}; a null entry is an empty folder.
base::JSONField DirsField(std::string_view key, std::vector<LibraryDir>& out,
                          base::UnknownKeys unknown);

// A stored file {key: [records]}: each record read by `read_item(item, out)`;
// null, a missing key and other keys are all fine.
template <typename T, typename ReadItem>
base::Result<std::vector<T>> ReadListFile(std::string_view text, std::string_view key,
                                          std::string_view list_type, ReadItem read_item) {
  const base::JSON doc = TRY(base::ParseJSON(text));
  std::vector<T> items;
  const base::JSONField fields[] = {{key,
                                     [&](const base::JSON& value, base::JSONTarget target) {
                                       return base::ReadJSONList(
                                           value, items, target,
                                           [&](const base::JSON& item, T& entry, base::JSONTarget) {
                                             return read_item(item, entry);
                                           });
                                     },
                                     list_type}};
  TRY(base::ReadJSONObject(doc, fields, {"adminui.file"}));
  return items;
}

}  // namespace korvalin::adminui::internal
