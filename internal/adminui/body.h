#pragma once

// Request bodies of the administrator API and of `korvalind admin`: at most
// the first 16 KiB, one JSON object, keys the record does not define refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin::adminui {

// Only this much of a body is read; a value cut off by it does not decode.
inline constexpr size_t kBodyLimit = 16384;

// The body of setup and login, and the input of `korvalind admin setup|verify`.
struct Credentials {
  std::string username{};
  std::string password{};
};

// Decodes the first JSON value of `input` (bytes after it are not looked at)
// as {"username", "password"}: texts, either may be missing or null. Empty
// input, malformed or truncated JSON, another type or another key: none.
std::optional<Credentials> DecodeCredentials(std::string_view input);

}  // namespace korvalin::adminui
