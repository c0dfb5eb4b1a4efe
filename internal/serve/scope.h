#pragma once

// The library scope a request carries once the guard recognised a library
// token: the request may see only that library.

#include <string>
#include <vector>

#include "internal/httpx/httpx.h"

namespace korvalin::serve {

// Immutable once the guard made it; lives in the request's context.
struct LibraryScope {
  std::string library_id{};
  std::vector<std::string> roots{};  // the library's folders, empty entries dropped
};

// The request's library scope, or null for the service token.
inline const LibraryScope* LibraryScopeFrom(const httpx::Request& r) {
  return r.Context().Get<LibraryScope>();
}

}  // namespace korvalin::serve
