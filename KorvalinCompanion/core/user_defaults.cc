/*
 * Serves each call from the file itself and caches nothing, so a read sees the last completed
 * write. SetValue reads the whole object, changes one member and has WriteObject write it all
 * back. An empty path_ marks a store without a file, which Value and SetValue check before
 * anything else.
 */
#include "KorvalinCompanion/core/user_defaults.h"

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

namespace korvalin::companion::core {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultsFile = "com.korvalin.companion/defaults.json";

// The stored object; empty when there is no file or it does not parse. Other
// read failures are errors, so a write never clobbers a file it could not read.
base::Result<json> ReadObject(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return json::object();
    return std::unexpected(text.error());
  }
  json object = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Valid JSON of another kind, such as [1], also counts as empty, and the next SetValue replaces
  // it.
  if (object.is_discarded() || !object.is_object()) return json::object();
  return object;
}

base::Result<void> WriteObject(const std::string& path, const json& object) {
  base::JSONWriter w(/*indent=*/2);
  w.BeginObject();
  for (const auto& [key, value] : object.items()) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    w.Key(key).Raw(value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  w.EndObject();
  TRY(EnsurePrivateDirectory(base::PathDir(path)));
  TRY(base::WriteSecretFile(path, w.str() + "\n"));
  return {};
}

}  // namespace

UserDefaults UserDefaults::Standard(const Getenv& getenv) {
  auto support = ApplicationSupportDirectory(getenv);
  return UserDefaults(support ? base::PathJoin(*support, kDefaultsFile) : "");
}

std::optional<std::string> UserDefaults::Value(std::string_view key) const {
  if (path_.empty()) return std::nullopt;
  auto object = ReadObject(path_);
  if (!object) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<void> UserDefaults::SetValue(std::string_view key, std::string_view text) {
  if (path_.empty()) return base::Fail("user defaults: no Application Support folder");
  // Checked before the file is read, so bad text changes nothing: dark without quotes is refused,
  // while "dark" in quotes is stored as a string.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Failf("user defaults: {}: value is not JSON", key);
  json object = TRY_WRAP(ReadObject(path_), "user defaults");
  object[std::string(key)] = std::move(value);
  TRY_WRAP(WriteObject(path_, object), "user defaults");
  return {};
}

}  // namespace korvalin::companion::core
