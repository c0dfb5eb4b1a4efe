// Library scopes: applying them to requests, their identity, and the
// visibility tests and filters of scoped endpoints.

#include "internal/serve/scope.h"

#include <openssl/sha.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <thread>

#include "internal/access/access.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/serve/paths.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

// The domain tag of the scope identity, with its zero byte.
constexpr std::string_view kScopeTag{"korvalin-scope-v1\0", 18};
// Hashed as a last field after the folders when the scope includes system photos. Changing it
// changes the identity of those scopes.
constexpr std::string_view kPhotosystemTag = "photosystem";

// Such originals are references, not files under a root. They are recognised by prefix alone, and
// the scope's system photos flag decides on them without a look at the disk.
bool IsPhotosystemPath(std::string_view path) { return path.starts_with(kPhotosystemPrefix); }

// Keeps the order and number of the folders, unlike ResolvedDirectoryRoots, which drops some and
// sorts. The result serves containment tests, where order does not matter.
std::vector<std::string> CleanResolved(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const std::string& folder : folders) {
    std::string clean = base::CleanPath(folder);
    // A folder whose links cannot be resolved, such as one that is missing, stays in the list in
    // its cleaned form.
    out.push_back(ResolveLinks(clean).value_or(std::move(clean)));
  }
  return out;
}

// Whether the absolute, link-free `path` lies in one of the folders.
bool InResolvedFolders(std::string_view path, const std::vector<std::string>& resolved) {
  // An empty folder list contains nothing, so a scope without folders shows no files.
  return std::any_of(resolved.begin(), resolved.end(),
                     [&](const std::string& folder) { return PathWithin(folder, path); });
}

// WithinDirectories over folders already cleaned and resolved.
bool WithinResolved(std::string_view path, const std::vector<std::string>& resolved) {
  auto abs = MakeAbsolute(path);
  if (!abs) return false;
  // When the links cannot be resolved, the absolute path is compared as it is spelled.
  return InResolvedFolders(ResolveLinks(*abs).value_or(*abs), resolved);
}

// The file of `catalog_path` under its root, when it exists inside the
// allowed roots that `validator` checks.
std::optional<std::string> ResolveRelPathWithin(const state::RootMap& roots,
                                                std::string_view catalog_path,
                                                access::FileValidator& validator) {
  if (roots.empty() || catalog_path.empty()) return std::nullopt;
  // No base means that the path belongs to none of the roots, and there is nothing to join it to.
  std::optional<std::string> base = RootBaseFor(roots, catalog_path);
  if (!base) return std::nullopt;
  std::string joined = base::PathJoin(*base, RelativeWithinRoot(roots, catalog_path));
  auto valid = validator.Validate(joined);
  if (!valid) return std::nullopt;
  // This is the validator's form of the path, not `joined`. FileVisibleResolved compares it with
  // resolved folders without resolving it again.
  return std::move(*valid);
}

// ResolveOriginal with the allowed roots resolved once per request rather
// than once per member.
std::optional<std::string> ResolveOriginalWithin(const SnapshotMember& member,
                                                 const Catalog& catalog,
                                                 access::FileValidator& validator) {
  if (member.original.empty()) return std::nullopt;
  // Returned unchanged and without the validator, since there is no file under a root to check.
  if (IsPhotosystemPath(member.original)) return std::string(member.original);
  if (catalog.roots.empty()) return std::nullopt;
  return ResolveRelPathWithin(catalog.roots, member.original, validator);
}

// A file has to pass two tests: it lies in the allowed roots, and then in one of the library's
// folders. `resolved_folders` must already be cleaned and resolved, because the comparison is made
// on the paths as given.
bool FileVisibleResolved(const Catalog& catalog, const SnapshotMember& member,
                         const std::vector<std::string>& resolved_folders, bool system_photos,
                         access::FileValidator& validator) {
  if (IsPhotosystemPath(member.original)) return system_photos;
  // Resolved by the allowed-root check already.
  std::optional<std::string> path = ResolveOriginalWithin(member, catalog, validator);
  // A member whose file does not resolve is hidden, not reported as an error.
  return path && InResolvedFolders(*path, resolved_folders);
}

