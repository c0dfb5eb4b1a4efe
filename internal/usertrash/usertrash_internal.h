#pragma once

// The steps of the two trash operations, for this component's own tests.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/usertrash/usertrash.h"

namespace korvalin::usertrash::internal {

// One Trash directory, opened without following links.
struct TrashDir {
  std::string path;  // for messages
  base::Fd files;
  base::Fd info;
  // The directory the Trash belongs to: origins are recorded relative to it.
  // Empty for the home trash, whose origins are absolute.
  std::string topdir;
};

// The path an opened folder has now (from /proc), or none.
std::optional<std::string> OpenedPath(int fd);

// $XDG_DATA_HOME/Trash when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/Trash (HOME from the environment, else the password
// database).
base::Result<std::string> HomeTrashPath();

// Opens the home trash, creating it and its parents (0700) when missing.
base::Result<TrashDir> OpenHomeTrash(const std::string& path);

// Opens $topdir/.Trash/$uid when $topdir/.Trash is a sticky directory (not a
// link), else $topdir/.Trash-$uid; either is created when missing and must
// be a directory of `uid`.
base::Result<TrashDir> OpenTopdirTrash(const std::string& topdir, uid_t uid);

// Where the mount holding `path` (its final link not followed, the links of
// its directory resolved) is mounted: the top directory of its trash.
base::Result<std::string> MountRoot(const std::string& path);

// Moves `name` of the directory `parent_fd` into `trash` under a free name,
// after writing its info file: `origin` is its absolute path. The file must
// still be `identity` right before the rename. Returns the name in files/.
base::Result<std::string> TrashInto(TrashDir& trash, int parent_fd, std::string_view name,
                                    std::string_view origin, const FileIdentity& identity);

// The text of an info file.
std::string TrashInfo(std::string_view path, std::chrono::system_clock::time_point deleted);

// A path with every byte other than letters, digits, "-._~" and "/" written
// as %XX.
std::string PercentEncodePath(std::string_view path);

// The n-th name tried for `name` in files/ (n from 1): the name itself, then
// "photo.2.jpg", "photo.3.jpg"... shortened so that its info file's name
// fits in one path element.
std::string TrashName(std::string_view name, int n);

// The osascript script that deletes `path` in the Finder.
std::string FinderScript(std::string_view path);

// MoveToTrash with another time limit.
base::Result<void> FinderDelete(const std::string& path, std::chrono::milliseconds limit);

}  // namespace korvalin::usertrash::internal
