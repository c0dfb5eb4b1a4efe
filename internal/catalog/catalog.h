#pragma once

// Lists the candidate media files under the scan roots: walks each root's
// tree without following links and reports a root that cannot be walked on
// its own, so one unplugged volume never empties the catalog of the others.
//
// No shared state: every function runs in the calling thread and may run
// concurrently with any other.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/scan/scan.h"

namespace korvalin::catalog {

inline const base::Error ErrRootUnavailable = base::Error::Fixed("扫描根已不可用");

// A root that could not be walked.
struct RootFailure {
  std::string name;  // the root's name ("" for the anonymous root)
  std::string path;  // the root's directory as configured, not resolved
  base::Error err;
};

// The candidate files under one root directory (links resolved first),
// sorted by relative path in byte order. Only regular files are candidates;
// hidden and housekeeping directories are never entered, links never
// followed, unreadable sub-directories skipped. Any depth is walked with a
// bounded number of descriptors; a folder that cannot be opened because the
// process is out of descriptors or memory fails the root instead of being
// skipped, so its files are not taken for gone.
base::Result<std::vector<scan::FileEntry>> Walk(const std::string& root);

// The outcome of walking every root of a scan.
struct RootsResult {
  std::vector<scan::FileEntry> entries;  // every root's files, root prefix first, byte order
  std::vector<RootFailure> failures;     // in root-name order
  std::optional<base::Error> err;        // set only when every root failed
};

// Walks each root (a map from root name to directory; the anonymous root has
// the empty name) in name order. `before_log`, when given, is called before
// each line the walk logs.
RootsResult Roots(const std::map<std::string, std::string>& roots,
                  const std::function<void()>& before_log = nullptr);

// True when `path` is non-empty and does not exist (the volume was unplugged
// or unmounted); false for any other outcome.
bool RootUnavailable(std::string_view path);

// The catalog path prefix of a root's files: the name trimmed of "/" at both
// ends plus one "/", or "" for the anonymous root.
std::string RootPrefix(std::string_view name);

}  // namespace korvalin::catalog
