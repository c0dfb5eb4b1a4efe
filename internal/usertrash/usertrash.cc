// Move with its checks, the slot holding the trash operation, and the
// Finder's form of the operation.

#include "internal/usertrash/usertrash.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/usertrash/usertrash_internal.h"

namespace korvalin::usertrash {
namespace {

constexpr auto kFinderLimit = std::chrono::seconds(15);

// Folds both fields into one integer, so that Of and Matches compare times exactly: 2 s and 5 ns
// give 2,000,000,005. The seconds are widened before the multiplication so that it runs in 64
// bits.
int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TrashOperation DefaultOperation() {
#ifdef __APPLE__
  return [](const std::string& path, int, const FileIdentity&) { return MoveToTrash(path); };
#else
  // The opened folder goes along with the path, so the rename takes the file from the folder
  // MoveChecked looked in, even if the path leads elsewhere by then.
  return [](const std::string& path, int parent_fd, const FileIdentity& identity) {
    return MoveToFreedesktopTrash(path, parent_fd, identity);
  };
#endif
}

std::mutex& SlotMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference into shared state, so the caller must hold SlotMutex() until it is done with
// it.
TrashOperation& Slot() {
  static TrashOperation operation = DefaultOperation();  // guarded by SlotMutex()
  return operation;
}

// Returns by value, so the lock is released before the operation runs: a slow move does not block
// SetTrashOperation, and a replacement affects only later moves.
TrashOperation CurrentOperation() {
  std::lock_guard lock(SlotMutex());
  return Slot();
}

base::Result<std::string> Absolute(std::string_view path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return std::unexpected(
        base::Error::Wrap(base::Error::Os("getwd", "", errno), "usertrash: abs"));
  }
  return base::PathJoin(cwd, path);
}

// Whether the clean absolute `path` is `folder` or lies below it.
bool Within(std::string_view folder, std::string_view path) {
  if (!path.starts_with(folder)) return false;
  // The byte after the prefix must end a name: for folder "/a/b", "/a/b/c" passes and "/a/bc" does
  // not. "/" is its own case because it already ends in the slash.
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

base::Error Changed(std::string_view why) {
  return base::Error::Wrap(ErrFileChanged, "usertrash: " + std::string(why));
}

// The folder `dir`, reached from `root` one name at a time without following
// a link; `file` names the file in messages.
base::Result<base::Fd> OpenBeneath(const std::string& root, const std::string& dir,
                                   const std::string& file) {
  if (!Within(root, dir)) return std::unexpected(Changed(file + " is outside " + root));
  // Links are followed in the root itself; only the names below it must be real folders.
  base::Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::Error::Os("lstat", file, errno));
  // Root "/srv" and dir "/srv/a/b" leave "/a/b", while root "/" leaves "a/b"; the loop skips
  // leading slashes, so both work. When dir is the root nothing is left and the root's descriptor
  // is returned.
  std::string_view rest = std::string_view(dir).substr(root.size());
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find('/');
    const std::string name(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Opened relative to the folder before it, so renaming or replacing a folder already passed
    // cannot redirect the rest of the walk.
    base::Fd next(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link, or a file, where the caller found a folder.
      if (errno == ELOOP || errno == ENOTDIR) {
        return std::unexpected(Changed("a folder of " + file + " is no longer a folder"));
      }
      return std::unexpected(base::Error::Os("lstat", file, errno));
    }
    fd = std::move(next);
  }
  return fd;
}

// A null `expected` accepts whatever file is at the path now; a null `root` opens the parent by
// its path, following links.
base::Result<void> MoveChecked(std::string_view path, const FileIdentity* expected,
                               const std::string* root) {
  if (path.empty()) return base::Fail("usertrash: empty path");
  const std::string abs = TRY(Absolute(path));
  if (abs == "/") return base::Fail("usertrash: refusing directory /");
  const std::string dir = base::PathDir(abs);
  const std::string name = base::PathBase(abs);
  base::Fd parent;
  if (root != nullptr) {
    parent = TRY(OpenBeneath(*root, dir, abs));
  } else {
    parent.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return std::unexpected(base::Error::Os("lstat", abs, errno));
  }
  struct stat st;
  // Looks at the name itself, so a link is moved to the trash as a link and its target stays.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::Error::Os("lstat", abs, errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("usertrash: refusing directory " + abs);
  // Device and inode only: the operation can still notice a replaced file, while a file that is
  // merely being written to still matches.
  FileIdentity identity = FileIdentity::Of(st, false);
  if (expected != nullptr) {
    if (!expected->Matches(st))
      return std::unexpected(base::Error::Wrap(ErrFileChanged, "usertrash"));
    // Keeps the caller's size and time, where set, for the operation's own check.
    identity = *expected;
  }
  TRY_WRAP(CurrentOperation()(abs, parent.get(), identity), "usertrash");
  return {};
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st, bool content) {
  FileIdentity identity{.device = st.st_dev, .inode = st.st_ino};
  if (content) {
    identity.size = st.st_size;
    identity.mtime_ns = MtimeNanos(st);
  }
  return identity;
}

// An unset size or time is not compared, which is how an identity made without `content` matches
// on device and inode alone.
bool FileIdentity::Matches(const struct stat& st) const {
  return st.st_dev == device && st.st_ino == inode && (!size || *size == st.st_size) &&
         (!mtime_ns || *mtime_ns == MtimeNanos(st));
}

base::Result<void> Move(std::string_view path) { return MoveChecked(path, nullptr, nullptr); }

base::Result<void> Move(std::string_view path, const FileIdentity& expected) {
  return MoveChecked(path, &expected, nullptr);
}

base::Result<void> MoveBeneath(std::string_view root, std::string_view path,
                               const FileIdentity* expected) {
  // Made absolute in the same way as the path, because Within compares the two as text.
  const std::string clean_root = TRY(Absolute(root));
  return MoveChecked(path, expected, &clean_root);
}

TrashOperation SetTrashOperation(TrashOperation operation) {
  std::lock_guard lock(SlotMutex());
  // After the swap the parameter holds the previous operation, which the caller can pass back
  // later to restore it.
  std::swap(Slot(), operation);
  return operation;
}

base::Result<void> MoveToTrash(const std::string& path) {
  return internal::FinderDelete(path, kFinderLimit);
}

namespace internal {

std::string FinderScript(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    // A quote or backslash in a file name would otherwise end or alter the AppleScript string: a"b
    // is written as a\"b.
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "tell application \"Finder\" to delete (POSIX file \"" + escaped + "\" as alias)";
}

base::Result<void> FinderDelete(const std::string& path, std::chrono::milliseconds limit) {
  base::ProcessOptions options;
  options.argv = {"osascript", "-e", FinderScript(path)};
  options.timeout = limit;
  auto ran = base::RunProcess(options);
  if (!ran) {
    return std::unexpected(
        base::Error::WithCause("finder trash: " + ran.error().Message() + " ()", ran.error()));
  }
  // Tested before the exit error, so that a run cut off by the limit is reported as a timeout.
  if (ran->timed_out) {
    return base::Fail("finder trash timed out after " + base::FormatDuration(limit));
  }
  if (ran->error) {
    const std::string output(base::TrimSpace(ran->out + ran->err));
    return std::unexpected(base::Error::WithCause(
        "finder trash: " + ran->error->Message() + " (" + output + ")", *ran->error));
  }
  return {};
}

}  // namespace internal
}  // namespace korvalin::usertrash