// Whether the folders show each member at `positions`; false for members
// whose file cannot be resolved.
std::vector<char> VisibleAmong(const Catalog& catalog, std::span<const uint32_t> positions,
                               const std::vector<std::string>& resolved_folders, bool system_photos,
                               const std::vector<std::string>& allowed_roots) {
  // Each check may look a file up on disk: a long list is split over a few
  // threads, each with a validator (and its directory cache) of its own.
  constexpr size_t kPerThread = 32768;
  // Caps the threads however long the list or large the machine.
  constexpr size_t kMaxThreads = 4;
  // One char per position, not vector<bool>: threads write neighbouring elements at the same time,
  // and packed bits would share a byte and race.
  std::vector<char> visible(positions.size());
  auto check = [&](size_t begin, size_t end) {
    // Made inside the call so that no validator is shared between threads.
    access::FileValidator validator(allowed_roots);
    for (size_t i = begin; i < end; ++i) {
      visible[i] = FileVisibleResolved(catalog, catalog.members[positions[i]], resolved_folders,
                                       system_photos, validator);
    }
  };
  // For 100000 positions, 100000 / 32768 gives 3, so a machine with at least three hardware
  // threads uses three. Lists under 65536 stay on the calling thread. The lower bound of 1 also
  // covers hardware_concurrency() returning 0 when the count is unknown.
  const size_t threads = std::clamp<size_t>(
      std::min<size_t>(positions.size() / kPerThread, std::thread::hardware_concurrency()), 1,
      kMaxThreads);
  // Rounded up so that the slices cover the whole list. With 100000 positions and three threads it
  // is 33334, and the last slice, from 66668, is cut off at 100000.
  const size_t slice = (positions.size() + threads - 1) / threads;
  // The workers use `visible` and `check` by reference to this frame, so they must be joined
  // before the result is returned.
  std::vector<std::jthread> workers;
  // Starts at 1 because the calling thread takes slice 0 itself.
  for (size_t t = 1; t < threads; ++t) {
    workers.emplace_back(check, std::min(t * slice, positions.size()),
                         std::min((t + 1) * slice, positions.size()));
  }
  check(0, std::min(slice, positions.size()));
  workers.clear();  // joins them
  return visible;
}

}  // namespace

