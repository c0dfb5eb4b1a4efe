#pragma once

// The library scope a request carries once the guard recognised a library
// token: the request may see only that library's folders (and the system
// Photos library when the library includes it). Also the scope identity that
// phones use to tell one view of the catalog from another.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/library_access.h"
#include "internal/state/records.h"

namespace korvalin::serve {

struct Catalog;
class ContentView;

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
// The same over folders that ResolvedDirectoryRoots gave already.
std::string ResolvedScopeIdentity(std::string_view library_id,
                                  const std::vector<std::string>& resolved, bool system_photos);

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

// ---- Requests. `access` is the admin console, null when there is none;
// `allowed_roots` are the server's allowed roots at the time of the request.

// Puts the library scope of `token` into `r` when the admin console knows
// the token; whether it did.
bool ApplyLibraryScope(httpx::Request& r, LibraryAccess* access, std::string_view token);
// The same from a view of a library token (kLibrary) that the console
// answered without waiting.
void ApplyTokenView(httpx::Request& r, TokenView view);
// The request's scope identity: its library's, or the unscoped view over
// the allowed roots.
std::string ScopeIdentityForRequest(const httpx::Request& r,
                                    const std::vector<std::string>& allowed_roots);
// Whether the library behind a scoped request still has the folders, Photos
// flag and pairing it had when the request was scoped; true when unscoped.
bool LibraryScopeStillCurrent(const httpx::Request& r, LibraryAccess* access);

// The file to open for a member: a Photos catalog path unchanged, else the
// existing file inside the allowed roots; nullopt otherwise.
std::optional<std::string> ResolveOriginal(std::string_view file_id, const Catalog& catalog,
                                           const std::vector<std::string>& allowed_roots);
// The file of `catalog_path` under its root in `roots`, links resolved,
// when it exists inside the allowed roots; nullopt otherwise.
std::optional<std::string> ResolveRelPath(const state::RootMap& roots,
                                          std::string_view catalog_path,
                                          const std::vector<std::string>& allowed_roots);
// Whether the member `file_id` lies in `folders` (Photos items: whether
// `system_photos`); false for unknown members and files that cannot be
// resolved inside the allowed roots.
bool FileVisible(const Catalog& catalog, std::string_view file_id,
                 const std::vector<std::string>& folders, bool system_photos,
                 const std::vector<std::string>& allowed_roots);

// For each stored catalog path, whether it is visible in `folders` (Photos
// items: whether `system_photos`) once resolved under `roots`; one look-up
// cache for the whole list.
std::vector<char> CatalogPathsVisible(const state::RootMap& roots,
                                      const std::vector<std::string_view>& paths,
                                      const std::vector<std::string>& folders, bool system_photos,
                                      const std::vector<std::string>& allowed_roots);

// The manifest with only the assets all of whose members are visible in
// `folders` (and Photos items with `system_photos`), its summary recounted.
base::Result<std::string> FilterManifest(const Catalog& catalog,
                                         const std::vector<std::string>& folders,
                                         bool system_photos,
                                         const std::vector<std::string>& allowed_roots);
// The content index entries the request may see: videos only with
// include=video, and only the library's files for a library scope.
ContentView ContentForRequest(const httpx::Request& r, std::shared_ptr<const Catalog> catalog,
                              const std::vector<std::string>& allowed_roots);

}  // namespace korvalin::serve
