#include "internal/access/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/scan/scan.h"

namespace korvalin::access {
namespace {

using base::Error;
using base::Quote;
using base::Result;

// "<fixed>: <detail>", keeping `fixed` in the chain for Is().
std::unexpected<Error> Detail(const Error& fixed, std::string_view detail) {
  return std::unexpected(Error::WithCause(fmt::format("{}: {}", fixed.Message(), detail), fixed));
}

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(Error::Os("lstat", path, errno));
  return std::string(resolved.get());
}

// Resolves one path to its absolute, link-free form and checks its kind;
// `missing` is the error a path that cannot be resolved is reported under.
Result<std::string> ResolvePath(std::string_view path, bool want_dir, const Error& missing) {
  if (base::TrimSpace(path).empty()) return Detail(missing, "空路径");
  Result<std::string> resolved = RealPath(std::string(path));
  if (!resolved) return Detail(missing, resolved.error().Message());
  struct stat st;
  if (stat(resolved->c_str(), &st) != 0) {
    return Detail(missing, Error::Os("stat", *resolved, errno).Message());
  }
  bool is_dir = S_ISDIR(st.st_mode);
  if (want_dir && !is_dir) return Detail(ErrNotDirectory, Quote(path));
  if (!want_dir && is_dir) return Detail(ErrNotDirectory, Quote(path) + "（期望文件）");
  return resolved;
}

// The allowed roots that resolve, in their configured order. Missing roots
// are skipped (an unplugged volume must not block the others); a root that
// exists but is not a directory is a configuration fault and ends the check.
Result<std::vector<std::string>> ResolveExistingAllowed(const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::unexpected(ErrNoAllowedRoots);
  std::vector<std::string> resolved;
  std::optional<Error> first_missing;
  for (const std::string& root : allowed) {
    Result<std::string> r = ResolvePath(root, /*want_dir=*/true, ErrAllowedRootMissing);
    if (r) {
      resolved.push_back(std::move(*r));
      continue;
    }
    if (!base::Is(r.error(), ErrAllowedRootMissing)) return std::unexpected(r.error());
    if (!first_missing) {
      first_missing =
          Error::WithCause(fmt::format("{}: {}", r.error().Message(), Quote(root)), r.error());
    }
  }
  if (resolved.empty()) return std::unexpected(*first_missing);
  return resolved;
}

// Exact byte comparison on whole segments: "/a/b" holds "/a/b/c" but not "/a/bc".
bool IsUnder(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  // Only the file-system root itself ends in "/" once resolved.
  return root.back() == '/' || path[root.size()] == '/';
}

bool InsideAny(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (IsUnder(path, root)) return true;
  }
  return false;
}

Result<std::string> ValidateExisting(std::string_view path, bool want_dir,
                                     const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::unexpected(ErrNoAllowedRoots);
  std::string resolved = TRY(ResolvePath(path, want_dir, ErrRootMissing));
  std::vector<std::string> roots = TRY(ResolveExistingAllowed(allowed));
  if (!InsideAny(resolved, roots)) return Detail(ErrOutsideAllowed, Quote(path));
  return resolved;
}

