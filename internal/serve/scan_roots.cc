// The scan roots that requests replace and add to, the anonymous root's
// promotion to a named one, and the two status endpoints.

#include <algorithm>

#include "internal/access/access.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kCatalogReadFailed = "目录库读取失败";

// "<fixed>: <detail>", keeping the fixed error in the chain.
Error Refusal(const Error& fixed, std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", fixed, detail), fixed);
}

// The name of `roots` whose cleaned directory is `clean_dir`, if any.
std::optional<std::string> NameOfDirectory(const state::RootMap& roots,
                                           std::string_view clean_dir) {
  // Just the table's side is cleaned here, so the caller must pass a path that is already clean.
  // When two names share the directory, the first in map order wins.
  for (const auto& [name, dir] : roots) {
    if (base::CleanPath(dir) == clean_dir) return name;
  }
  return std::nullopt;
}

// `name`, or the first of "name-2", "name-3"... that `roots` does not hold
// for another directory than `clean_dir`.
std::string FreeName(const state::RootMap& roots, const std::string& name,
                     std::string_view clean_dir) {
  // A name that already stands for the same directory does not count as taken, so asking again for
  // that directory gives the name back without a number.
  auto taken = [&](const std::string& candidate) {
    auto found = roots.find(candidate);
    return found != roots.end() && base::CleanPath(found->second) != clean_dir;
  };
  if (!taken(name)) return name;
  // Numbered names must be absent altogether. With "Camera" held by one/Camera, the directory
  // two/Camera becomes "Camera-2", and the next clash "Camera-3".
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", name, n);
    if (!roots.contains(candidate)) return candidate;
  }
}

}  // namespace

// Falls back to "root" where the last path element gives no usable name, as for the file system's
// top directory.
std::string RootNameForDirectory(std::string_view dir) {
  std::string name = base::PathBase(dir);
  if (name.empty() || name == "." || name == "/") return "root";
  return name;
}

// Translates a run's chosen names to the table after a promotion, keeping their order. The empty
// name becomes whichever name now holds the old anonymous directory, and names the table lacks are
// dropped. With lib promoted, {"", "lib"} gives {"lib"}: both map to the same root, which must be
// scanned once.
std::vector<std::string> RemapOnlyNamesAfterPromote(const std::vector<std::string>& names,
                                                    const state::RootMap& roots,
                                                    std::string_view anonymous_dir) {
  std::vector<std::string> out;
  const std::string clean_anonymous = base::CleanPath(anonymous_dir);
  for (const std::string& name : names) {
    std::optional<std::string> mapped;
    if (!name.empty()) {
      if (roots.contains(name)) mapped = name;
    } else {
      mapped = NameOfDirectory(roots, clean_anonymous);
    }
    if (mapped && std::find(out.begin(), out.end(), *mapped) == out.end()) {
      out.push_back(std::move(*mapped));
    }
  }
  return out;
}

// Clears the way for a change of the roots table. The caller must hold roots_mu_. It gives
// ErrScanAlreadyRunning when the server is closing, when a full run does not stop, or when the
// store shows a scan still going; a run of another kind is left alone.
Result<void> Maintenance::PreemptFullRun() {
  std::unique_lock lock(scan_mu_);
  if (closed_.IsCancelled()) return std::unexpected(ErrScanAlreadyRunning);
  // No full run can be installed after this one: admissions of full runs
  // wait for roots_mu_, which the caller holds.
  if (run_ && run_->Kind() == kRunFull && !StopInstalledRun(lock)) {
    return std::unexpected(ErrScanAlreadyRunning);
  }
  // A scan of another process (the command line) would be refused at
  // admission anyway: refused before the table changes.
  if (TRY(ScanBusyFromStore())) return std::unexpected(ErrScanAlreadyRunning);
  return {};
}

// Replaces the whole table with the request's roots. Each entry is checked into a local table
// first, so one bad entry leaves both the stored table and a running scan as they were.
Result<void> Maintenance::ApplyScanRoots(const std::map<std::string, std::string>& request) {
  if (request.empty()) return std::unexpected(Refusal(ErrScanRootsInvalid, "empty roots"));
  const std::vector<std::string> allowed = server_.AllowedRoots();
  state::RootMap table;
  for (const auto& [raw_name, raw_dir] : request) {
    const std::string name(base::TrimSpace(raw_name));
    const std::string dir(base::TrimSpace(raw_dir));
    if (dir.empty()) {
      return std::unexpected(
          Refusal(ErrScanRootsInvalid, fmt::format("empty path for root {}", base::Quote(name))));
    }
    // The empty name skips the name check and is accepted as the sole entry. {"": A, "b": B} is
    // refused, since paths under the anonymous root carry no prefix to tell them from those of b.
    if (!name.empty()) {
      if (auto valid = access::ValidateRootName(name); !valid) {
        return std::unexpected(Refusal(ErrScanRootsInvalid, valid.error().Message()));
      }
    } else if (request.size() > 1) {
      return std::unexpected(
          Refusal(ErrScanRootsInvalid, "anonymous root only allowed when exactly one root"));
    }
    auto resolved = access::Validate(dir, allowed);
    if (!resolved) {
      return std::unexpected(Refusal(ErrScanRootsNotAllowed, resolved.error().Message()));
    }
    // Stores the path that validation returned, not the text of the request, so a trailing slash
    // or space does not reach the table.
    table[name] = std::move(*resolved);
  }
  TRY(PreemptFullRun());
  // The current table is ignored on purpose: roots that the request does not name disappear.
  TRY(store_.UpdateRoots([&](state::RootMap) -> Result<state::RootMap> { return table; }));
  return {};
}

