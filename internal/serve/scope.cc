// Library scopes: applying them to requests, their identity, and the
// visibility tests and filters of scoped endpoints.

#include "internal/serve/scope.h"

#include <openssl/sha.h>

#include <algorithm>

#include "internal/access/access.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/serve/paths.h"
#include "internal/serve/serve.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

// The domain tag of the scope identity, with its zero byte.
constexpr std::string_view kScopeTag{"korvalin-scope-v1\0", 18};
constexpr std::string_view kPhotosystemTag = "photosystem";

bool IsPhotosystemPath(std::string_view path) { return path.starts_with(kPhotosystemPrefix); }

// Whether the clean absolute `path` is `folder` or lies below it.
bool Contains(std::string_view folder, std::string_view path) {
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size() || folder == "/") return true;
  return path[folder.size()] == '/';
}

std::vector<std::string> CleanResolved(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const std::string& folder : folders) {
    std::string clean = base::CleanPath(folder);
    out.push_back(ResolveLinks(clean).value_or(std::move(clean)));
  }
  return out;
}

// WithinDirectories over folders already cleaned and resolved.
bool WithinResolved(std::string_view path, const std::vector<std::string>& resolved) {
  auto abs = MakeAbsolute(path);
  if (!abs) return false;
  std::string target = ResolveLinks(*abs).value_or(*abs);
  return std::any_of(resolved.begin(), resolved.end(),
                     [&](const std::string& folder) { return Contains(folder, target); });
}

}  // namespace

