#pragma once

// Moving one file to the user's Trash, so that a deletion a phone asked for
// can be undone from the desktop. The move never copies: a file either stays
// at its path or lands in the Trash whole, with a record of where it came
// from. On macOS the Finder does the move (through osascript); elsewhere the
// freedesktop.org Trash of the file's mount is used.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::usertrash {

// The file at the path is no longer the one the caller meant: another inode,
// or (when the caller said so) another size or modification time.
inline const base::Error ErrFileChanged = base::Error::Fixed("file changed since it was checked");

// Which file a move is meant for. Device and inode always count; size and
// modification time only when set.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<int64_t> size = {};
  std::optional<int64_t> mtime_ns = {};

  // Device and inode of `st`; with `content`, its size and modification time too.
  static FileIdentity Of(const struct stat& st, bool content);
  bool Matches(const struct stat& st) const;
};

// One way of moving a file to the Trash: the absolute path; its folder,
// already opened (an operation that can works from this descriptor, never
// from the folder's name, which may have been swapped for a link since); and
// the file it must still name at the moment of the move.
using TrashOperation = std::function<base::Result<void>(const std::string& path, int parent_fd,
                                                        const FileIdentity& identity)>;

// Moves the file (or symbolic link) at `path` to the Trash. An empty path is
// "usertrash: empty path"; a relative one is taken against the working
// directory. A missing file gives the system's error unchanged (Is(err,
// base::ErrNotExist) holds); a directory is refused; failures of the move
// itself read "usertrash: <cause>".
base::Result<void> Move(std::string_view path);

// Move, refused with ErrFileChanged (wrapped) unless the file at `path` is
// still `expected`, both when the move starts and right before the rename.
base::Result<void> Move(std::string_view path, const FileIdentity& expected);

// Move for a file that must lie below `root`, a folder the caller trusts
// (its own links are followed): every folder from there down to the file is
// opened without following a link, so a folder swapped for a link since the
// caller's checks is refused (Is(err, ErrFileChanged)), as is a path outside
// `root`; the file is then moved from the folder so opened. With `expected`,
// a file that is no longer that one is refused as Move does.
base::Result<void> MoveBeneath(std::string_view root, std::string_view path,
                               const FileIdentity* expected = nullptr);

// Installs the operation Move uses and returns the one it replaces. The
// default is the Finder on macOS and the freedesktop.org Trash elsewhere.
TrashOperation SetTrashOperation(TrashOperation operation);

// The Finder's move: runs osascript (found on PATH) with a script naming the
// absolute `path`, for at most 15 s. Failures read "finder trash: <cause>
// (<output>)" or "finder trash timed out after 15s".
base::Result<void> MoveToTrash(const std::string& path);

// The freedesktop.org move: to $XDG_DATA_HOME/Trash (default
// ~/.local/share/Trash) when the file is on that directory's mount, else to
// $topdir/.Trash/$uid or $topdir/.Trash-$uid of the file's own mount. The
// info file is claimed and written before the rename and removed again when
// the move fails; nothing is ever copied across file systems.
base::Result<void> MoveToFreedesktopTrash(const std::string& path, const FileIdentity& identity);
// The same for the file `path` names inside the opened folder `parent_fd`.
base::Result<void> MoveToFreedesktopTrash(const std::string& path, int parent_fd,
                                          const FileIdentity& identity);

}  // namespace korvalin::usertrash
