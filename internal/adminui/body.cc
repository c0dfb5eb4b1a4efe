#include "internal/adminui/body.h"

#include "internal/base/json_read.h"

namespace korvalin::adminui {

std::optional<Credentials> DecodeCredentials(std::string_view input) {
  // Only the first value counts; what follows it is never judged.
  auto doc = base::ParseFirstJSON(input);
  if (!doc || !doc->is_object()) return std::nullopt;
  Credentials out;
  const base::JSONField fields[] = {{"username", &out.username}, {"password", &out.password}};
  if (!base::ReadJSONObject(*doc, fields, {"adminui.Credentials"}, base::UnknownKeys::kRefuse)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvalin::adminui
