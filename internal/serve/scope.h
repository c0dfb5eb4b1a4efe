#pragma once

// The library scope a request carries once the guard recognised a library
// token: the request may see only that library's folders (and the system
// Photos library when the library includes it). Also the scope identity that
// phones use to tell one view of the catalog from another.

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/httpx.h"
#include "internal/state/records.h"

namespace korvalin::serve {

// Immutable once the guard made it; lives in the request's context.
struct LibraryScope {
  std::string library_id{};
  std::vector<std::string> roots{};           // the library's folders, empty entries dropped
  std::vector<std::string> resolved_roots{};  // ResolvedDirectoryRoots(roots)
  std::string identity{};                     // DirectoryScopeIdentity of the above
  bool backup_enabled = false;
  std::string backup_inbox{};
  std::string backup_user{};
  bool system_photos = false;  // catalog paths under "photosystem/" are visible
};

// The request's library scope, or null for the service and grant tokens.
inline const LibraryScope* LibraryScopeFrom(const httpx::Request& r) {
  return r.Context().Get<LibraryScope>();
}

// The folders cleaned, made absolute and with their links resolved (each step
// kept as it was when it fails), empty entries dropped, sorted by bytes.
// Duplicates stay.
std::vector<std::string> ResolvedDirectoryRoots(const std::vector<std::string>& folders);

// The scope identity: lowercase hexadecimal SHA-256 over the domain tag, the
// library id, each resolved folder and the Photos flag, each after a zero
// byte. Sent to phones and stored by delete jobs: the bytes must not change.
std::string DirectoryScopeIdentity(std::string_view library_id,
                                   const std::vector<std::string>& folders, bool system_photos);

// Whether `path` (made absolute, cleaned and resolved) lies in one of
// `folders` (each cleaned and resolved).
bool WithinDirectories(std::string_view path, const std::vector<std::string>& folders);

// Whether an original's resolved path may be reached under `scope` (null: no
// scope, always).
bool OriginalInLibraryScope(std::string_view path, const LibraryScope* scope);

// A scan status limited to the roots inside `folders`: their sums, and the
// current root only when it is one of them. A status without per-root
// entries is returned as it is.
state::ScanStatus ScopeScanStatus(state::ScanStatus status,
                                  const std::vector<std::string>& folders);

}  // namespace korvalin::serve