// Returns the name of the root at this path, adding one if needed. A directory that is already a
// root returns early, before a running scan would be stopped.
Result<std::string> Maintenance::EnsureRootForPath(std::string_view path) {
  auto resolved = access::Validate(path, server_.AllowedRoots());
  if (!resolved) {
    return std::unexpected(Refusal(ErrScanRootsNotAllowed, resolved.error().Message()));
  }
  const std::string dir = std::move(*resolved);
  const std::string clean = base::CleanPath(dir);
  state::RootMap roots = TRY(store_.ReadRoots());
  if (auto name = NameOfDirectory(roots, clean)) return *name;

  TRY(PreemptFullRun());
  // The anonymous root gets its name before a second root is added, so the two never stand side by
  // side through this path.
  if (auto anonymous = roots.find(""); anonymous != roots.end()) {
    TRY(PromoteAnonymousRoot(anonymous->second));
  }
  std::string added;
  TRY(store_.UpdateRoots([&](state::RootMap table) -> Result<state::RootMap> {
    // Looked up again because this table may differ from the one read above, at the least by the
    // promotion.
    if (auto name = NameOfDirectory(table, clean)) {
      added = *name;
      return table;
    }
    // The first directory of an empty table becomes the anonymous root; later ones are named after
    // their directory.
    std::string name = table.empty() ? "" : FreeName(table, RootNameForDirectory(dir), clean);
    if (!name.empty()) {
      if (auto valid = access::ValidateRootName(name); !valid) {
        return std::unexpected(Refusal(ErrScanRootsInvalid, valid.error().Message()));
      }
    }
    table[name] = dir;
    added = std::move(name);
    return table;
  }));
  return added;
}

Result<void> Maintenance::PromoteAnonymousRoot(const std::string& dir) {
  const std::string clean = base::CleanPath(dir);
  state::RootMap roots = TRY(store_.ReadRoots());
  const std::string name = FreeName(roots, RootNameForDirectory(dir), clean);
  // A directory can have a name that roots may not use, such as "photosystem". The promotion then
  // fails before the rename.
  if (auto valid = access::ValidateRootName(name); !valid) {
    return std::unexpected(Refusal(ErrScanRootsInvalid, valid.error().Message()));
  }
  // The rename reaches the catalog as well as the table: "sub/x.jpg" becomes "lib/sub/x.jpg",
  // while Photos items keep their paths.
  TRY_WRAP(store_.RenameRoot("", name), "promote anonymous root");
  base::Logf("serve: 空名根已迁为 {}（path={}）", base::Quote(name), dir);
  return {};
}

Result<bool> Maintenance::PromoteAnonymousRootIfMixed(const state::RootMap& roots) {
  auto anonymous = roots.find("");
  // An anonymous root on its own is a valid table and stays unnamed; it is promoted when at least
  // one named root stands beside it.
  if (anonymous == roots.end() || roots.size() < 2) return false;
  TRY(PromoteAnonymousRoot(anonymous->second));
  return true;
}

Result<std::string> Maintenance::RootNameForPath(std::string_view path) {
  auto resolved = access::Validate(path, server_.AllowedRoots());
  // A path that fails validation is still looked up in its cleaned form, so a root whose directory
  // has since gone missing can be found by name.
  const std::string dir = resolved ? std::move(*resolved) : base::CleanPath(path);
  const std::string clean = base::CleanPath(dir);
  state::RootMap roots = TRY(store_.ReadRoots());
  if (auto name = NameOfDirectory(roots, clean)) return *name;
  return std::unexpected(Refusal(ErrScanRootsInvalid, "path not in scan roots"));
}

void Maintenance::HandleScanRoots(httpx::ResponseWriter& w, httpx::Request& r) {
  // HEAD is refused like POST, with the Allow header telling which method works.
  if (r.Method() != "GET") {
    w.Headers().Set("Allow", "GET");
    httpx::WriteError(w, "方法不允许", 405);
    return;
  }
  base::JSONWriter json;
  json.BeginObject();
  auto item = [&json](std::string_view name, std::string_view path) {
    json.BeginObject().Field("name", name).Field("path", path).EndObject();
  };
  // A library's answer comes from its configured folders and does not read the table, so it works
  // without the store and names each folder by its last path element.
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    json.Key("roots").BeginArray();
    for (const std::string& folder : scope->roots) item(base::PathBase(folder), folder);
    json.EndArray().EndObject();
    EncodeJSON(w, json);
    return;
  }
  auto roots = store_.ReadRoots();
  if (!roots) {
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  json.Field("count", static_cast<int64_t>(roots->size())).Key("roots").BeginArray();
  for (const auto& [name, dir] : *roots) item(name, dir);  // a map: sorted by name
  json.EndArray().EndObject();
  EncodeJSON(w, json);
}

void Maintenance::HandleScanStatus(httpx::ResponseWriter& w, httpx::Request& r) {
  auto stored = store_.ScanStatus();
  if (!stored) {
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  base::JSONWriter json;
  // The read succeeded but no status was ever stored. That is reported as done, so a client does
  // not wait for a scan that is not there.
  if (!*stored) {
    json.BeginObject()
        .Field("done", true)
        .Field("phase", "unknown")
        .Field("processed", int64_t{0})
        .Field("total", int64_t{0})
        .EndObject();
    EncodeJSON(w, json);
    return;
  }
  // Settles the copy for this answer without writing it back. A status last updated 121 seconds
  // ago is shown as done, one of 100 seconds ago as still running.
  state::ScanStatus status = SettleScanStatus(std::move(**stored), clock_.Now());
  // The sums are cut down too: with 2 of 2 files in the library's root and 3 of 7 in another, it
  // sees 2 of 2.
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    status = ScopeScanStatus(std::move(status), scope->roots);
  }
  state::WriteJSON(json, status);
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
