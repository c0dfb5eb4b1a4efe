#include "internal/catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace korvalin::catalog {
namespace {

using base::Error;
using base::Quote;
using base::Result;
using scan::FileEntry;

// realpath(3) with Go-style error text.
Result<std::string> ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(Error::Os("lstat", path, errno));
  return std::string(resolved.get());
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Walks one resolved root depth-first through directory descriptors: each
// sub-directory is opened relative to its parent with O_NOFOLLOW, so a link
// swapped in mid-walk is never followed, and only candidates are stat'ed.
class Walker {
 public:
  Walker(std::string root, std::string_view prefix, std::vector<FileEntry>& out)
      : root_(std::move(root)), prefix_(prefix), out_(out) {}

  Result<void> Run() {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OnError(root_, Error::Os("open", root_, errno));
    return ReadDir(fd);
  }

 private:
  std::string AbsPath(std::string_view rel) const {
    if (rel.empty()) return root_;
    std::string abs = root_;
    if (abs.back() != '/') abs.push_back('/');
    abs.append(rel);
    return abs;
  }

  // What a failure inside the walk means: fatal for the root itself or when
  // the root has vanished (unplugged volume); otherwise the unreadable part is
  // skipped and the walk goes on.
  Result<void> OnError(const std::string& path, const Error& cause) const {
    if (path == root_) {
      return std::unexpected(Error::Wrap(cause, fmt::format("read scan root {}", Quote(root_))));
    }
    if (RootUnavailable(root_)) {
      return std::unexpected(
          Error::WithCause(fmt::format("{}（卷可能已被拔出或卸载）{}: {}",
                                       ErrRootUnavailable.Message(), Quote(root_), cause.Message()),
                           ErrRootUnavailable));
    }
    return {};
  }

  // On Linux a backslash is an ordinary name byte, but catalog paths treat it
  // as a separator: "a\b.jpg" would alias the file b.jpg of a folder "a".
  static bool HasBackslash(std::string_view name) {
    return name.find('\\') != std::string_view::npos;
  }

  void LogBackslash(std::string_view rel) const {
    base::Logf("跳过名称含反斜杠的条目: {}", Quote(AbsPath(rel)));
  }

  // Takes ownership of `fd`; rel_ holds the directory's path relative to the root.
  Result<void> ReadDir(int fd) {
    DirPtr dir(fdopendir(fd));
    if (!dir) {
      int err = errno;
      close(fd);
      std::string abs = AbsPath(rel_);
      return OnError(abs, Error::Os("fdopendir", abs, err));
    }
    const int dir_fd = dirfd(dir.get());
    std::vector<std::string> subdirs;
    while (true) {
      errno = 0;
      const dirent* ent = readdir(dir.get());
      if (ent == nullptr) break;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      VisitEntry(dir_fd, ent->d_name, ent->d_type, subdirs);
    }
    if (errno != 0) {
      // Go on with what was read, as for any other unreadable directory.
      std::string abs = AbsPath(rel_);
      TRY(OnError(abs, Error::Os("readdirent", abs, errno)));
    }

    const size_t rel_len = rel_.size();
    for (const std::string& name : subdirs) {
      if (!rel_.empty()) rel_.push_back('/');
      rel_.append(name);
      Result<void> walked = OpenAndReadDir(dir_fd, name);
      rel_.resize(rel_len);
      TRY(walked);
    }
    return {};
  }

  Result<void> OpenAndReadDir(int parent_fd, const std::string& name) {
    int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return ReadDir(fd);
    // Replaced by a link or a file since it was listed: not a directory to enter.
    if (errno == ELOOP || errno == ENOTDIR) return {};
    std::string abs = AbsPath(rel_);
    return OnError(abs, Error::Os("open", abs, errno));
  }

  enum class EntryType { kDir, kFile, kOther };

  static EntryType TypeOf(unsigned char d_type) {
    switch (d_type) {
      case DT_DIR:
        return EntryType::kDir;
      case DT_REG:
        return EntryType::kFile;
      default:
        return EntryType::kOther;
    }
  }

  static EntryType TypeOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EntryType::kDir;
    if (S_ISREG(st.st_mode)) return EntryType::kFile;
    return EntryType::kOther;
  }

