#pragma once

// Helpers shared inside adminui; no other component includes this header.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::adminui::internal {

// A new bcrypt hash ("$2b$", `cost`) of `password`, which holds no NUL byte.
base::Result<std::string> HashPassword(std::string_view password, int cost);

// Whether `password` matches `hash` ("$2a$", "$2b$" or "$2y$"). Any other
// form, a NUL byte in the password or a hashing failure is a mismatch.
bool PasswordMatches(std::string_view hash, std::string_view password);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korvalin::adminui::internal
