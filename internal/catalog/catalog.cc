#include "internal/catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/task_threads.h"
#include "internal/catalog/catalog_internal.h"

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

// Directory descriptors a walk holds at most, the root's included. Depth
// must cost heap, not descriptors: a tree nested 20,000 deep is a folder
// anyone with write access to a root can make.
constexpr size_t kMaxOpenDirs = 16;

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Threads that stat a large folder's files beside the walk's own.
constexpr int kStatThreads = 4;

// Failures of the process rather than of a folder: skipping the folder would
// drop its files from the catalog as if they were gone, so the root fails
// instead and keeps its records.
bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Walks one resolved root depth-first with an explicit stack, so depth costs
// heap rather than stack. Each folder is read whole before any sub-folder is
// entered, and keeps its descriptor only while sub-folders remain to be
// opened from it; beyond kMaxOpenDirs the shallowest is given up. A folder
// whose descriptor was given up is opened again from its nearest open
// ancestor, one name at a time with O_NOFOLLOW, and must still be the folder
// that was read (same device and inode). Sub-folders are always opened
// relative to their parent with O_NOFOLLOW, so a link swapped in mid-walk is
// never followed; only candidates are stat'ed.
class Walker {
 public:
  // `stats`, when given, stats the candidates of a large folder side by side.
  Walker(std::string root, std::string_view prefix, std::vector<FileEntry>& out,
         base::TaskThreads* stats = nullptr)
      : root_(std::move(root)), prefix_(prefix), out_(out), stats_(stats) {}

  // Called with each folder's path relative to the root once its entries
  // are read (tests change the tree there).
  void SetAfterRead(std::function<void(std::string_view)> after_read) {
    after_read_ = std::move(after_read);
  }

  // Called before each line the walk logs.
  void SetBeforeLog(std::function<void()> before_log) { before_log_ = std::move(before_log); }