// Gives the form of the folders that goes into a scope's identity. Sorting makes it independent of
// the order in which they are listed; duplicates are kept and do count.
std::vector<std::string> ResolvedDirectoryRoots(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::string clean = base::CleanPath(folder);
    // A folder that cleans to "." names no particular directory and is left out, so it does not
    // turn into the working directory below.
    if (clean == ".") continue;
    // If either step fails, the form reached so far is kept, so the folder still counts in the
    // identity.
    std::string abs = MakeAbsolute(clean).value_or(clean);
    out.push_back(ResolveLinks(abs).value_or(std::move(abs)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string DirectoryScopeIdentity(std::string_view library_id,
                                   const std::vector<std::string>& folders, bool system_photos) {
  return ResolvedScopeIdentity(library_id, ResolvedDirectoryRoots(folders), system_photos);
}

// Hashes the tag, the library id and the folders, with a zero byte before each folder. Id "x" with
// /p/a and /p/b gives the tag, then x, 0, /p/a, 0, /p/b. The zeros keep the folders /p/a and /b
// apart from a single /p/a/b. `resolved` must come sorted, since it is hashed in the order given.
std::string ResolvedScopeIdentity(std::string_view library_id,
                                  const std::vector<std::string>& resolved, bool system_photos) {
  // Built from the view, whose length includes the tag's zero byte; going through a C string would
  // lose it.
  std::string bytes(kScopeTag);
  bytes.append(library_id);
  for (const std::string& folder : resolved) {
    bytes.push_back('\0');
    bytes.append(folder);
  }
  if (system_photos) {
    bytes.push_back('\0');
    bytes.append(kPhotosystemTag);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32 digest bytes become 64 hexadecimal digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Cleans and resolves the folders on every call. Loops over many paths should prepare them once
// and use WithinResolved.
bool WithinDirectories(std::string_view path, const std::vector<std::string>& folders) {
  return WithinResolved(path, CleanResolved(folders));
}

// No scope means no restriction, so the caller must already have decided that the request may go
// without one.
bool OriginalInLibraryScope(std::string_view path, const LibraryScope* scope) {
  if (scope == nullptr) return true;
  if (IsPhotosystemPath(path)) return scope->system_photos;
  return WithinDirectories(path, scope->resolved_roots);
}

// Reduces a scan's progress to the roots inside the folders, so that the sums and the current root
// tell nothing about the others.
state::ScanStatus ScopeScanStatus(state::ScanStatus status,
                                  const std::vector<std::string>& folders) {
  // Without a list of roots there is nothing to add up, and recomputing would set the counters to
  // zero.
  if (status.roots.empty()) return status;
  const std::vector<std::string> resolved = CleanResolved(folders);
  std::erase_if(status.roots, [&](const state::ScanRootProgress& root) {
    return !WithinResolved(root.path, resolved);
  });
  // Summed afresh from the roots that remain. With a at 10 of 20 and b at 5 of 50, a scope that
  // holds only a reports 10 of 20. If no root remains, both sums are 0.
  status.processed = 0;
  status.total = 0;
  bool current = false;
  for (const state::ScanRootProgress& root : status.roots) {
    status.processed += root.processed;
    status.total += root.total;
    current = current || (!status.current_root.empty() && root.name == status.current_root);
  }
  // The name belonged to a root that was filtered out, or to none in the list.
  if (!current) status.current_root.clear();
  return status;
}

namespace {

// Completes `scope` (library id and folders set) and puts it into `r`.
void FinishScope(httpx::Request& r, LibraryScope scope, LibraryTokenScope found,
                 bool system_photos) {
  // Done before the folders are resolved and hashed, so blank entries affect neither.
  std::erase_if(scope.roots, [](const std::string& root) { return root.empty(); });
  scope.resolved_roots = ResolvedDirectoryRoots(scope.roots);
  scope.system_photos = system_photos;
  scope.identity = DirectoryScopeIdentity(scope.library_id, scope.roots, scope.system_photos);
  // The backup settings come from the token's scope even when the id and folders came from its
  // grant.
  scope.backup_enabled = found.backup_enabled;
  scope.backup_inbox = std::move(found.backup_inbox);
  scope.backup_user = std::move(found.backup_user);
  // From here on LibraryScopeFrom finds the scope in the request.
  r.Context().Set(std::move(scope));
}

}  // namespace

// Returns false without touching the request when the token is empty or unknown. The caller has to
// act on that, because a request without a scope is treated as unrestricted by the functions
// below.
bool ApplyLibraryScope(httpx::Request& r, LibraryAccess* access, std::string_view token) {
  if (access == nullptr || token.empty()) return false;
  LibraryGrant grant = access->LibraryGrantForToken(token);
  LibraryTokenScope found = access->ScopeForToken(token);
  LibraryScope scope;
  if (grant.found) {
    // A grant without a library id takes the one from the token's scope.
    scope.library_id = grant.library_id.empty() ? found.library_id : grant.library_id;
    scope.roots = std::move(grant.folders);
  } else if (found.found) {
    scope.library_id = found.library_id;
    scope.roots = found.folders;
  } else {
    return false;
  }
  FinishScope(r, std::move(scope), std::move(found), SystemPhotosForToken(*access, token));
  return true;
}

void ApplyTokenView(httpx::Request& r, TokenView view) {
  // The grant's answers are ScopeForToken's first three.
  LibraryScope scope{.library_id = view.scope.library_id, .roots = view.scope.folders};
  // A view that is not prepared lacks the resolved folders and the identity, and both are computed
  // now.
  if (!view.prepared) {
    FinishScope(r, std::move(scope), std::move(view.scope), view.system_photos);
    return;
  }
  std::erase_if(scope.roots, [](const std::string& root) { return root.empty(); });
  // Taken over without a check. The resolved folders and the identity must come from these same
  // folders and this photos flag, or LibraryScopeStillCurrent will not match them later.
  scope.resolved_roots = std::move(view.resolved_roots);
  scope.system_photos = view.system_photos;
  scope.identity = std::move(view.identity);
  scope.backup_enabled = view.scope.backup_enabled;
  scope.backup_inbox = std::move(view.scope.backup_inbox);
  scope.backup_user = std::move(view.scope.backup_user);
  r.Context().Set(std::move(scope));
}

// Without a library scope the identity is that of the allowed roots with an empty library id, so
// it changes when those roots change.
std::string ScopeIdentityForRequest(const httpx::Request& r,
                                    const std::vector<std::string>& allowed_roots) {
  if (const LibraryScope* scope = LibraryScopeFrom(r)) return scope->identity;
  return DirectoryScopeIdentity("", allowed_roots, false);
}

// Computes the identity again from what the token grants now and compares it with the one stored
// in the request. Changed folders, another library id or a switched photos flag makes it false; a
// mere reordering of the folders does not, since they are sorted before hashing. Changes to the
// backup settings are not noticed.
bool LibraryScopeStillCurrent(const httpx::Request& r, LibraryAccess* access) {
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr) return true;
  if (access == nullptr) return false;
  std::string_view token = BearerToken(r.Headers().Get("Authorization"));
  LibraryGrant grant = access->LibraryGrantForToken(token);
  // The token no longer has a grant, so the scope it gave has ended.
  if (!grant.found) return false;
  bool photos = SystemPhotosForToken(*access, token);
  return DirectoryScopeIdentity(grant.library_id, grant.folders, photos) == scope->identity;
}

std::optional<std::string> ResolveOriginal(std::string_view file_id, const Catalog& catalog,
                                           const std::vector<std::string>& allowed_roots) {
  const SnapshotMember* member = catalog.Member(file_id);
  if (member == nullptr) return std::nullopt;
  // Built for this one lookup. Code that checks many members shares a validator through
  // ResolveOriginalWithin instead.
  access::FileValidator validator(allowed_roots);
  return ResolveOriginalWithin(*member, catalog, validator);
}

std::optional<std::string> ResolveRelPath(const state::RootMap& roots,
                                          std::string_view catalog_path,
                                          const std::vector<std::string>& allowed_roots) {
  access::FileValidator validator(allowed_roots);
  return ResolveRelPathWithin(roots, catalog_path, validator);
}

bool FileVisible(const Catalog& catalog, std::string_view file_id,
                 const std::vector<std::string>& folders, bool system_photos,
                 const std::vector<std::string>& allowed_roots) {
  const SnapshotMember* member = catalog.Member(file_id);
  // An unknown id gives the same answer as a hidden file.
  if (member == nullptr) return false;
  access::FileValidator validator(allowed_roots);
  return FileVisibleResolved(catalog, *member, CleanResolved(folders), system_photos, validator);
}

base::Result<std::string> FilterManifest(const Catalog& catalog,
                                         const std::vector<std::string>& folders,
                                         bool system_photos,
                                         const std::vector<std::string>& allowed_roots) {
  // The folders are cleaned and resolved once per request, not per member.
  const std::vector<std::string> resolved = CleanResolved(folders);
  // Lists all positions from 0 up, so that visible[i] speaks for catalog.members[i].
  std::vector<uint32_t> all(catalog.members.size());
  std::iota(all.begin(), all.end(), 0);
  const std::vector<char> visible =
      VisibleAmong(catalog, all, resolved, system_photos, allowed_roots);
  // Finds the position from the member's address, so it must be given a reference into
  // catalog.members; a copy would give a meaningless index.
  auto shown = [&](const SnapshotMember& member) { return visible[&member - &catalog.members[0]]; };
  return AssembleManifest(
      catalog,
      [&](const ManifestAssetSpan& span) {
        auto members = catalog.MembersOf(span);
        // An asset is shown when all its members are, so one hidden file hides the whole asset.
        // The empty case needs its own test because all_of is true for an empty range.
        return !members.empty() && std::all_of(members.begin(), members.end(), shown);
      },
      [&](std::string_view file_id) {
        const SnapshotMember* member = catalog.Member(file_id);
        return member != nullptr && shown(*member);
      });
}

// Chooses the catalog's content positions by role and then by scope, keeping their order. An
// unscoped request that includes video gets the catalog's own list without a copy.
ContentView ContentForRequest(const httpx::Request& r, std::shared_ptr<const Catalog> catalog,
                              const std::vector<std::string>& allowed_roots) {
  const bool video = r.Query().Get("include") == "video";
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr && video) {
    // Points at the list but shares ownership of the catalog, which keeps the list alive. The
    // catalog is copied here, not moved, because the next line still needs it.
    std::shared_ptr<const std::vector<uint32_t>> all(catalog, &catalog->content);
    return ContentView(std::move(catalog), std::move(all));
  }
  std::vector<uint32_t> wanted;
  for (uint32_t at : catalog->content) {
    const std::string_view type = state::RoleOrStill(catalog->members[at].role);
    // Filtering by role first spares the videos the visibility check below, which may go to disk.
    if (video || (type != "video" && type != "liveVideo")) wanted.push_back(at);
  }
  auto positions = std::make_shared<std::vector<uint32_t>>();
  if (scope == nullptr) {
    *positions = std::move(wanted);
  } else {
    const std::vector<char> visible =
        VisibleAmong(*catalog, wanted, CleanResolved(scope->resolved_roots), scope->system_photos,
                     allowed_roots);
    for (size_t i = 0; i < wanted.size(); ++i) {
      // visible[i] answers for wanted[i], not for position i of the catalog.
      if (visible[i]) positions->push_back(wanted[i]);
    }
  }
  return ContentView(std::move(catalog), std::move(positions));
}

std::vector<char> CatalogPathsVisible(const state::RootMap& roots,
                                      const std::vector<std::string_view>& paths,
                                      const std::vector<std::string>& folders, bool system_photos,
                                      const std::vector<std::string>& allowed_roots) {
  const std::vector<std::string> resolved = CleanResolved(folders);
  // One validator serves the whole list, so its directory cache is reused from path to path.
  access::FileValidator validator(allowed_roots);
  std::vector<char> visible(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].starts_with(kPhotosystemPrefix)) {
      // Decided by the flag alone, as for catalog members.
      visible[i] = system_photos;
      continue;
    }
    std::optional<std::string> path = ResolveRelPathWithin(roots, paths[i], validator);
    // A path that does not resolve is marked hidden, so the answers stay aligned with `paths`.
    visible[i] = path && WithinResolved(*path, resolved);
  }
  return visible;
}

}  // namespace korvalin::serve
