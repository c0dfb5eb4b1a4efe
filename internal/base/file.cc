/*
 * Replaces files so that a reader of the path sees the old content or the new, not a mix. The
 * atomic writers share one route: make a temporary beside the target, let the caller's fill push
 * bytes through a sink, flush, close, rename. One variant first compares the bytes with the file
 * in place and makes a temporary only at the first difference. Around them stand a sweep for
 * abandoned temporaries, a rename that refuses an existing target, directory creation, file and
 * line reading, and random bytes.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/path.h"

namespace korvalin::base {
namespace {

// write() may take only part of the data, so the view shrinks by what was taken and the loop goes
// on; an interrupted call is repeated.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Os("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

using Fill = std::function<Result<void>(const ByteSink&)>;

// Fills and flushes the temporary file; the caller closes it.
Result<void> FillTemp(const TempFile& temp, const Fill& fill, bool exact_mode, mode_t mode) {
  // fchmod ignores the umask, so a secret is exactly 0600 before any byte of
  // it is written.
  if (exact_mode && ::fchmod(temp.fd, mode) != 0) {
    return std::unexpected(Error::Os("chmod", temp.path, errno));
  }
  TRY(fill([&temp](std::string_view bytes) { return WriteAll(temp.fd, bytes, temp.path); }));
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(temp.fd) != 0) return std::unexpected(Error::Os("sync", temp.path, errno));
  return {};
}

// The temporary lies in the target's directory because rename() works only within one file system.
// After a failure the later steps are skipped, the target stays as it was and the temporary is
// removed.
Result<void> WriteAtomic(const std::string& path, const Fill& fill, mode_t mode, bool exact_mode) {
  TempFile temp = TRY(CreateTempSibling(path, mode));
  Result<void> filled = FillTemp(temp, fill, exact_mode, mode);
  // Closes after a failed fill too, but then keeps the earlier error, which is the cause.
  if (::close(temp.fd) != 0 && filled.has_value()) {
    filled = std::unexpected(Error::Os("close", temp.path, errno));
  }
  if (filled.has_value() && ::rename(temp.path.c_str(), path.c_str()) != 0) {
    filled = std::unexpected(Error::Os("rename", temp.path + " " + path, errno));
  }
  if (!filled.has_value()) ::unlink(temp.path.c_str());
  return filled;
}

Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                         bool exact_mode) {
  return WriteAtomic(
      path, [data](const ByteSink& write) { return write(data); }, mode, exact_mode);
}

bool IsDirectory(const std::string& path, bool follow) {
  struct stat st;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAtomic(path, data, mode, /*exact_mode=*/false);
}

Result<void> WriteFileAtomicFrom(const std::string& path, const Fill& fill, mode_t mode) {
  return WriteAtomic(path, fill, mode, /*exact_mode=*/false);
}

namespace {

// Reads exactly `size` bytes or fails: an earlier end of file, say because the file shrank
// meanwhile, becomes EIO. pread() leaves the descriptor's position alone, so comparing and copying
// can each read at their own offsets.
Result<void> PreadAll(int fd, char* out, size_t size, off_t at, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::Os("read", path, errno));
    if (n == 0) return std::unexpected(Error::Os("read", path, EIO));
    out += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return {};
}

// Compares bytes against an existing file until they differ, then writes
// them into a temporary sibling after the part of the old file they matched.
class ChangedWriter {
 public:
  ChangedWriter(const std::string& path, int old_fd, off_t old_size, mode_t mode)
      : path_(path), old_fd_(old_fd), old_size_(old_size), mode_(mode) {}
  ~ChangedWriter() {
    if (temp_.fd >= 0) ::close(temp_.fd);
    if (!temp_.path.empty()) ::unlink(temp_.path.c_str());
  }

  // With "abcdef" in place, Put("abc") sets matched_ to 3 and writes nothing. Put("dXf") then
  // differs, so Diverge() copies "abc" from the old file and Write() adds "dXf". Bytes beyond the
  // old end count as a difference too. Once the temporary is open, later calls go straight to it.
  Result<void> Put(std::string_view bytes) {
    if (temp_.fd >= 0) return Write(bytes);
    size_t same = 0;
    while (same < bytes.size() && matched_ + static_cast<off_t>(same) < old_size_) {
      const size_t n = std::min(
          {bytes.size() - same, buffer_.size(), static_cast<size_t>(old_size_ - matched_ - same)});
      TRY(PreadAll(old_fd_, buffer_.data(), n, matched_ + static_cast<off_t>(same), path_));
      if (std::memcmp(buffer_.data(), bytes.data() + same, n) != 0) break;
      same += n;
    }
    if (same == bytes.size()) {
      matched_ += static_cast<off_t>(same);
      return {};
    }
    // Only whole compared pieces count as matched; the rest of this piece
    // is written as it came.
    TRY(Diverge());
    return Write(bytes);
  }