  Result<void> Run() {
    base::Fd root(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return OnError(root_, errno, "open");
    TRY(ReadAndPush(std::move(root)));
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next == top.subdirs.size()) {
        Pop();
        continue;
      }
      rel_.resize(top.rel_len);
      const int parent = TRY(DescriptorOfTop());
      if (parent < 0) continue;  // the folder changed under us: its rest is skipped
      const std::string& name = top.subdirs[top.next++];
      if (!rel_.empty()) rel_.push_back('/');
      rel_.append(name);
      base::Fd child = TRY(OpenDir(parent, name, rel_));
      if (top.next == top.subdirs.size() && frames_.size() > 1) Release(frames_.size() - 1);
      if (child.valid()) TRY(ReadAndPush(std::move(child)));
    }
    return {};
  }

 private:
  // A folder on the walk's stack whose sub-folders are not all walked yet.
  struct Frame {
    size_t rel_len = 0;  // rel_.substr(0, rel_len) is its path below the root
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> subdirs;  // in the order read
    size_t next = 0;                   // subdirs[next] is entered next
    base::Fd fd;                       // may be given up and opened again
  };

  std::string AbsPath(std::string_view rel) const {
    if (rel.empty()) return root_;
    std::string abs = root_;
    if (abs.back() != '/') abs.push_back('/');
    abs.append(rel);
    return abs;
  }

  // What a failure inside the walk means: fatal for the root itself, when
  // the root has vanished (unplugged volume) or when the process is out of
  // descriptors or memory; otherwise the unreadable part is skipped and the
  // walk goes on.
  Result<void> OnError(const std::string& path, int err, std::string_view op) const {
    const Error cause = Error::Os(op, path, err);
    if (path == root_ || OutOfResources(err)) {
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

  // Opens the folder `name` of the folder open at `parent`; `rel` is its
  // path below the root. An invalid Fd means there is nothing to enter.
  Result<base::Fd> OpenDir(int parent, const std::string& name, std::string_view rel) const {
    base::Fd fd(openat(parent, name.c_str(), kOpenDirFlags));
    if (fd.valid()) return fd;
    // Replaced by a link or a file since it was listed: not a directory to enter.
    if (errno == ELOOP || errno == ENOTDIR) return base::Fd();
    TRY(OnError(AbsPath(rel), errno, "open"));
    return base::Fd();
  }

  // The descriptor of the top frame, opened again when it was given up; -1
  // when that folder (or one above it) is no longer the one that was read.
  Result<int> DescriptorOfTop() {
    const size_t top = frames_.size() - 1;
    if (frames_[top].fd.valid()) return frames_[top].fd.get();
    size_t anchor = top;
    while (!frames_[anchor].fd.valid()) --anchor;  // the root's is never given up
    base::Fd current;
    int parent = frames_[anchor].fd.get();
    for (size_t i = anchor + 1; i <= top; ++i) {
      Frame& frame = frames_[i];
      const size_t start = frames_[i - 1].rel_len == 0 ? 0 : frames_[i - 1].rel_len + 1;
      const std::string name = rel_.substr(start, frame.rel_len - start);
      base::Fd fd = TRY(OpenDir(parent, name, std::string_view(rel_).substr(0, frame.rel_len)));
      struct stat st;
      if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_dev != frame.dev ||
          st.st_ino != frame.ino) {
        // Gone, or another folder now: what was left to walk below it is
        // skipped, as a folder removed mid-walk would be.
        for (size_t j = i; j <= top; ++j) frames_[j].next = frames_[j].subdirs.size();
        return -1;
      }
      // Keeping the folders 1, 2, 4, 8... levels above the top that still
      // have sub-folders to walk makes the way back up cost O(n log n)
      // opens for n levels, with O(log n) descriptors.
      if (i == top || (std::has_single_bit(top - i) && frame.next < frame.subdirs.size())) {
        frame.fd = std::move(fd);
        Opened(i);
        parent = frame.fd.get();
      } else {
        current = std::move(fd);
        parent = current.get();
      }
    }
    return frames_[top].fd.get();
  }

  // Reads the folder open as `fd`, whose path below the root is rel_, and
  // pushes it when it has sub-folders to walk.
  Result<void> ReadAndPush(base::Fd fd) {
    std::vector<std::string> subdirs = TRY(ReadEntries(fd.get()));
    if (after_read_) after_read_(rel_);
    if (subdirs.empty()) return {};
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return OnError(AbsPath(rel_), errno, "stat");
    frames_.push_back(Frame{.rel_len = rel_.size(),
                            .dev = st.st_dev,
                            .ino = st.st_ino,
                            .subdirs = std::move(subdirs),
                            .fd = std::move(fd)});
    Opened(frames_.size() - 1);
    return {};
  }

  // Visits the entries of the folder open as `fd` (path rel_) and returns
  // its sub-folders to enter, in the order read. `fd` stays open.
  Result<std::vector<std::string>> ReadEntries(int fd) {
    std::vector<std::string> subdirs;
    const std::string abs = AbsPath(rel_);
    const int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (stream_fd < 0) {
      TRY(OnError(abs, errno, "dup"));
      return subdirs;
    }
    DirPtr dir(fdopendir(stream_fd));
    if (!dir) {
      const int err = errno;
      close(stream_fd);
      TRY(OnError(abs, err, "fdopendir"));
      return subdirs;
    }
    candidates_.clear();
    while (true) {
      errno = 0;
      const dirent* ent = readdir(dir.get());
      if (ent == nullptr) break;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      VisitEntry(fd, ent->d_name, ent->d_type, subdirs);
    }
    // Go on with what was read, as for any other unreadable directory.
    if (errno != 0) TRY(OnError(abs, errno, "readdirent"));
    StatCandidates(fd);
    return subdirs;
  }

  // Stats the candidate files the folder open as `fd` listed, side by side
  // when there are many, and keeps the regular ones.
  void StatCandidates(int fd) {
    const size_t n = candidates_.size();
    if (n == 0) return;
    stats_found_.assign(n, Stat{});
    auto stat_one = [&](size_t i) {
      struct stat st;
      if (fstatat(fd, candidates_[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        stats_found_[i] = Stat{.regular = true, .size = st.st_size, .mtime = st.st_mtim.tv_sec};
      }
    };
    if (stats_ != nullptr && n >= kParallelStats) {
      std::atomic<size_t> next{0};
      stats_->RunOnAll([&](size_t) {
        for (;;) {
          const size_t begin = next.fetch_add(kStatChunk);
          if (begin >= n) return;
          for (size_t i = begin; i < std::min(n, begin + kStatChunk); ++i) stat_one(i);
        }
      });
    } else {
      for (size_t i = 0; i < n; ++i) stat_one(i);
    }
    const size_t rel_len = rel_.size();
    for (size_t i = 0; i < n; ++i) {
      if (!stats_found_[i].regular) continue;
      if (!rel_.empty()) rel_.push_back('/');
      rel_.append(candidates_[i]);
      out_.push_back(FileEntry{
          .rel_path = prefix_ + rel_,
          .size = stats_found_[i].size,
          .mod_time = std::chrono::sys_seconds(std::chrono::seconds(stats_found_[i].mtime)),
      });
      rel_.resize(rel_len);
    }
  }

  // Counts frame `index` as holding a descriptor, giving up the shallowest
  // other one (never the root's) beyond kMaxOpenDirs: a depth-first walk
  // comes back to the deepest folders first.
  void Opened(size_t index) {
    open_.insert(index);
    while (open_.size() > kMaxOpenDirs) {
      auto shallowest = std::next(open_.begin());  // begin() is the root
      if (*shallowest == index) ++shallowest;
      Release(*shallowest);
    }
  }

  void Release(size_t index) {
    frames_[index].fd.Reset();
    open_.erase(index);
  }

  void Pop() {
    open_.erase(frames_.size() - 1);
    frames_.pop_back();
  }

  // On Linux a backslash is an ordinary name byte, but catalog paths treat it
  // as a separator: "a\b.jpg" would alias the file b.jpg of a folder "a".
  static bool HasBackslash(std::string_view name) {
    return name.find('\\') != std::string_view::npos;
  }

  void LogBackslash(std::string_view rel) const {
    if (before_log_) before_log_();
    base::Logf("跳过名称含反斜杠的条目: {}", Quote(AbsPath(rel)));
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
      } else if (!have_stat) {
        candidates_.emplace_back(name);  // stat'ed once the folder is read
      } else if (S_ISREG(st.st_mode)) {
        out_.push_back(FileEntry{
            .rel_path = prefix_ + rel_,
            .size = st.st_size,
            .mod_time = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
        });
      }
    }
    rel_.resize(rel_len);
  }

  // What a candidate's stat found.
  struct Stat {
    bool regular = false;
    off_t size = 0;
    time_t mtime = 0;
  };
  // Below this many candidates a folder's stats are made on the walk's own
  // thread: handing them out costs more than it saves.
  static constexpr size_t kParallelStats = 64;
  static constexpr size_t kStatChunk = 32;

  const std::string root_;
  const std::string prefix_;
  std::vector<FileEntry>& out_;
  base::TaskThreads* const stats_;
  std::vector<std::string> candidates_;  // of the folder being read
  std::vector<Stat> stats_found_;        // candidates_[i]'s at i
  std::function<void(std::string_view)> after_read_;
  std::function<void()> before_log_;
  std::string rel_;            // the folder being read or entered, relative to root_
  std::vector<Frame> frames_;  // frames_[0] is the root, the top is the deepest
  std::set<size_t> open_;      // indexes of the frames holding a descriptor
};

