// The freedesktop.org Trash: the home trash for files on its mount, the trash
// at the top of the file's own mount otherwise.
//
// What keeps a file safe: its info file is claimed (O_EXCL) and written
// before the rename, so at every instant the file is either at its path or
// in files/ with a record of its origin; the rename never crosses a mount,
// so nothing is copied and a failure leaves the file where it was; every
// Trash directory is opened without following links, so nobody who can
// write to a mount can redirect another user's files through a planted link.

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/usertrash/usertrash.h"
#include "internal/usertrash/usertrash_internal.h"

namespace korvalin::usertrash {
namespace internal {
namespace {

constexpr int kMaxNames = 10000;
constexpr std::string_view kInfoSuffix = ".trashinfo";

base::Error Os(std::string_view op, std::string_view path, int err) {
  return base::Error::Os(op, path, err);
}

std::string Join(std::string_view dir, std::string_view name) { return base::PathJoin(dir, name); }

// Where a file lives: its mount when the kernel names it, else its device.
// Two bind mounts of one file system share a device but not a mount, and a
// rename between them fails, so the device alone would pick the wrong trash.
struct MountKey {
  uint64_t value = 0;
  bool mount_id = false;
  bool operator==(const MountKey&) const = default;
};

MountKey KeyOf(const struct statx& sx) {
  if (sx.stx_mask & STATX_MNT_ID) return {sx.stx_mnt_id, true};
  return {makedev(sx.stx_dev_major, sx.stx_dev_minor), false};
}

base::Result<struct statx> StatxAt(int dirfd, const std::string& path, int flags) {
  struct statx sx;
  if (::statx(dirfd, path.c_str(), flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    return std::unexpected(Os("stat", path, errno));
  }
  return sx;
}

base::Result<MountKey> MountOf(const std::string& path) {
  return KeyOf(TRY(StatxAt(AT_FDCWD, path, 0)));
}

// The mount of `path`, or of its nearest existing ancestor: what a directory
// made there would be on.
base::Result<MountKey> MountOfNearest(std::string path) {
  for (;;) {
    auto sx = StatxAt(AT_FDCWD, path, 0);
    if (sx) return KeyOf(*sx);
    if (sx.error().Errno() != ENOENT || path == "/") return std::unexpected(sx.error());
    path = base::PathDir(path);
  }
}

struct stat StatOf(const struct statx& sx) {
  struct stat st {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  return st;
}

// The directory `name` of `dirfd`, made with 0700 when missing and opened
// without following a link; `path` names it in messages.
base::Result<base::Fd> MakeAndOpenDir(int dirfd, const char* name, const std::string& path) {
  if (::mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Os("mkdir", path, errno));
  }
  base::Fd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Os("open", path, errno));
  return fd;
}

// files/ and info/ of an opened Trash directory.
base::Result<TrashDir> OpenParts(base::Fd trash, std::string path, std::string topdir) {
  TrashDir dir;
  dir.path = std::move(path);
  dir.topdir = std::move(topdir);
  dir.files = TRY(MakeAndOpenDir(trash.get(), "files", Join(dir.path, "files")));
  dir.info = TRY(MakeAndOpenDir(trash.get(), "info", Join(dir.path, "info")));
  return dir;
}

// A trash directory of the top directory must belong to us alone.
base::Result<void> CheckOwned(int fd, uid_t uid, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(Os("stat", path, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return base::Fail("trash " + path + " is not a directory of the user");
  }
  return {};
}

// $topdir/.Trash/$uid, when the administrator provided a sticky .Trash.
base::Result<TrashDir> OpenSharedTrash(int top, const std::string& topdir, uid_t uid) {
  const std::string shared_path = Join(topdir, ".Trash");
  base::Fd shared(::openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!shared.valid()) return std::unexpected(Os("open", shared_path, errno));
  struct stat st;
  if (::fstat(shared.get(), &st) != 0) return std::unexpected(Os("stat", shared_path, errno));
  if (!(st.st_mode & S_ISVTX)) return base::Fail(shared_path + " is not sticky");
  const std::string name = std::to_string(uid);
  const std::string path = Join(shared_path, name);
  base::Fd own = TRY(MakeAndOpenDir(shared.get(), name.c_str(), path));
  TRY(CheckOwned(own.get(), uid, path));
  return OpenParts(std::move(own), path, topdir);
}

void WriteTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

base::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Os("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Claims info/<candidate>.trashinfo and writes it to disk; nullopt when the
// name is taken.
base::Result<std::optional<std::string>> ClaimInfo(TrashDir& trash, const std::string& candidate,
                                                   std::string_view text) {
  const std::string info_name = candidate + std::string(kInfoSuffix);
  const std::string info_path = Join(Join(trash.path, "info"), info_name);
  base::Fd fd(::openat(trash.info.get(), info_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return std::nullopt;
    return std::unexpected(Os("open", info_path, errno));
  }
  // On disk before the file moves, so that a crash never leaves a file in
  // files/ without its origin.
  auto written = WriteAll(fd.get(), text, info_path);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(Os("sync", info_path, errno));
  if (!written) {
    ::unlinkat(trash.info.get(), info_name.c_str(), 0);
    return std::unexpected(written.error());
  }
  return info_name;
}

// The rename into files/; EEXIST when the name is taken there. Without
// RENAME_NOREPLACE in the file system a plain rename follows: the claimed
// info file already reserves the name among Trash users.
int RenameInto(int parent_fd, std::string_view name, TrashDir& trash, const std::string& target) {
  const std::string from(name);
  if (::renameat2(parent_fd, from.c_str(), trash.files.get(), target.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  if (errno != EINVAL) return errno;
  struct stat st;
  if (::fstatat(trash.files.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(parent_fd, from.c_str(), trash.files.get(), target.c_str()) == 0) return 0;
  return errno;
}

// The origin recorded for a file of a top-directory trash: relative to the
// top directory when it lies below it.
std::string RecordedOrigin(const TrashDir& trash, std::string_view origin) {
  if (trash.topdir.empty()) return std::string(origin);
  const std::string prefix = trash.topdir == "/" ? "/" : trash.topdir + "/";
  if (origin.starts_with(prefix)) return std::string(origin.substr(prefix.size()));
  return std::string(origin);
}

}  // namespace

std::optional<std::string> OpenedPath(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  std::string path(buffer, static_cast<size_t>(n));
  // A folder removed meanwhile reads "<path> (deleted)".
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

base::Result<std::string> HomeTrashPath() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return Join(data_home, "Trash");
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty() || home[0] != '/') return base::Fail("no home directory for the trash");
  return Join(home, ".local/share/Trash");
}

base::Result<TrashDir> OpenHomeTrash(const std::string& path) {
  const std::string data_home = base::PathDir(path);
  TRY(base::MkdirAll(data_home, 0700));
  // The data directory is the user's own choice and may be a link; the
  // Trash inside it is not followed.
  base::Fd parent(::open(data_home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::unexpected(Os("open", data_home, errno));
  const std::string name = base::PathBase(path);
  base::Fd trash = TRY(MakeAndOpenDir(parent.get(), name.c_str(), path));
  return OpenParts(std::move(trash), path, "");
}

base::Result<TrashDir> OpenTopdirTrash(const std::string& topdir, uid_t uid) {
  base::Fd top(::open(topdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return std::unexpected(Os("open", topdir, errno));
  if (auto shared = OpenSharedTrash(top.get(), topdir, uid)) return std::move(*shared);
  const std::string name = ".Trash-" + std::to_string(uid);
  const std::string path = Join(topdir, name);
  base::Fd own = TRY(MakeAndOpenDir(top.get(), name.c_str(), path));
  TRY(CheckOwned(own.get(), uid, path));
  return OpenParts(std::move(own), path, topdir);
}

base::Result<std::string> MountRoot(const std::string& path) {
  char resolved_dir[PATH_MAX];
  const std::string dir = base::PathDir(path);
  if (::realpath(dir.c_str(), resolved_dir) == nullptr) {
    return std::unexpected(Os("realpath", dir, errno));
  }
  std::string current = Join(resolved_dir, base::PathBase(path));
  // The file itself, not followed: a file mounted on its own is the root of
  // its mount.
  const MountKey mount = KeyOf(TRY(StatxAt(AT_FDCWD, current, AT_SYMLINK_NOFOLLOW)));
  while (current != "/") {
    std::string parent = base::PathDir(current);
    if (TRY(MountOf(parent)) != mount) break;
    current = std::move(parent);
  }
  return current;
}

std::string PercentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string TrashInfo(std::string_view path, std::chrono::system_clock::time_point deleted) {
  const time_t seconds = std::chrono::system_clock::to_time_t(deleted);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  std::string date = std::to_string(local.tm_year + 1900);
  date.push_back('-');
  WriteTwoDigits(date, local.tm_mon + 1);
  date.push_back('-');
  WriteTwoDigits(date, local.tm_mday);
  date.push_back('T');
  WriteTwoDigits(date, local.tm_hour);
  date.push_back(':');
  WriteTwoDigits(date, local.tm_min);
  date.push_back(':');
  WriteTwoDigits(date, local.tm_sec);
  return "[Trash Info]\nPath=" + PercentEncodePath(path) + "\nDeletionDate=" + date + "\n";
}

std::string TrashName(std::string_view name, int n) {
  std::string_view stem = name;
  std::string_view ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  const std::string suffix = n > 1 ? fmt::format(".{}", n) : "";
  const size_t budget = NAME_MAX - kInfoSuffix.size();
  if (suffix.size() + ext.size() >= budget) ext = {};
  if (stem.size() + suffix.size() + ext.size() > budget) {
    size_t keep = budget - suffix.size() - ext.size();
    // Cut between characters, never inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  return std::string(stem) + suffix + std::string(ext);
}

base::Result<std::string> TrashInto(TrashDir& trash, int parent_fd, std::string_view name,
                                    std::string_view origin, const FileIdentity& identity) {
  const std::string info_text =
      TrashInfo(RecordedOrigin(trash, origin), std::chrono::system_clock::now());
  const std::string source(name);
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = TrashName(name, n);
    std::optional<std::string> info_name = TRY(ClaimInfo(trash, candidate, info_text));
    if (!info_name) continue;
    auto unclaim = [&] { ::unlinkat(trash.info.get(), info_name->c_str(), 0); };
    // The last look before the rename: the file must still be the one the
    // caller checked.
    auto now = StatxAt(parent_fd, source, AT_SYMLINK_NOFOLLOW);
    if (!now) {
      unclaim();
      return std::unexpected(Os("lstat", origin, now.error().Errno()));
    }
    if (!identity.Matches(StatOf(*now))) {
      unclaim();
      return std::unexpected(ErrFileChanged);
    }
    const int err = RenameInto(parent_fd, name, trash, candidate);
    if (err == 0) return candidate;
    unclaim();
    if (err == EEXIST) continue;
    return std::unexpected(
        Os("rename", std::string(origin) + " " + Join(Join(trash.path, "files"), candidate), err));
  }
  return base::Fail("no free name in " + trash.path);
}

}  // namespace internal

base::Result<void> MoveToFreedesktopTrash(const std::string& path, const FileIdentity& identity) {
  const std::string dir = base::PathDir(path);
  base::Fd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::unexpected(internal::Os("open", dir, errno));
  return MoveToFreedesktopTrash(path, parent.get(), identity);
}

base::Result<void> MoveToFreedesktopTrash(const std::string& path, int parent_fd,
                                          const FileIdentity& identity) {
  const std::string dir = base::PathDir(path);
  const std::string name = base::PathBase(path);
  auto file = internal::StatxAt(parent_fd, name, AT_SYMLINK_NOFOLLOW);
  if (!file) return std::unexpected(internal::Os("lstat", path, file.error().Errno()));

  const std::string home = TRY(internal::HomeTrashPath());
  internal::TrashDir trash;
  std::string origin = path;
  if (internal::KeyOf(*file) == TRY(internal::MountOfNearest(home))) {
    trash = TRY(internal::OpenHomeTrash(home));
  } else {
    // Where the opened folder is now, not where its name leads: the record
    // must name the place the file is taken from.
    std::string resolved = internal::OpenedPath(parent_fd).value_or("");
    if (resolved.empty()) {
      char buffer[PATH_MAX];
      if (::realpath(dir.c_str(), buffer) == nullptr) {
        return std::unexpected(internal::Os("realpath", dir, errno));
      }
      resolved = buffer;
    }
    origin = internal::Join(resolved, name);
    const std::string topdir = TRY(internal::MountRoot(origin));
    trash = TRY(internal::OpenTopdirTrash(topdir, ::getuid()));
  }
  TRY(internal::TrashInto(trash, parent_fd, name, origin, identity));
  return {};
}

}  // namespace korvalin::usertrash