  // `name` is a NUL-terminated entry name of the directory open at `dir_fd`.
  void VisitEntry(int dir_fd, const char* name, unsigned char d_type,
                  std::vector<std::string>& subdirs) {
    struct stat st;
    bool have_stat = false;
    EntryType type = TypeOf(d_type);
    if (d_type == DT_UNKNOWN) {  // some file systems leave the type to stat
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      have_stat = true;
      type = TypeOf(st);
    }
    // Links, FIFOs, sockets and devices are passed over: links are never
    // followed, and a FIFO named like a video would block the scan for ever.
    if (type == EntryType::kOther) return;

    const size_t rel_len = rel_.size();
    if (!rel_.empty()) rel_.push_back('/');
    rel_.append(name);
    if (type == EntryType::kDir) {
      if (scan::IsIgnoredDirName(name)) {
        // Hidden and housekeeping folders are never entered.
      } else if (HasBackslash(name)) {
        LogBackslash(rel_);
      } else {
        subdirs.emplace_back(name);
      }
    } else if (scan::IsCandidatePhoto(rel_)) {
      if (HasBackslash(name)) {
        LogBackslash(rel_);
      } else if ((have_stat || fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) &&
                 S_ISREG(st.st_mode)) {
        out_.push_back(FileEntry{
            .rel_path = prefix_ + rel_,
            .size = st.st_size,
            .mod_time = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
        });
      }
    }
    rel_.resize(rel_len);
  }

  const std::string root_;
  const std::string prefix_;
  std::vector<FileEntry>& out_;
  std::string rel_;  // the directory being read, relative to root_
};

bool ByRelPath(const FileEntry& a, const FileEntry& b) { return a.rel_path < b.rel_path; }

// Walk without the final sort; `prefix` goes in front of every path.
Result<std::vector<FileEntry>> WalkUnsorted(const std::string& root, std::string_view prefix) {
  auto fail = [&root](const Error& cause) {
    return std::unexpected(Error::Wrap(cause, fmt::format("scan root {}", Quote(root))));
  };
  Result<std::string> resolved = ResolveLinks(root);
  if (!resolved) return fail(resolved.error());
  struct stat st;
  if (stat(resolved->c_str(), &st) != 0) return fail(Error::Os("stat", *resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("scan root {} is not a directory", Quote(root));

  std::vector<FileEntry> entries;
  TRY(Walker(std::move(*resolved), prefix, entries).Run());
  return entries;
}

}  // namespace

Result<std::vector<FileEntry>> Walk(const std::string& root) {
  std::vector<FileEntry> entries = TRY(WalkUnsorted(root, ""));
  std::sort(entries.begin(), entries.end(), ByRelPath);
  return entries;
}

RootsResult Roots(const std::map<std::string, std::string>& roots) {
  RootsResult result;
  for (const auto& [name, dir] : roots) {  // std::map: byte order of names
    Result<std::vector<FileEntry>> walked = WalkUnsorted(dir, RootPrefix(name));
    if (!walked) {
      result.failures.push_back(RootFailure{.name = name, .path = dir, .err = walked.error()});
      continue;
    }
    if (result.entries.empty()) {
      result.entries = std::move(*walked);
    } else {
      result.entries.insert(result.entries.end(), std::make_move_iterator(walked->begin()),
                            std::make_move_iterator(walked->end()));
    }
  }
  if (!roots.empty() && result.failures.size() == roots.size()) {
    result.err = Error::Wrap(result.failures.front().err,
                             fmt::format("全部扫描根都不可用（{} 个）", roots.size()));
    return result;
  }
  std::sort(result.entries.begin(), result.entries.end(), ByRelPath);
  return result;
}

bool RootUnavailable(std::string_view path) {
  if (path.empty()) return false;
  struct stat st;
  return stat(std::string(path).c_str(), &st) != 0 && errno == ENOENT;
}

std::string RootPrefix(std::string_view name) {
  size_t first = name.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  size_t last = name.find_last_not_of('/');
  std::string prefix(name.substr(first, last - first + 1));
  prefix.push_back('/');
  return prefix;
}

}  // namespace korvalin::catalog