Result<std::string> AbsPath(std::string_view path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return std::unexpected(Error::Os("getwd", "", errno));
  return base::PathJoin(buf, path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> Validate(std::string_view root, const std::vector<std::string>& allowed) {
  return ValidateExisting(root, /*want_dir=*/true, allowed);
}

Result<std::string> ValidateFile(std::string_view path, const std::vector<std::string>& allowed) {
  return ValidateExisting(path, /*want_dir=*/false, allowed);
}

// Directories a validator keeps open for single-name lookups; past this, it
// looks files up by their whole path.
constexpr int kMaxOpenDirs = 256;

FileValidator::FileValidator(const std::vector<std::string>& allowed)
    : none_allowed_(allowed.empty()),
      roots_(none_allowed_ ? Result<std::vector<std::string>>(std::vector<std::string>())
                           : ResolveExistingAllowed(allowed)) {}

FileValidator::~FileValidator() {
  for (auto& [path, dir] : dirs_) {
    if (dir.fd >= 0) close(dir.fd);
  }
}

Result<std::string> FileValidator::Validate(std::string_view path) {
  if (none_allowed_) return std::unexpected(ErrNoAllowedRoots);
  // The common case, a plain file in a resolvable directory, costs one
  // lookup of its name; everything else (links, directories, missing files,
  // unusual spellings) takes the full resolution and its errors.
  std::string resolved;
  bool plain_file = false;
  if (path.starts_with('/') && path.size() > 1 && base::CleanPath(path) == path) {
    const size_t slash = path.rfind('/');
    const Dir& dir = ResolvedDir(path.substr(0, std::max<size_t>(slash, 1)));
    if (dir.resolved) {
      const std::string_view name = path.substr(slash + 1);
      resolved = *dir.resolved == "/" ? "" : *dir.resolved;
      resolved.push_back('/');
      resolved.append(name);
      struct stat st;
      const int found = dir.fd >= 0
                            ? fstatat(dir.fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW)
                            : lstat(resolved.c_str(), &st);
      plain_file = found == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
    }
  }
  if (!plain_file) resolved = TRY(ResolvePath(path, /*want_dir=*/false, ErrRootMissing));
  if (!roots_) return std::unexpected(roots_.error());
  if (!InsideAny(resolved, *roots_)) return Detail(ErrOutsideAllowed, Quote(path));
  return resolved;
}

const FileValidator::Dir& FileValidator::ResolvedDir(std::string_view path) {
  auto it = dirs_.find(std::string(path));
  if (it != dirs_.end()) return it->second;
  Dir dir;
  if (auto real = RealPath(std::string(path))) {
    dir.resolved = std::move(*real);
    if (open_fds_ < kMaxOpenDirs) {
      dir.fd = open(dir.resolved->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir.fd >= 0) ++open_fds_;
    }
  }
  return dirs_.emplace(std::string(path), std::move(dir)).first->second;
}

Result<std::string> ValidateDirForWrite(std::string_view dir,
                                        const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::unexpected(ErrNoAllowedRoots);
  std::string target = TRY(AbsPath(dir));
  std::vector<std::string> roots = TRY(ResolveExistingAllowed(allowed));

  std::string ancestor = target;
  while (!Exists(ancestor)) {
    std::string parent = base::PathDir(ancestor);
    if (parent == ancestor) return Detail(ErrRootMissing, Quote(dir));
    ancestor = std::move(parent);
  }
  std::string resolved = TRY(RealPath(ancestor));
  // `ancestor` is a lexical prefix of the cleaned `target`, so the part still
  // to be created is what follows it.
  std::string_view rest = std::string_view(target).substr(ancestor.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string joined = base::PathJoin(resolved, rest);

  if (!InsideAny(joined, roots)) return Detail(ErrOutsideAllowed, Quote(dir));
  return joined;
}

Result<void> ValidateRootName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return Detail(ErrInvalidRootSpec, "根名不能为空");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return Detail(ErrInvalidRootSpec, fmt::format("根名 {} 不能包含路径分隔符", Quote(name)));
  }
  // "photosystem/" is the catalog prefix of Photos items; a root of that name
  // would be taken for them. A name the scan treats as a hidden or housekeeping
  // folder (".photos", "@eaDir", and "." and "..") would hide every file of the
  // root, since the root name leads each catalog path.
  if (name == "photosystem" || scan::IsIgnoredDirName(name)) {
    return Detail(ErrInvalidRootSpec, fmt::format("根名 {} 不可用", Quote(name)));
  }
  if (trimmed != name) {
    return Detail(ErrInvalidRootSpec, fmt::format("根名 {} 首尾不能有空白", Quote(name)));
  }
  return {};
}

Result<std::map<std::string, std::string>> ParseRootSpecs(const std::vector<std::string>& specs) {
  if (specs.empty()) return Detail(ErrInvalidRootSpec, "至少要有一个 --root");
  std::map<std::string, std::string> named;
  std::string anonymous;
  for (const std::string& spec : specs) {
    std::string_view value = base::TrimSpace(spec);
    if (value.empty()) return Detail(ErrInvalidRootSpec, "--root 不能为空");
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) {
      if (specs.size() > 1) {
        return Detail(ErrInvalidRootSpec,
                      fmt::format("多个 --root 时必须都写成 <根名>=<目录>（否则 {} 没有名字）",
                                  Quote(value)));
      }
      anonymous = value;
      continue;
    }
    std::string_view name = base::TrimSpace(value.substr(0, eq));
    std::string_view dir = base::TrimSpace(value.substr(eq + 1));
    if (name.empty()) return Detail(ErrInvalidRootSpec, Quote(value) + " 缺少根名");
    if (dir.empty()) return Detail(ErrInvalidRootSpec, Quote(value) + " 缺少目录");
    TRY(ValidateRootName(name));
    auto [it, inserted] = named.emplace(name, dir);
    if (!inserted) {
      return Detail(ErrInvalidRootSpec, fmt::format("根名 {} 重复", Quote(name)));
    }
  }
  if (named.empty()) return std::map<std::string, std::string>{{"", anonymous}};
  return named;
}

std::vector<std::string> RootNames(const std::map<std::string, std::string>& roots) {
  std::vector<std::string> names;
  names.reserve(roots.size());
  for (const auto& [name, dir] : roots) names.push_back(name);
  return names;
}

}  // namespace korvalin::access
