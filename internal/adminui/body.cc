#include "internal/adminui/body.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace korvalin::adminui {
namespace {

// The first JSON value of `input` when it is an object. Reading from a
// stream stops after that value, so what follows it is never judged.
std::optional<nlohmann::json> FirstObject(std::string_view input) {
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

// Null counts as absent.
bool SetText(const nlohmann::json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

}  // namespace

std::optional<Credentials> DecodeCredentials(std::string_view input) {
  std::optional<nlohmann::json> doc = FirstObject(input);
  if (!doc) return std::nullopt;
  Credentials out;
  for (const auto& [key, value] : doc->items()) {
    std::string* field = key == "username"   ? &out.username
                         : key == "password" ? &out.password
                                             : nullptr;
    if (field == nullptr || !SetText(value, *field)) return std::nullopt;
  }
  return out;
}

}  // namespace korvalin::adminui