bool ByRelPath(const FileEntry& a, const FileEntry& b) { return a.rel_path < b.rel_path; }

// Walk without the final sort; `prefix` goes in front of every path.
Result<std::vector<FileEntry>> WalkUnsorted(
    const std::string& root, std::string_view prefix,
    const std::function<void(std::string_view)>& after_read = nullptr,
    base::TaskThreads* stats = nullptr, const std::function<void()>& before_log = nullptr) {
  auto fail = [&root](const Error& cause) {
    return std::unexpected(Error::Wrap(cause, fmt::format("scan root {}", Quote(root))));
  };
  Result<std::string> resolved = ResolveLinks(root);
  if (!resolved) return fail(resolved.error());
  struct stat st;
  if (stat(resolved->c_str(), &st) != 0) return fail(Error::Os("stat", *resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("scan root {} is not a directory", Quote(root));

  std::vector<FileEntry> entries;
  Walker walker(std::move(*resolved), prefix, entries, stats);
  if (after_read) walker.SetAfterRead(after_read);
  if (before_log) walker.SetBeforeLog(before_log);
  TRY(walker.Run());
  return entries;
}

}  // namespace

namespace internal {

Result<std::vector<FileEntry>> WalkObserved(
    const std::string& root, const std::function<void(std::string_view)>& after_read) {
  std::vector<FileEntry> entries = TRY(WalkUnsorted(root, "", after_read));
  std::sort(entries.begin(), entries.end(), ByRelPath);
  return entries;
}

}  // namespace internal

Result<std::vector<FileEntry>> Walk(const std::string& root) {
  return internal::WalkObserved(root, nullptr);
}

RootsResult Roots(const std::map<std::string, std::string>& roots,
                  const std::function<void()>& before_log) {
  RootsResult result;
  // A stat is most of a file's cost in a walk, and the kernel answers
  // several at once.
  base::TaskThreads stats(kStatThreads);
  for (const auto& [name, dir] : roots) {  // std::map: byte order of names
    Result<std::vector<FileEntry>> walked =
        WalkUnsorted(dir, RootPrefix(name), nullptr, &stats, before_log);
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
