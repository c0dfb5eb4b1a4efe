#pragma once

// Reading JSON objects into records, shared by the request bodies and the
// stored library files. Inside adminui only.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/records.h"
#include "internal/base/error.h"

namespace korvalin::adminui::internal {

// Stores one member's value (never null) or fails on another type.
using JSONSetter = std::function<base::Result<void>(const nlohmann::json&)>;

struct JSONField {
  std::string_view key;
  JSONSetter set;
};

// Whether keys that no field names are refused (request bodies) or skipped
// (stored files).
enum class UnknownKeys { kRefuse, kSkip };

// Sets every member of `object` (which must be an object) through the field
// of its key, matched exactly; null leaves a field as it is.
base::Result<void> DecodeFields(const nlohmann::json& object, std::span<const JSONField> fields,
                                UnknownKeys unknown);

JSONSetter Text(std::string& out);
JSONSetter Flag(bool& out);
JSONSetter OptionalFlag(std::optional<bool>& out);
// A list of texts; a null element is the empty text.
JSONSetter Texts(std::vector<std::string>& out);
// A list of {"name", "path"}; a null element is an empty folder.
JSONSetter Dirs(std::vector<LibraryDir>& out, UnknownKeys unknown);
// A list of objects, each decoded by `element` into a new T.
template <typename T>
JSONSetter Objects(std::vector<T>& out,
                   std::function<base::Result<void>(const nlohmann::json&, T&)> element) {
  return [&out, element](const nlohmann::json& value) -> base::Result<void> {
    if (!value.is_array())
      return base::Failf("json: cannot unmarshal {} into list", value.type_name());
    std::vector<T> items;
    for (const nlohmann::json& item : value) {
      T decoded{};
      if (!item.is_null()) TRY(element(item, decoded));
      items.push_back(std::move(decoded));
    }
    out = std::move(items);
    return {};
  };
}

// The whole of `text` as one JSON value.
base::Result<nlohmann::json> ParseDocument(std::string_view text);

// A stored file {key: [objects]}, each object decoded by `element`; null, a
// missing key and other keys are all fine.
template <typename T>
base::Result<std::vector<T>> DecodeListFile(
    std::string_view text, std::string_view key,
    std::function<base::Result<void>(const nlohmann::json&, T&)> element) {
  const nlohmann::json doc = TRY(ParseDocument(text));
  std::vector<T> items;
  if (doc.is_null()) return items;
  const JSONField fields[] = {{key, Objects<T>(items, std::move(element))}};
  TRY(DecodeFields(doc, fields, UnknownKeys::kSkip));
  return items;
}

// The first JSON value of `input` when it is an object; what follows it is
// never read.
std::optional<nlohmann::json> FirstObject(std::string_view input);

}  // namespace korvalin::adminui::internal
