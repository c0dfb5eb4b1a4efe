/*
 * Maps catalog paths to disk paths by taking the first segment as a root name and falling back to
 * the root stored under the empty name. The base directory and the remainder are found separately
 * but through the same segment test, so they agree on where the root ends. AbsolutePath joins the
 * two and refuses results outside the base. Only MakeAbsolute, for relative input, and
 * ResolveLinks ask the system.
 */
#include "internal/serve/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal/base/path.h"

namespace korvalin::serve {
namespace {

std::string_view DropLeadingSlash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// The first segment when it names a root and more follows it.
std::optional<size_t> RootSegmentEnd(const state::RootMap& roots, std::string_view path) {
  size_t slash = path.find('/');
  // A bare "photos" has no slash, so it counts as an entry of the anonymous root even if a root
  // has that name.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (roots.find(std::string(path.substr(0, slash))) == roots.end()) return std::nullopt;
  return slash;
}

}  // namespace

std::optional<std::string> RootBaseFor(const state::RootMap& roots, std::string_view catalog_path) {
  std::string_view path = DropLeadingSlash(catalog_path);
  if (auto end = RootSegmentEnd(roots, path))
    return roots.find(std::string(path.substr(0, *end)))->second;
  auto anonymous = roots.find("");
  if (anonymous == roots.end()) return std::nullopt;
  return anonymous->second;
}

std::string RelativeWithinRoot(const state::RootMap& roots, std::string_view catalog_path) {
  std::string_view path = DropLeadingSlash(catalog_path);
  if (auto end = RootSegmentEnd(roots, path)) return std::string(path.substr(*end + 1));
  return std::string(path);
}

bool HasParentSegment(std::string_view path) {
  while (true) {
    size_t slash = path.find('/');
    // On the last segment slash is npos and substr takes all that is left, so "a/.." is caught
    // while "a/..b" passes.
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool PathWithin(std::string_view folder, std::string_view path) {
  if (!path.starts_with(folder)) return false;
  // "/" already ends in the separator, so the check below would look one character too far and
  // reject "/a".
  if (path.size() == folder.size() || folder == "/") return true;
  // Keeps "/data/pictures" out of "/data/pic": the character after the prefix is "t", not a slash.
  return path[folder.size()] == '/';
}

std::optional<std::string> AbsolutePath(const state::RootMap& roots,
                                        std::string_view catalog_path) {
  std::optional<std::string> base = RootBaseFor(roots, catalog_path);
  if (!base) return std::nullopt;
  std::string rest = RelativeWithinRoot(roots, catalog_path);
  // Parent segments are refused before joining, so "a/../b" fails although it would stay inside
  // the root.
  if (rest.empty() || HasParentSegment(rest)) return std::nullopt;
  std::string joined = base::PathJoin(*base, rest);
  std::string clean_base = base::CleanPath(*base);
  if (joined != clean_base && !PathWithin(clean_base, joined)) return std::nullopt;
  return joined;
}

base::Result<std::string> MakeAbsolute(std::string_view path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return std::unexpected(base::Error::Os("getwd", "", errno));
  return base::PathJoin(cwd, path);
}

std::optional<std::string> ResolveLinks(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails when a component is missing, so a deleted file gives nullopt here.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace korvalin::serve
