#include "internal/catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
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

// Directory descriptors a walk holds at most, the root's included. Depth
// must cost heap, not descriptors: a tree nested 20,000 deep is a folder
// anyone with write access to a root can make.
constexpr size_t kMaxOpenDirs = 16;

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Threads that stat the folders' files beside the walk's own thread, which
// reads the folders.
constexpr int kStatThreads = 4;

// Failures of the process rather than of a folder: skipping the folder would
// drop its files from the catalog as if they were gone, so the root fails
// instead and keeps its records.
bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

bool ByRelPath(const FileEntry& a, const FileEntry& b) { return a.rel_path < b.rel_path; }

// Runs the walk's stat jobs on a few threads. The queue is bounded, as each
// job holds a folder's descriptor: a caller that finds it full runs the
// oldest job itself.
class StatQueue {
 public:
  explicit StatQueue(int threads) {
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }

  ~StatQueue() {
    Wait();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  StatQueue(const StatQueue&) = delete;
  StatQueue& operator=(const StatQueue&) = delete;

  void Submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    while (queue_.size() >= kMaxQueued) RunOne(lock);
    queue_.push_back(std::move(job));
    const bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) work_.notify_one();
  }

  // Returns once every job submitted has run, running queued ones meanwhile.
  // What the jobs wrote is then visible to the caller.
  void Wait() {
    std::unique_lock lock(mu_);
    while (!queue_.empty()) RunOne(lock);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  // Jobs queued or running, each holding a descriptor.
  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size() + running_;
  }

 private:
  // Jobs waiting for a thread at most: each holds a folder's descriptor.
  static constexpr size_t kMaxQueued = 32;

  // Runs the oldest queued job with `lock` released meanwhile.
  void RunOne(std::unique_lock<std::mutex>& lock) {
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before it counts as done
    lock.lock();
    if (--running_ == 0 && queue_.empty()) idle_.notify_all();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!stop_ && queue_.empty()) {
        ++waiting_;
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --waiting_;
      }
      if (queue_.empty()) return;  // stopping
      RunOne(lock);
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t running_ = 0;                       // guarded by mu_
  size_t waiting_ = 0;                       // threads waiting for work; guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

// Byte order of folder names as their files' paths have them, "a/"
// ranking after "a.b/" though "a" ranks before "a.b".
bool FolderNameLess(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  const int c = a.substr(0, common).compare(b.substr(0, common));
  if (c != 0 || a.size() == b.size()) return c < 0;
  // A name holds no '/': the shorter one's "/" meets a byte of the other.
  return a.size() < b.size() ? '/' < static_cast<unsigned char>(b[common])
                             : static_cast<unsigned char>(a[common]) < '/';
}

// One folder read by the walk, in the tree the walk's order is made from.
struct Folder {
  std::string key;                  // its name and "/" ("" for the root)
  size_t name_start = 0;            // where its files' names start in their paths
  std::vector<size_t> children;     // folders read below it, in the order of their keys
  bool complete = false;            // no more children will come
  std::vector<FileEntry> files;     // its own files, sorted, once stated
  std::atomic<bool> stated{false};  // files is final (set by whichever thread made it)
};

// A folder's file names, told candidates or not and stat'ed in chunks,
// maybe on several threads; the chunk that ends last sorts the regular
// candidates into the folder.
struct FolderStats {
  base::Fd fd;                    // the folder, so names are stat'ed inside it
  std::string dir;                // what goes before a name in a path
  std::string names;              // the files' names, each ended by a NUL
  std::vector<size_t> starts;     // where each name starts in `names`
  std::vector<FileEntry> stated;  // [i]: candidate i when regular, else empty
  std::vector<FileEntry> ready;   // files stat'ed while the folder was read
  std::atomic<size_t> chunks_left{0};
  Folder* folder = nullptr;  // stays put: the walk keeps folders in a deque

  explicit FolderStats(Folder* f) : folder(f) {}
  FolderStats(const FolderStats&) = delete;
  FolderStats& operator=(const FolderStats&) = delete;
  // Whether stat'ed, skipped or failed, the folder's files are then final.
  ~FolderStats() { folder->stated.store(true, std::memory_order_release); }

