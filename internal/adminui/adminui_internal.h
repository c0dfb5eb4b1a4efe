#pragma once

// Helpers shared inside adminui; no other component includes this header.

#include <optional>
#include <string>
#include <string_view>

#include "internal/adminui/errors.h"
#include "internal/base/error.h"
#include "internal/httpx/httpx.h"

namespace korvalin::adminui::internal {

// A new bcrypt hash ("$2b$", `cost`) of `password`, which holds no NUL byte.
base::Result<std::string> HashPassword(std::string_view password, int cost);

// Whether `password` matches `hash` ("$2a$", "$2b$" or "$2y$"). Any other
// form, a NUL byte in the password or a hashing failure is a mismatch.
bool PasswordMatches(std::string_view hash, std::string_view password);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// `text` trimmed of Unicode white space when it then has `min_runes` to
// `max_runes` code points (an invalid byte counts as one) and no control
// character (U+0000-U+001F, U+007F-U+009F); else none.
std::optional<std::string> CleanText(std::string_view text, size_t min_runes, size_t max_runes);

// The content of the file at `path`; none when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path);

// A JSON answer: the status, then `json` and a line feed.
void WriteObject(httpx::ResponseWriter& w, int status, std::string_view json);
// {"error": code} with the answer's status.
void WriteCode(httpx::ResponseWriter& w, const ErrorAnswer& answer);
// {"ok": true}.
void WriteOK(httpx::ResponseWriter& w);

// The mutation gate: X-Korvalin-Admin exactly "1", and an Origin, when the
// browser sends one, of the request's own host and port.
bool AllowMutation(const httpx::Request& r);

// Up to the body limit of the body; none when reading fails.
std::optional<std::string> ReadBodyPrefix(httpx::Request& r);

// The request body decoded by `decode`; none after answering 400 bad_request.
template <typename T>
std::optional<T> ReadBody(httpx::ResponseWriter& w, httpx::Request& r,
                          std::optional<T> (*decode)(std::string_view)) {
  std::optional<std::string> body = ReadBodyPrefix(r);
  std::optional<T> decoded;
  if (body) decoded = decode(*body);
  if (!decoded) WriteCode(w, kBadRequest);
  return decoded;
}

}  // namespace korvalin::adminui::internal
