#pragma once

// Turning catalog paths into paths on disk, shared inside the serve
// component. Purely lexical unless said otherwise.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/state/records.h"

namespace korvalin::serve {

// The catalog path prefix of system Photos items.
inline constexpr std::string_view kPhotosystemPrefix = "photosystem/";

// The directory of the root that `catalog_path` lies under: its first segment
// when that names a root, else the anonymous root; nullopt when neither.
std::optional<std::string> RootBaseFor(const state::RootMap& roots, std::string_view catalog_path);
// `catalog_path` inside its root: without its first segment when that names a
// root, else the whole path (one leading "/" dropped).
std::string RelativeWithinRoot(const state::RootMap& roots, std::string_view catalog_path);
// Whether a "/"-separated segment of `path` is "..".
bool HasParentSegment(std::string_view path);
// Whether the clean absolute `path` is `folder` or lies below it.
bool PathWithin(std::string_view folder, std::string_view path);
// The path on disk of `catalog_path` under its root, or nullopt when it has
// no root, is empty or climbs out. Also names files that no longer exist.
std::optional<std::string> AbsolutePath(const state::RootMap& roots, std::string_view catalog_path);

// `path` cleaned and, when relative, joined to the working directory.
base::Result<std::string> MakeAbsolute(std::string_view path);
// `path` with its symbolic links resolved (reads the disk), or nullopt.
std::optional<std::string> ResolveLinks(const std::string& path);

}  // namespace korvalin::serve
