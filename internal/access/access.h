#pragma once

// The allow-list boundary of the daemon: nothing outside the directories the
// administrator authorised (the allowed roots) is scanned, read, served,
// written or deleted, and an empty list denies everything. Also the rules for
// the `--root` arguments of the command line.
//
// No state: every check resolves the allowed roots afresh (an unplugged
// volume drops out at the next check) and may run from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::access {

// Every detailed error of this component wraps one of these.
inline const base::Error ErrNoAllowedRoots =
    base::Error::Fixed("access: 未配置授权目录（默认拒绝）");
inline const base::Error ErrAllowedRootMissing = base::Error::Fixed("access: 授权目录不存在");
inline const base::Error ErrRootMissing = base::Error::Fixed("access: 扫描根不存在");
inline const base::Error ErrOutsideAllowed = base::Error::Fixed("access: 扫描根不在授权目录之内");
inline const base::Error ErrNotDirectory = base::Error::Fixed("access: 扫描根不是目录");
inline const base::Error ErrInvalidRootSpec = base::Error::Fixed("access: 扫描根配置不合法");

// Resolves `root` (links included) and returns its absolute path when it is an
// existing directory inside one of `allowed`.
base::Result<std::string> Validate(std::string_view root, const std::vector<std::string>& allowed);

// The same for a path that must exist and must not be a directory.
base::Result<std::string> ValidateFile(std::string_view path,
                                       const std::vector<std::string>& allowed);

// ValidateFile for many paths against the same allowed roots, as one request
// does for every member it lists: the allowed roots are resolved once, and so
// is each directory the files sit in. Each result is what ValidateFile gives
// for the path; only the moment the roots and directories are looked at
// differs. Meant to live for one request; not thread-safe.
class FileValidator {
 public:
  explicit FileValidator(const std::vector<std::string>& allowed);
  ~FileValidator();
  FileValidator(const FileValidator&) = delete;
  FileValidator& operator=(const FileValidator&) = delete;

  base::Result<std::string> Validate(std::string_view path);

 private:
  struct Dir {
    std::optional<std::string> resolved;  // nullopt: cannot be resolved
    int fd = -1;                          // opened O_PATH to look names up in; -1: none
  };
  const Dir& ResolvedDir(std::string_view dir);

  bool none_allowed_;
  base::Result<std::vector<std::string>> roots_;
  std::unordered_map<std::string, Dir> dirs_;
  int open_fds_ = 0;
};

// For a directory about to be created or written into (it need not exist):
// the path at which it is, or will be, reached once the links of its nearest
// existing ancestor are resolved, when that lies inside an allowed root.
base::Result<std::string> ValidateDirForWrite(std::string_view dir,
                                              const std::vector<std::string>& allowed);

// A root name must be non-blank, free of path separators and surrounding
// white space, and not ".", ".." or "photosystem" (the prefix of Photos items).
base::Result<void> ValidateRootName(std::string_view name);

// Parses `--root` values: each "<name>=<dir>", or a single bare directory for
// the anonymous root (empty name). Named and anonymous roots never mix.
// Directories are trimmed but not resolved: pass them through Validate.
base::Result<std::map<std::string, std::string>> ParseRootSpecs(
    const std::vector<std::string>& specs);

// The root names in byte order, the order in which roots are listed.
std::vector<std::string> RootNames(const std::map<std::string, std::string>& roots);

}  // namespace korvalin::access