  // Whether anything differed, the old file's length included; the
  // temporary holds the new bytes then.
  Result<bool> Changed() {
    if (temp_.fd >= 0) return true;
    // Ask only after the last Put(): content that merely stops early shows up here. With 6
    // matching bytes against an old file of 10, Diverge() copies those 6, which makes the shorter
    // file.
    if (matched_ == old_size_) return false;
    TRY(Diverge());
    return true;
  }

  // Flushes the temporary and renames it over the old file.
  Result<void> Replace() {
    Result<void> done;
    // Needs the open temporary, so Changed() must have returned true before.
    if (::fsync(temp_.fd) != 0) done = std::unexpected(Error::Os("sync", temp_.path, errno));
    if (::close(temp_.fd) != 0 && done)
      done = std::unexpected(Error::Os("close", temp_.path, errno));
    // Keeps the destructor from closing the descriptor a second time. temp_.path stays set until
    // the rename succeeds, so a failed temporary is still removed.
    temp_.fd = -1;
    if (done && ::rename(temp_.path.c_str(), path_.c_str()) != 0) {
      done = std::unexpected(Error::Os("rename", temp_.path + " " + path_, errno));
    }
    if (done) temp_.path.clear();  // renamed: nothing left to remove
    return done;
  }

 private:
  // Ends the comparing: the matched bytes were not kept when they came in, so they are copied from
  // the old file, which holds the same ones.
  Result<void> Diverge() {
    temp_ = TRY(CreateTempSibling(path_, mode_));
    for (off_t at = 0; at < matched_;) {
      const size_t n = std::min(buffer_.size(), static_cast<size_t>(matched_ - at));
      TRY(PreadAll(old_fd_, buffer_.data(), n, at, path_));
      TRY(Write(std::string_view(buffer_.data(), n)));
      at += static_cast<off_t>(n);
    }
    return {};
  }

  // Writes to the temporary, and starts the disk writes of what is written
  // every few megabytes: a large file's flush before the rename then waits
  // for little more than its tail.
  Result<void> Write(std::string_view bytes) {
    TRY(WriteAll(temp_.fd, bytes, temp_.path));
    written_ += static_cast<off_t>(bytes.size());
    // Writes of 5 and then 4 MiB bring the gap to 9 MiB, so the second one hands over all 9 and
    // the gap is 0 again.
    if (written_ - started_ >= kWritebackEvery) {
      // Only a hint: the flush before the rename is what makes the file safe.
      ::sync_file_range(temp_.fd, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return {};
  }

  static constexpr off_t kWritebackEvery = off_t{8} << 20;

  // A reference, and old_fd_ is only borrowed: both must outlive the writer.
  const std::string& path_;
  int old_fd_;
  off_t old_size_;
  mode_t mode_;
  // Length of the old file's start known to equal the new bytes; fixed once the temporary is open.
  off_t matched_ = 0;
  off_t written_ = 0;  // to the temporary
  off_t started_ = 0;  // of it, handed to the disk
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  TempFile temp_;
};

}  // namespace

Result<bool> WriteFileAtomicIfChangedFrom(const std::string& path, const Fill& fill, mode_t mode) {
  // Anything but a readable regular file is simply replaced.
  const Fd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!old.valid() || ::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    TRY(WriteAtomic(path, fill, mode, /*exact_mode=*/false));
    return true;
  }
  ChangedWriter writer(path, old.get(), st.st_size, mode);
  // If this or a later step fails before the rename, the old file is untouched and the writer's
  // destructor removes the temporary.
  TRY(fill([&writer](std::string_view bytes) { return writer.Put(bytes); }));
  // Equal content leaves the file alone, its mode and modification time included.
  if (!TRY(writer.Changed())) return false;
  TRY(writer.Replace());
  return true;
}

Result<void> WriteSecretFile(const std::string& path, std::string_view data) {
  return WriteAtomic(path, data, 0600, /*exact_mode=*/true);
}

