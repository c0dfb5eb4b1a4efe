#pragma once

// The Base64 forms phones read: unpadded URL-safe text for cursors, standard
// padded text for fingerprint bytes.

#include <optional>
#include <string>
#include <string_view>

namespace korvalin::serve {

// Base64 with the URL-safe alphabet and no "=" fill.
std::string Base64URLRaw(std::string_view bytes);
// The bytes of unpadded URL-safe Base64; nullopt for any other character,
// "=" fill included, or a length no encoding has. Line breaks are skipped.
std::optional<std::string> DecodeBase64URLRaw(std::string_view text);
// Standard Base64 with "=" fill.
std::string Base64Std(std::string_view bytes);

}  // namespace korvalin::serve