  size_t size() const { return starts.size(); }

  void AddName(std::string_view name) {
    starts.push_back(names.size());
    names.append(name);
    names.push_back('\0');
  }

  // Keeps the candidates among the names [begin, end) that are regular files.
  void Stat(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::string_view name(names.data() + starts[i],
                                  (i + 1 < size() ? starts[i + 1] : names.size()) - 1 - starts[i]);
      if (!scan::IsCandidatePhoto(name)) continue;
      struct stat st;
      if (fstatat(fd.get(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      std::string path;
      path.reserve(dir.size() + name.size());
      path.append(dir).append(name);
      stated[i] = FileEntry{
          .rel_path = std::move(path),
          .size = st.st_size,
          .mod_time = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
      };
    }
  }

  // Sorts the regular files into the folder, in the walk's own memory
  // (`stated` was made by the walk's thread): the walk's caller gets that
  // back when it lets go of them, rather than a stat thread's arena.
  void Finish() {
    auto kept = std::remove_if(stated.begin(), stated.end(),
                               [](const FileEntry& e) { return e.rel_path.empty(); });
    stated.erase(kept, stated.end());
    std::move(ready.begin(), ready.end(), std::back_inserter(stated));
    std::sort(stated.begin(), stated.end(), ByRelPath);
    folder->files = std::move(stated);
  }
};

// Walks one resolved root depth-first with an explicit stack, so depth costs
// heap rather than stack. Each folder is read whole before any sub-folder is
// entered, and keeps its descriptor only while sub-folders remain to be
// opened from it; beyond kMaxOpenDirs the shallowest is given up. A folder
// whose descriptor was given up is opened again from its nearest open
// ancestor, one name at a time with O_NOFOLLOW, and must still be the folder
// that was read (same device and inode). Sub-folders are always opened
// relative to their parent with O_NOFOLLOW, so a link swapped in mid-walk is
// never followed; only candidates are stat'ed. Sub-folders are entered in
// the order their files' paths sort in, and the files come out in byte
// order of their paths, made from the folders' own sorted files.
class Walker {
 public:
  // `stats`, when given, stats the folders' candidates on its threads while
  // the walk reads on; without it each folder's are stat'ed as it is read.
  Walker(std::string root, std::string_view prefix, StatQueue* stats = nullptr)
      : root_(std::move(root)), prefix_(prefix), stats_(stats) {}

  // Called with each folder's path relative to the root once its entries
  // are read (tests change the tree there).
  void SetAfterRead(std::function<void(std::string_view)> after_read) {
    after_read_ = std::move(after_read);
  }

  // Called before each line the walk logs.
  void SetBeforeLog(std::function<void()> before_log) { before_log_ = std::move(before_log); }

  // The root's files, sorted by path.
  Result<std::vector<FileEntry>> Run() {
    Result<void> walked = WalkTree();
    // The jobs still running write into folders_.
    if (stats_ != nullptr) stats_->Wait();
    if (!walked) return std::unexpected(walked.error());
    Emit();
    return std::move(out_);
  }

 private:
  // A folder on the walk's stack whose sub-folders are not all walked yet.
  struct Frame {
    size_t rel_len = 0;  // rel_.substr(0, rel_len) is its path below the root
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> subdirs;  // by FolderNameLess, the order they are entered in
    size_t next = 0;                   // subdirs[next] is entered next
    base::Fd fd;                       // may be given up and opened again
    size_t folder = 0;                 // its index in folders_
  };

  Result<void> WalkTree() {
    base::Fd root(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return OnError(root_, errno, "open");
    TRY(ReadAndPush(std::move(root), std::nullopt));
    emit_.push_back(Cursor{.folder = 0});
    while (!frames_.empty()) {
      Emit();
      Frame& top = frames_.back();
      if (top.next == top.subdirs.size()) {
        Pop();
        continue;
      }
      rel_.resize(top.rel_len);
      const int parent = TRY(DescriptorOfTop());
      if (parent < 0) continue;  // the folder changed under us: its rest is skipped
      const size_t parent_folder = top.folder;
      const std::string& name = top.subdirs[top.next++];
      if (!rel_.empty()) rel_.push_back('/');
      rel_.append(name);
      base::Fd child = TRY(OpenDir(parent, name, rel_));
      if (top.next == top.subdirs.size() && frames_.size() > 1) Release(frames_.size() - 1);
      if (child.valid()) TRY(ReadAndPush(std::move(child), parent_folder));
    }
    return {};
  }

  // Moves the files of the folders read so far to out_, in byte order of
  // their paths, as far as the folders' files are stat'ed and no folder yet
  // to be read could come first: a folder's files and the trees of its
  // sub-folders interleave by name, a sub-folder "a" ranking as "a/" does
  // among the names of its parent's files. As the walk enters sub-folders
  // in that order too, out_ follows it closely and a folder's files are let
  // go of soon after they are stat'ed. A stack of its own follows the tree,
  // which may be deeper than the thread's stack.
  void Emit() {
    while (!emit_.empty()) {
      Cursor& at = emit_.back();
      Folder& folder = folders_[at.folder];
      if (!folder.stated.load(std::memory_order_acquire)) return;
      if (at.child < folder.children.size()) {
        const size_t child = folder.children[at.child++];
        const std::string& key = folders_[child].key;
        while (at.file < folder.files.size() &&
               std::string_view(folder.files[at.file].rel_path).substr(folder.name_start) < key) {
          out_.push_back(std::move(folder.files[at.file++]));
        }
        emit_.push_back(Cursor{.folder = child});  // `at` is not used again
        continue;
      }
      if (!folder.complete) return;  // a sub-folder may still be read
      std::move(folder.files.begin() + static_cast<ptrdiff_t>(at.file), folder.files.end(),
                std::back_inserter(out_));
      std::vector<FileEntry>().swap(folder.files);  // its memory too
      emit_.pop_back();
    }
  }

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
    base::Fd fd(WithDescriptor([&] { return openat(parent, name.c_str(), kOpenDirFlags); }));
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

  // Reads the folder open as `fd`, whose path below the root is rel_ and
  // which was read below the folder `parent`, and pushes it when it has
  // sub-folders to walk.
  Result<void> ReadAndPush(base::Fd fd, std::optional<size_t> parent) {
    const size_t index = folders_.size();
    Folder& folder = folders_.emplace_back();
    folder.name_start = prefix_.size() + rel_.size() + (rel_.empty() ? 0 : 1);
    if (parent) {
      folder.key = rel_.substr(rel_.rfind('/') + 1);  // npos + 1: the whole of it
      folder.key.push_back('/');
      folders_[*parent].children.push_back(index);
    }
    std::vector<std::string> subdirs = TRY(ReadEntries(fd.get(), folder));
    if (after_read_) after_read_(rel_);
    if (subdirs.empty()) {
      folder.complete = true;
      return {};
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      folder.complete = true;
      return OnError(AbsPath(rel_), errno, "stat");
    }
    // Entered in the order their files come out.
    std::sort(subdirs.begin(), subdirs.end(), FolderNameLess);
    frames_.push_back(Frame{.rel_len = rel_.size(),
                            .dev = st.st_dev,
                            .ino = st.st_ino,
                            .subdirs = std::move(subdirs),
                            .fd = std::move(fd),
                            .folder = index});
    Opened(frames_.size() - 1);
    return {};
  }

  // A descriptor of its own for the folder open as `fd`, to read it through
  // and stat its files in; invalid when there is none (the folder is then
  // skipped, unless the error fails the root).
  Result<base::Fd> Duplicate(int fd, const std::string& abs) const {
    base::Fd dup(WithDescriptor([fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }));
    if (!dup.valid()) TRY(OnError(abs, errno, "dup"));
    return dup;
  }

  // What `make` returns, a new descriptor or -1 with errno set. Short of
  // descriptors while stat jobs hold some, it waits for them to give theirs
  // back and calls `make` once more.
  template <typename Make>
  int WithDescriptor(const Make& make) const {
    const int fd = make();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || stats_ == nullptr) return fd;
    const int err = errno;
    if (stats_->Pending() == 0) {
      errno = err;
      return fd;
    }
    stats_->Wait();
    return make();
  }

  // Visits the entries of the folder open as `fd` (path rel_), hands its
  // candidates to be stat'ed into `folder`, and returns its sub-folders to
  // enter, in the order read. `fd` stays open.
  Result<std::vector<std::string>> ReadEntries(int fd, Folder& folder) {
    std::vector<std::string> subdirs;
    const std::string abs = AbsPath(rel_);
    auto stats = std::make_shared<FolderStats>(&folder);
    stats->fd = TRY(Duplicate(fd, abs));
    if (!stats->fd.valid()) return subdirs;
    stats->dir = prefix_;
    stats->dir.append(rel_);
    if (!rel_.empty()) stats->dir.push_back('/');
    // Read through the duplicate, which then stays with the stat jobs (the
    // walk's own descriptor only opens by name, which the offset read up to
    // does not touch).
    if (dirents_.empty()) dirents_.resize(kDirentBuffer);
    ssize_t got = 0;
    errno = 0;
    while ((got = getdents64(stats->fd.get(), dirents_.data(), dirents_.size())) > 0) {
      for (size_t at = 0; at < static_cast<size_t>(got);) {
        const auto* ent = reinterpret_cast<const struct dirent64*>(dirents_.data() + at);
        at += ent->d_reclen;
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        VisitEntry(fd, name, ent->d_type, subdirs, *stats);
      }
      errno = 0;
    }
    // Go on with what was read, as for any other unreadable directory.
    if (got < 0) TRY(OnError(abs, errno, "readdirent"));
    StatCandidates(std::move(stats));
    return subdirs;
  }

  // Stats the candidate files a folder listed and keeps the regular ones in
  // it: at once without stat threads, else in chunks on them.
  void StatCandidates(std::shared_ptr<FolderStats> stats) {
    const size_t n = stats->size();
    if (n == 0 && stats->ready.empty()) return;
    stats->stated.resize(n);
    if (stats_ == nullptr) {
      stats->Stat(0, n);
      stats->Finish();
      return;
    }
    const size_t chunks = std::max<size_t>(1, (n + kStatChunk - 1) / kStatChunk);
    stats->chunks_left.store(chunks, std::memory_order_relaxed);
    for (size_t c = 0; c < chunks; ++c) {
      const size_t begin = c * kStatChunk;
      const size_t end = std::min(n, begin + kStatChunk);
      stats_->Submit([stats, begin, end] {
        stats->Stat(begin, end);
        if (stats->chunks_left.fetch_sub(1, std::memory_order_acq_rel) == 1) stats->Finish();
      });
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
    folders_[frames_.back().folder].complete = true;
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

  // The path below the root of the entry `name` of the folder rel_.
  std::string ChildRel(std::string_view name) const {
    std::string rel = rel_;
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    return rel;
  }

  // `name` is an entry of the directory open at `dir_fd`, NUL-terminated;
  // its candidates go to `stats`.
  void VisitEntry(int dir_fd, std::string_view name, unsigned char d_type,
                  std::vector<std::string>& subdirs, FolderStats& stats) {
    struct stat st;
    bool have_stat = false;
    EntryType type = TypeOf(d_type);
    if (d_type == DT_UNKNOWN) {  // some file systems leave the type to stat
      if (fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      have_stat = true;
      type = TypeOf(st);
    }
    // Links, FIFOs, sockets and devices are passed over: links are never
    // followed, and a FIFO named like a video would block the scan for ever.
    if (type == EntryType::kOther) return;

    if (type == EntryType::kDir) {
      if (scan::IsIgnoredDirName(name)) {
        // Hidden and housekeeping folders are never entered.
      } else if (HasBackslash(name)) {
        LogBackslash(ChildRel(name));
      } else {
        subdirs.emplace_back(name);
      }
      // The folders above passed the same checks on the way in, so the name
      // alone tells a candidate.
    } else if (!have_stat) {
      if (!HasBackslash(name)) {
        stats.AddName(name);  // told a candidate and stat'ed once the folder is read
      } else if (scan::IsCandidatePhoto(name)) {
        LogBackslash(ChildRel(name));
      }
    } else if (scan::IsCandidatePhoto(name)) {
      if (HasBackslash(name)) {
        LogBackslash(ChildRel(name));
      } else if (S_ISREG(st.st_mode)) {
        stats.ready.push_back(FileEntry{
            .rel_path = stats.dir + std::string(name),
            .size = st.st_size,
            .mod_time = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
        });
      }
    }
  }

  // Candidates per stat job: a large folder's are spread over the threads.
  static constexpr size_t kStatChunk = 256;
  // Bytes of directory entries read at a time (glibc's readdir reads 32 KiB).
  static constexpr size_t kDirentBuffer = 64 * 1024;

  const std::string root_;
  const std::string prefix_;
  StatQueue* const stats_;
  std::deque<Folder> folders_;  // folders_[0] is the root; stat jobs write into them
  // Where Emit goes on: a folder, its next file and its next child.
  struct Cursor {
    size_t folder;
    size_t file = 0;
    size_t child = 0;
  };
  std::vector<Cursor> emit_;    // the root first
  std::vector<FileEntry> out_;  // the files emitted, in order
  std::vector<char> dirents_;   // getdents64's buffer
  std::function<void(std::string_view)> after_read_;
  std::function<void()> before_log_;
  std::string rel_;            // the folder being read or entered, relative to root_
  std::vector<Frame> frames_;  // frames_[0] is the root, the top is the deepest
  std::set<size_t> open_;      // indexes of the frames holding a descriptor
};

// Walks one root; `prefix` goes in front of every path.
Result<std::vector<FileEntry>> WalkRoot(
    const std::string& root, std::string_view prefix,
    const std::function<void(std::string_view)>& after_read = nullptr, StatQueue* stats = nullptr,
    const std::function<void()>& before_log = nullptr) {
  auto fail = [&root](const Error& cause) {
    return std::unexpected(Error::Wrap(cause, fmt::format("scan root {}", Quote(root))));
  };
  Result<std::string> resolved = ResolveLinks(root);
  if (!resolved) return fail(resolved.error());
  struct stat st;
  if (stat(resolved->c_str(), &st) != 0) return fail(Error::Os("stat", *resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("scan root {} is not a directory", Quote(root));

  Walker walker(std::move(*resolved), prefix, stats);
  if (after_read) walker.SetAfterRead(after_read);
  if (before_log) walker.SetBeforeLog(before_log);
  return walker.Run();
}

}  // namespace

namespace internal {

Result<std::vector<FileEntry>> WalkObserved(
    const std::string& root, const std::function<void(std::string_view)>& after_read) {
  return WalkRoot(root, "", after_read);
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
  StatQueue stats(kStatThreads);
  for (const auto& [name, dir] : roots) {  // std::map: byte order of names
    Result<std::vector<FileEntry>> walked =
        WalkRoot(dir, RootPrefix(name), nullptr, &stats, before_log);
    if (!walked) {
      result.failures.push_back(RootFailure{.name = name, .path = dir, .err = walked.error()});
      continue;
    }
    if (walked->empty()) continue;
    if (result.entries.empty()) {
      result.entries = std::move(*walked);
      continue;
    }
    // Each root's files are sorted; the names' trimming may set a root's
    // prefix before an earlier one's.
    const auto mid = static_cast<ptrdiff_t>(result.entries.size());
    result.entries.insert(result.entries.end(), std::make_move_iterator(walked->begin()),
                          std::make_move_iterator(walked->end()));
    if (ByRelPath(result.entries[static_cast<size_t>(mid)],
                  result.entries[static_cast<size_t>(mid) - 1])) {
      std::inplace_merge(result.entries.begin(), result.entries.begin() + mid, result.entries.end(),
                         ByRelPath);
    }
  }
  if (!roots.empty() && result.failures.size() == roots.size()) {
    result.err = Error::Wrap(result.failures.front().err,
                             fmt::format("全部扫描根都不可用（{} 个）", roots.size()));
    return result;
  }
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