// The name is ".<base>.<16 hex digits>.tmp". RemoveStaleTempSiblings() looks for just this shape,
// so change the two together. On success the caller owns the descriptor and the file.
Result<TempFile> CreateTempSibling(const std::string& path, mode_t mode) {
  const std::string dir = PathDir(path);
  const std::string prefix = (dir == "/" ? dir : dir + "/") + "." + PathBase(path) + ".";
  // A clash of 64 random bits means something else is wrong; a few tries
  // cover it anyway.
  for (int attempt = 0;; ++attempt) {
    const std::string suffix = TRY(RandomHex(8));
    std::string temp = prefix + suffix + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{.path = std::move(temp), .fd = fd};
    // Only a name clash is tried again, ten attempts in all.
    if (errno != EEXIST || attempt >= 9) return std::unexpected(Error::Os("open", temp, errno));
  }
}

// Removes temporaries whose writer ended before renaming or removing them, and returns how many. A
// missing directory counts as nothing to remove.
Result<int> RemoveStaleTempSiblings(const std::string& path, std::chrono::seconds min_age) {
  const std::string dir = PathDir(path);
  const std::string prefix = fmt::format(".{}.", PathBase(path));
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
  if (!stream) {
    if (errno == ENOENT) return 0;
    return std::unexpected(Error::Os("open", dir, errno));
  }
  const int fd = ::dirfd(stream.get());
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  int removed = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // In ".b.tmp" the prefix ".b." and the suffix share a dot, so the length wraps around;
    // substr() then clips to "tmp", which the size check turns away.
    const std::string_view random =
        name.substr(prefix.size(), name.size() - prefix.size() - std::string_view(".tmp").size());
    if (random.size() != 16 ||
        random.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      continue;
    }
    struct stat st;
    // Doesn't follow links, so a symbolic link with a matching name is skipped.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A younger file may belong to a writer still at work; one exactly min_age old is removed.
    if (written > cutoff) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      // Stops the sweep, though what was removed so far stays removed. ENOENT is passed over
      // because someone else removed the file first.
      return std::unexpected(Error::Os("remove", dir + "/" + std::string(name), errno));
    }
  }
  return removed;
}

Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return {};
  }
  // Only these two can mean that the call or its flag is unsupported; others, such as EEXIST, are
  // final.
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(Error::Os("rename", from + " " + to, errno));
  }
  // File systems without RENAME_NOREPLACE: link() refuses an existing target
  // just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(Error::Os("rename", from + " " + to, errno));
  }
  // Until this succeeds the file has both names. link() doesn't take directories, so this fallback
  // serves files only.
  if (::unlink(from.c_str()) != 0) {
    return std::unexpected(Error::Os("rename", from + " " + to, errno));
  }
  return {};
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::Os("mkdir", path, ENOTDIR));
  }
  // Finds the parent by dropping trailing slashes and then the last name: for "/a/b/" end is 4 and
  // start is 3, which leaves "/a".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // start is 0 for a bare relative name and 1 directly under the root; neither has a parent to
  // make.
  if (start > 1) TRY(MkdirAll(path.substr(0, start - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat() in the check below may overwrite it.
    const int err = errno;
    // Another process may have made it meanwhile.
    if (IsDirectory(path, /*follow=*/false)) return {};
    return std::unexpected(Error::Os("mkdir", path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::Os("open", path, errno));
  std::string data;
  struct stat st;
  // The size only spares reallocations; the loop reads to the end of file, so a file that grows or
  // reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::Os("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

// Hands out one line per call from pending_, which keeps the bytes read beyond it for the next
// call. An empty optional means the end, an empty string an empty line.
Result<std::optional<std::string>> LineReader::Next(size_t max_line) {
  size_t scanned = 0;
  for (;;) {
    const size_t end = pending_.find('\n', scanned);
    // The limit excludes the newline: with max_line 5, "hello" and its newline pass, while 6 bytes
    // without a newline fail below.
    if (end != std::string::npos && end <= max_line) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (pending_.size() > max_line) return Fail("bufio.Scanner: token too long");
    if (ended_) {
      if (pending_.empty()) return std::optional<std::string>();
      // Last line without a newline; emptying pending_ makes the next call report the end.
      return std::optional<std::string>(std::exchange(pending_, std::string()));
    }
    // What is held has no newline, so the next search starts at the new bytes.
    scanned = pending_.size();
    char buffer[65536];
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Os("read", name_, errno));
    }
    if (n == 0) ended_ = true;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// getrandom() may deliver less than asked, so the loop fills the rest from `done` on.
Result<std::string> RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t done = 0; done < count;) {
    const ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Os("getrandom", "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return bytes;
}

Result<std::string> RandomHex(size_t count) {
  const std::string bytes = TRY(RandomBytes(count));
  // Two digits per byte: a count of 8 gives 16 characters.
  return HexEncode(bytes);
}

}  // namespace korvalin::base