std::vector<std::string> ResolvedDirectoryRoots(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::string clean = base::CleanPath(folder);
    if (clean == ".") continue;
    std::string abs = MakeAbsolute(clean).value_or(clean);
    out.push_back(ResolveLinks(abs).value_or(std::move(abs)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string DirectoryScopeIdentity(std::string_view library_id,
                                   const std::vector<std::string>& folders, bool system_photos) {
  std::string bytes(kScopeTag);
  bytes.append(library_id);
  for (const std::string& folder : ResolvedDirectoryRoots(folders)) {
    bytes.push_back('\0');
    bytes.append(folder);
  }
  if (system_photos) {
    bytes.push_back('\0');
    bytes.append(kPhotosystemTag);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool WithinDirectories(std::string_view path, const std::vector<std::string>& folders) {
  return WithinResolved(path, CleanResolved(folders));
}

bool OriginalInLibraryScope(std::string_view path, const LibraryScope* scope) {
  if (scope == nullptr) return true;
  if (IsPhotosystemPath(path)) return scope->system_photos;
  return WithinDirectories(path, scope->resolved_roots);
}

state::ScanStatus ScopeScanStatus(state::ScanStatus status,
                                  const std::vector<std::string>& folders) {
  if (status.roots.empty()) return status;
  const std::vector<std::string> resolved = CleanResolved(folders);
  std::erase_if(status.roots, [&](const state::ScanRootProgress& root) {
    return !WithinResolved(root.path, resolved);
  });
  status.processed = 0;
  status.total = 0;
  bool current = false;
  for (const state::ScanRootProgress& root : status.roots) {
    status.processed += root.processed;
    status.total += root.total;
    current = current || (!status.current_root.empty() && root.name == status.current_root);
  }
  if (!current) status.current_root.clear();
  return status;
}

bool Server::ApplyLibraryScope(httpx::Request& r, std::string_view token) const {
  if (!library_access_ || token.empty()) return false;
  LibraryGrant grant = library_access_->LibraryGrantForToken(token);
  LibraryTokenScope found = library_access_->ScopeForToken(token);
  LibraryScope scope;
  if (grant.found) {
    scope.library_id = grant.library_id.empty() ? found.library_id : grant.library_id;
    scope.roots = std::move(grant.folders);
  } else if (found.found) {
    scope.library_id = found.library_id;
    scope.roots = found.folders;
  } else {
    return false;
  }
  std::erase_if(scope.roots, [](const std::string& root) { return root.empty(); });
  scope.resolved_roots = ResolvedDirectoryRoots(scope.roots);
  scope.system_photos = SystemPhotosForToken(*library_access_, token);
  scope.identity = DirectoryScopeIdentity(scope.library_id, scope.roots, scope.system_photos);
  scope.backup_enabled = found.backup_enabled;
  scope.backup_inbox = std::move(found.backup_inbox);
  scope.backup_user = std::move(found.backup_user);
  r.Context().Set(std::move(scope));
  return true;
}

std::string Server::ScopeIdentityForRequest(const httpx::Request& r) const {
  if (const LibraryScope* scope = LibraryScopeFrom(r)) return scope->identity;
  return DirectoryScopeIdentity("", AllowedRoots(), false);
}

bool Server::LibraryScopeStillCurrent(const httpx::Request& r) const {
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr) return true;
  if (!library_access_) return false;
  std::string_view token = BearerToken(r.Headers().Get("Authorization"));
  LibraryGrant grant = library_access_->LibraryGrantForToken(token);
  if (!grant.found) return false;
  bool photos = SystemPhotosForToken(*library_access_, token);
  return DirectoryScopeIdentity(grant.library_id, grant.folders, photos) == scope->identity;
}

std::optional<std::string> Server::ResolveOriginal(std::string_view file_id,
                                                   const Catalog& catalog) const {
  return ResolveOriginalWithin(file_id, catalog, AllowedRoots());
}

std::optional<std::string> Server::ResolveRelPath(const state::RootMap& roots,
                                                  std::string_view catalog_path) const {
  return ResolveRelPathWithin(roots, catalog_path, AllowedRoots());
}

std::optional<std::string> Server::ResolveOriginalWithin(
    std::string_view file_id, const Catalog& catalog,
    const std::vector<std::string>& allowed) const {
  const SnapshotMember* member = catalog.Member(file_id);
  if (member == nullptr || member->original.empty()) return std::nullopt;
  if (IsPhotosystemPath(member->original)) return member->original;
  if (catalog.roots.empty()) return std::nullopt;
  return ResolveRelPathWithin(catalog.roots, member->original, allowed);
}

std::optional<std::string> Server::ResolveRelPathWithin(
    const state::RootMap& roots, std::string_view catalog_path,
    const std::vector<std::string>& allowed) const {
  if (roots.empty() || catalog_path.empty()) return std::nullopt;
  std::optional<std::string> base = RootBaseFor(roots, catalog_path);
  if (!base) return std::nullopt;
  std::string joined = base::PathJoin(*base, RelativeWithinRoot(roots, catalog_path));
  auto valid = access::ValidateFile(joined, allowed);
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

std::optional<std::string> Server::AbsolutePath(std::string_view catalog_path,
                                                const Catalog& catalog) const {
  std::optional<std::string> base = RootBaseFor(catalog.roots, catalog_path);
  if (!base) return std::nullopt;
  std::string rest = RelativeWithinRoot(catalog.roots, catalog_path);
  if (rest.empty() || HasParentSegment(rest)) return std::nullopt;
  std::string joined = base::PathJoin(*base, rest);
  std::string clean_base = base::CleanPath(*base);
  if (joined != clean_base && !Contains(clean_base, joined)) return std::nullopt;
  return joined;
}

bool Server::FileVisible(const Catalog& catalog, std::string_view file_id,
                         const std::vector<std::string>& folders, bool system_photos) const {
  return FileVisibleResolved(catalog, file_id, CleanResolved(folders), system_photos,
                             AllowedRoots());
}

bool Server::FileVisibleResolved(const Catalog& catalog, std::string_view file_id,
                                 const std::vector<std::string>& resolved_folders,
                                 bool system_photos,
                                 const std::vector<std::string>& allowed) const {
  const SnapshotMember* member = catalog.Member(file_id);
  if (member == nullptr) return false;
  if (IsPhotosystemPath(member->original)) return system_photos;
  std::optional<std::string> path = ResolveOriginalWithin(file_id, catalog, allowed);
  return path && WithinResolved(*path, resolved_folders);
}

bool Server::VisibleToRequest(const httpx::Request& r, const Catalog& catalog,
                              std::string_view file_id) const {
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr) return true;
  return FileVisible(catalog, file_id, scope->resolved_roots, scope->system_photos);
}

bool Server::OutsideLibrary(const httpx::Request& r, const Catalog& catalog,
                            std::string_view file_id) const {
  return LibraryScopeFrom(r) != nullptr && !VisibleToRequest(r, catalog, file_id);
}

base::Result<std::string> Server::FilterManifest(const Catalog& catalog,
                                                 const std::vector<std::string>& folders,
                                                 bool system_photos) const {
  // The folders are cleaned and resolved once per request, not per member.
  const std::vector<std::string> resolved = CleanResolved(folders);
  const std::vector<std::string> allowed = AllowedRoots();
  auto visible = [&](std::string_view file_id) {
    return FileVisibleResolved(catalog, file_id, resolved, system_photos, allowed);
  };
  return AssembleManifest(
      catalog,
      [&](const ManifestAssetSpan& span) {
        return !span.file_ids->empty() &&
               std::all_of(span.file_ids->begin(), span.file_ids->end(), visible);
      },
      visible);
}

ContentView Server::ContentForRequest(const httpx::Request& r,
                                      std::shared_ptr<const Catalog> catalog) const {
  const bool video = r.Query().Get("include") == "video";
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr && video) {
    return ContentView{.entries = std::shared_ptr<const std::vector<state::ContentEntry>>(
                           catalog, &catalog->content),
                       .positions = std::shared_ptr<const StringMap<size_t>>(
                           catalog, &catalog->content_cursor_index)};
  }
  std::vector<std::string> resolved;
  if (scope != nullptr) resolved = CleanResolved(scope->resolved_roots);
  const std::vector<std::string> allowed = AllowedRoots();
  auto entries = std::make_shared<std::vector<state::ContentEntry>>();
  auto positions = std::make_shared<StringMap<size_t>>();
  for (const state::ContentEntry& entry : catalog->content) {
    if (!video && (entry.resource_type == "video" || entry.resource_type == "liveVideo")) continue;
    if (scope != nullptr && !FileVisibleResolved(*catalog, entry.remote_asset_id, resolved,
                                                 scope->system_photos, allowed)) {
      continue;
    }
    positions->insert_or_assign(entry.remote_asset_id, entries->size());
    entries->push_back(entry);
  }
  return ContentView{std::move(entries), std::move(positions)};
}

}  // namespace korvalin::serve
