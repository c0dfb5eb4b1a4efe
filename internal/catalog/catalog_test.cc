#include "internal/catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/catalog/catalog_internal.h"
#include "testing/temp_dir.h"

namespace korvalin::catalog {
namespace {

namespace fs = std::filesystem;
using base::Quote;
using scan::FileEntry;

constexpr uid_t kNobody = 65534;

class TempTree {
 public:
  explicit TempTree(const std::string& parent = ::testing::TempDir())
      : temp_("catalog", parent), dir_(fs::canonical(temp_.Path()).string()) {
    // Readable by the unprivileged user that some tests switch to.
    chmod(dir_.c_str(), 0755);
  }

  const std::string& dir() const { return dir_; }
  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  // Creates a file of `size` bytes, with its parent folders.
  void File(std::string_view rel, size_t size = 0) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    int fd = open(P(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    if (size > 0) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    }
    close(fd);
  }
  void Dir(std::string_view rel) const { fs::create_directories(P(rel)); }

 private:
  korvalin::fixtures::ScopedTempDir temp_;  // removed even where a test locked it
  std::string dir_;
};

std::vector<std::string> Paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.rel_path);
  return out;
}

// Runs `fn` in a forked child after `prepare` (false: it could not), so the
// test process keeps its own rights and limits; returns what `fn` returned.
std::string RunInChild(const std::function<bool()>& prepare,
                       const std::function<std::string()>& fn) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (!prepare()) _exit(3);
    std::string out = fn();
    ssize_t written = write(pipe_fds[1], out.data(), out.size());
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// Runs `fn` as the unprivileged user when this process is root (file modes
// mean nothing to root), in a child so the test process keeps its rights.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  return RunInChild(
      [] {
        return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
               setresuid(kNobody, kNobody, kNobody) == 0;
      },
      fn);
}

// Runs `fn` in a child that may open only `spare` more descriptors.
std::string RunWithFewDescriptors(int spare, const std::function<std::string()>& fn) {
  return RunInChild(
      [spare] {
        std::set<int> open;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
          open.insert(std::stoi(entry.path().filename().string()));
        }
        // The iterator's own descriptor is closed again by now.
        for (int fd : std::set<int>(open)) {
          if (fcntl(fd, F_GETFD) < 0) open.erase(fd);
        }
        // New descriptors take the lowest free numbers below the limit.
        rlim_t limit = 0;
        for (int free = 0; free < spare; ++limit) {
          if (!open.contains(static_cast<int>(limit))) ++free;
        }
        const rlimit lowered = {limit, limit};
        return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
      },
      fn);
}

// Where a tree of tens of thousands of folders is made: in memory when the
// machine has a writable tmpfs, as removing that many folders from a disk
// mounted with online discard takes minutes.
std::string DeepTreeParent() {
  struct statfs info;
  if (statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC &&
      access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return ::testing::TempDir();
}

// A tree `levels` folders deep below `base`, too deep for paths (PATH_MAX)
// and for one descriptor per level: d/d/d/..., every level also holding the
// empty folders "a" (made before "d") and "e" (made after it), so that some
// folder is left to walk at each level after the walk has gone deeper,
// whatever order the file system lists them in. Every `file_every`th level
// has a photo in "a", the deepest folder one of its own. Made and removed one
// level at a time through descriptors.
class DeepTree {
 public:
  DeepTree(const std::string& base, int levels, int file_every)
      : base_fd_(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int fd = dup(base_fd_);
    std::string rel;
    for (int level = 0; level < levels; ++level) {
      const bool made =
          mkdirat(fd, "a", 0755) == 0 && mkdirat(fd, "d", 0755) == 0 && mkdirat(fd, "e", 0755) == 0;
      const int child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!made || child < 0) {
        ADD_FAILURE() << "cannot make level " << level << ": " << std::strerror(errno);
        break;
      }
      if (level % file_every == 0) Photo(fd, "a/IMG_" + std::to_string(level) + ".jpg", rel);
      close(fd);
      fd = child;
      levels_ = level + 1;
      rel += "d/";
    }
    Photo(fd, "bottom.jpg", rel);
    close(fd);
    std::sort(want_.begin(), want_.end());
  }

  // Goes down, then removes each level on the way back up through "..".
  ~DeepTree() {
    int fd = dup(base_fd_);
    int depth = 0;
    for (int child; depth < levels_ && (child = openat(fd, "d", kDown)) >= 0; ++depth) {
      close(fd);
      fd = child;
    }
    for (; depth > 0; --depth) {
      unlinkat(fd, "bottom.jpg", 0);
      RemoveLeaf(fd, "a");
      RemoveLeaf(fd, "e");
      const int parent = openat(fd, "..", kDown);
      close(fd);
      fd = parent;
      unlinkat(fd, "d", AT_REMOVEDIR);
    }
    RemoveLeaf(fd, "a");
    RemoveLeaf(fd, "e");
    close(fd);
    close(base_fd_);
  }

  // The photos, as the walk lists them.
  std::string Want() const {
    std::string out;
    for (const std::string& path : want_) out += path + "\n";
    return out;
  }

 private:
  static constexpr int kDown = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

  void Photo(int dir_fd, const std::string& name, const std::string& rel) {
    const int fd = openat(dir_fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
    want_.push_back(rel + name);
  }

  // Removes a leaf folder and the files in it.
  static void RemoveLeaf(int dir_fd, const char* name) {
    const int fd = openat(dir_fd, name, kDown);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return;
    }
    while (const dirent* ent = readdir(dir)) {
      if (ent->d_name[0] != '.') unlinkat(dirfd(dir), ent->d_name, 0);
    }
    closedir(dir);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
  }

  int base_fd_;
  int levels_ = 0;
  std::vector<std::string> want_;
};

// The walk's outcome as text: one path per line, or "error: <message>".
std::string WalkText(const std::string& root) {
  auto got = Walk(root);
  if (!got) return "error: " + got.error().Message();
  std::string out;
  for (const FileEntry& e : *got) out += e.rel_path + "\n";
  return out;
}

TEST(WalkTest, KeepsOnlyCandidateRegularFiles) {
  TempTree t;
  t.File("a/IMG_1.JPG", 1234);
  t.File(".hidden/x.jpg");
  t.File("a/.x.jpg");
  t.File("@eaDir/y.jpg");
  t.File("deep/#recycle/r.jpg");
  t.File("deep/System Volume Information/s.jpg");
  t.File("b/notes.txt");
  t.File("x.orf");
  t.File("dir.jpg/inner.png");  // a folder with a media name is not a file
  t.File("deep/er/est/v.MOV");
  fs::create_symlink(t.P("a/IMG_1.JPG"), t.P("c.jpg"));
  fs::create_directory_symlink(t.P("a"), t.P("linked"));
  fs::create_directory_symlink("/", t.P("up"));
  ASSERT_EQ(mkfifo(t.P("x.mp4").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = {}};
  std::string sock_path = t.P("s.jpg");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto got = Walk(t.dir());
  close(sock);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Paths(*got),
            (std::vector<std::string>{"a/IMG_1.JPG", "deep/er/est/v.MOV", "dir.jpg/inner.png"}));
  EXPECT_EQ((*got)[0].size, 1234);
}

TEST(WalkTest, BackslashNamesAreSkippedAndLogged) {
  TempTree t;
  t.File("a\\b/y.jpg");
  t.File("x\\y.jpg");
  t.File("a/b/y.jpg");
  t.File("n\\otes.txt");  // not a candidate either way: no log line
  std::vector<std::string> lines;
  base::LogCapture capture([&lines](std::string_view line) { lines.emplace_back(line); });

  auto got = Walk(t.dir());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"a/b/y.jpg"}));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "跳过名称含反斜杠的条目: " + Quote(t.P("a\\b")),
                       "跳过名称含反斜杠的条目: " + Quote(t.P("x\\y.jpg")),
                   }));
}

TEST(WalkTest, SizeAndSecondTruncatedModTime) {
  TempTree t;
  t.File("a.jpg", 10);
  t.File("b.jpg", 20);
  const time_t noon = 1700049600;  // 12:00:00 UTC
  const timespec a_times[2] = {{noon, 0}, {noon, 900'000'000}};
  const timespec b_times[2] = {{noon, 0}, {noon, 100'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, t.P("a.jpg").c_str(), a_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, t.P("b.jpg").c_str(), b_times, 0), 0);

  auto got = Walk(t.dir());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].mod_time, (*got)[1].mod_time);
  EXPECT_EQ((*got)[0].mod_time.time_since_epoch(), std::chrono::seconds(noon));
  EXPECT_EQ((*got)[0].size, 10);
  EXPECT_EQ((*got)[1].size, 20);
}

TEST(WalkTest, RootItselfIsNeverSkippedAndLinksAreResolved) {
  TempTree t;
  t.File(".dotroot/a/IMG.JPG");
  t.File("@eaDir/y.jpg");
  fs::create_directory_symlink(t.P(".dotroot"), t.P("alias"));

  EXPECT_EQ(WalkText(t.P(".dotroot")), "a/IMG.JPG\n");
  EXPECT_EQ(WalkText(t.P("@eaDir")), "y.jpg\n");
  EXPECT_EQ(WalkText(t.P("alias")), "a/IMG.JPG\n");  // the root's own link is resolved
}

TEST(WalkTest, BadRoots) {
  TempTree t;
  t.File("plain.jpg");

  EXPECT_EQ(WalkText(t.P("plain.jpg")),
            "error: scan root " + Quote(t.P("plain.jpg")) + " is not a directory");
  EXPECT_EQ(WalkText(t.P("gone")), "error: scan root " + Quote(t.P("gone")) + ": lstat " +
                                       t.P("gone") + ": no such file or directory");
  auto got = Walk(t.P("gone"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
}

TEST(WalkTest, UnreadableSubdirectoryIsSkipped) {
  TempTree t;
  t.File("ok/a.jpg");
  t.File("locked/b.jpg");
  t.File("locked/inner/c.jpg");
  t.File("z.heic");
  ASSERT_EQ(chmod(t.P("locked").c_str(), 0), 0);

  EXPECT_EQ(RunUnprivileged([&t] { return WalkText(t.dir()); }), "ok/a.jpg\nz.heic\n");
}

TEST(WalkTest, UnreadableRootFails) {
  TempTree t;
  t.File("root/a.jpg");
  ASSERT_EQ(chmod(t.P("root").c_str(), 0), 0);

  EXPECT_EQ(RunUnprivileged([&t] { return WalkText(t.P("root")); }),
            "error: read scan root " + Quote(t.P("root")) + ": open " + t.P("root") +
                ": permission denied");
}

// 20,000 levels, each with two more folders that may be read before or
// after the deeper level: depth costs neither stack nor one descriptor per
// level, even with only a few to spare.
TEST(WalkTest, TwentyThousandLevelsWithFewDescriptors) {
  TempTree t(DeepTreeParent());
  t.Dir("root");
  DeepTree deep(t.P("root"), 20000, 1000);
  ASSERT_EQ(symlink("/", (t.P("root") + "/d/d/e/up").c_str()), 0);

  const std::string plain = WalkText(t.P("root"));
  const std::string limited = RunWithFewDescriptors(24, [&t] { return WalkText(t.P("root")); });

  EXPECT_EQ(plain, deep.Want());
  EXPECT_EQ(limited, deep.Want());
}

// A folder that cannot be opened for want of descriptors fails the root:
// skipping it would report its files gone.
TEST(WalkTest, OutOfDescriptorsFailsTheRoot) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type check probes memory through a pipe; with no descriptor left
  // it reports a fault that is not there.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempTree t;
  t.File("root/a/b.jpg");
  t.File("root/c.jpg");

  const std::string got = RunWithFewDescriptors(2, [&t] { return WalkText(t.P("root")); });

  EXPECT_EQ(got, "error: read scan root " + Quote(t.P("root")) + ": dup " + t.P("root/a") +
                     ": too many open files");
}

// A folder whose descriptor was given up is entered again by name; if it has
// been replaced since it was read (by another folder, or by a link), the
// rest of it is skipped rather than taken from the newcomer.
TEST(WalkTest, FolderReplacedMidWalkIsNotEnteredAgain) {
  for (bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "replaced by a link" : "replaced by a folder");
    TempTree t;
    t.Dir("root");
    t.File("outside/p0/intruder.jpg");
    t.File("outside/p1/intruder.jpg");
    t.File("outside/p2/intruder.jpg");
    t.File("outside/p3/intruder.jpg");
    // Thirty levels c/c/..., each with leaves p0-p3 holding a photo: more
    // folders with work left than the walk keeps descriptors for.
    std::string chain;
    for (int level = 0; level < 30; ++level) {
      chain += level ? "/c" : "c";
      for (int leaf = 0; leaf < 4; ++leaf) {
        t.File("root/" + chain + "/p" + std::to_string(leaf) + "/f.jpg");
      }
    }
    std::set<std::string> read;
    bool swapped = false;
    auto after_read = [&](std::string_view rel) {
      read.emplace(rel);
      if (rel != chain || swapped) return;
      // At the bottom: replace the shallowest level that still has leaves
      // to walk.
      std::string level;
      for (int depth = 0; depth < 10 && !swapped; ++depth) {
        level += (depth ? "/" : "") + std::string("c");
        bool pending = false;
        for (int leaf = 0; leaf < 4; ++leaf) {
          pending |= !read.contains(level + "/p" + std::to_string(leaf));
        }
        if (!pending) continue;
        const std::string path = t.P("root/" + level);
        ASSERT_EQ(rename(path.c_str(), t.P("moved").c_str()), 0);
        if (by_link) {
          ASSERT_EQ(symlink(t.P("outside").c_str(), path.c_str()), 0);
        } else {
          fs::copy(t.P("outside"), path, fs::copy_options::recursive);
        }
        swapped = true;
      }
    };

    auto got = internal::WalkObserved(t.P("root"), after_read);

    ASSERT_TRUE(swapped);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    for (const FileEntry& e : *got) {
      EXPECT_FALSE(e.rel_path.ends_with("intruder.jpg")) << e.rel_path;
    }
    // Every leaf read before the swap is listed.
    for (const std::string& rel : read) {
      if (rel.ends_with("/p0") || rel.ends_with("/p1") || rel.ends_with("/p2") ||
          rel.ends_with("/p3")) {
        EXPECT_TRUE(std::any_of(got->begin(), got->end(), [&](const FileEntry& e) {
          return e.rel_path == rel + "/f.jpg";
        })) << rel;
      }
    }
  }
}

TEST(RootsTest, PrefixesAndSortsAcrossRoots) {
  TempTree t;
  t.File("p/a/IMG_1.JPG");
  t.File("p/.hidden/x.jpg");
  t.File("q/b.png");
  t.File("r/c.mov");

  RootsResult got = Roots({{"Holiday", t.P("p")}, {"/Trips/", t.P("q")}, {"A", t.P("r")}});

  EXPECT_FALSE(got.err.has_value());
  EXPECT_TRUE(got.failures.empty());
  EXPECT_EQ(Paths(got.entries),
            (std::vector<std::string>{"A/c.mov", "Holiday/a/IMG_1.JPG", "Trips/b.png"}));
}

// A folder with many candidates has them stat'ed side by side: each file
// keeps its own size and time, and whatever is not a regular file is still
// passed over.
TEST(RootsTest, LargeFolderKeepsEachFilesStat) {
  TempTree t;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "big/p" + std::to_string(1000 + i) + ".jpg";
    t.File(rel, static_cast<size_t>(i));
    const timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, t.P(rel).c_str(), times, 0), 0);
    want.push_back(rel);
  }
  t.Dir("big/folder.jpg");
  fs::create_symlink(t.P("big/p1000.jpg"), t.P("big/link.jpg"));
  ASSERT_EQ(mkfifo(t.P("big/fifo.mov").c_str(), 0644), 0);
  t.File("big/notes.txt", 7);

  RootsResult got = Roots({{"", t.P("")}});

  ASSERT_FALSE(got.err.has_value());
  EXPECT_EQ(Paths(got.entries), want);
  for (size_t i = 0; i < got.entries.size() && i < want.size(); ++i) {
    EXPECT_EQ(got.entries[i].size, static_cast<int64_t>(i)) << want[i];
    EXPECT_EQ(got.entries[i].mod_time.time_since_epoch(), std::chrono::seconds(1600000000 + i))
        << want[i];
  }
}

// Files come out in byte order of their whole paths however folders and
// files are named: a folder "a" ranks as "a/", after "a.jpg" and "a-b.jpg"
// but before "a0.jpg", and bytes above 0x7f rank last. Enough folders and a
// folder large enough that the stat threads share them.
TEST(RootsTest, ByteOrderOfWholePathsWhateverTheNames) {
  TempTree t;
  std::map<std::string, int64_t> want;  // path -> size
  auto file = [&](const std::string& rel) {
    const auto size = static_cast<int64_t>(want.size());
    t.File("root/" + rel, static_cast<size_t>(size));
    want.emplace(rel, size);
  };
  for (const char* rel : {"a.jpg", "a-b.jpg", "a0.jpg", "a/x.jpg", "a/b.jpg", "a/b/c.jpg",
                          "a/b-c/d.jpg", "a/b0.jpg", "a b/c.jpg", "ab.jpg", "ab/a.jpg", "A.jpg",
                          "\xc3\xa9.jpg", "z/\xc3\xbc.png", "z.jpg", "z0/y.jpg", "0.jpg"}) {
    file(rel);
  }
  for (int i = 0; i < 700; ++i) file("big/p" + std::to_string(i) + ".jpg");
  for (int d = 0; d < 50; ++d) {
    for (int i = 0; i < 3; ++i) file("f" + std::to_string(d) + "/" + std::to_string(i) + ".heic");
  }
  std::vector<std::string> paths;
  for (const auto& [path, size] : want) paths.push_back(path);  // std::map: byte order

  RootsResult roots = Roots({{"", t.P("root")}});
  auto walked = Walk(t.P("root"));

  ASSERT_FALSE(roots.err.has_value());
  ASSERT_TRUE(walked.has_value()) << walked.error().Message();
  EXPECT_EQ(Paths(roots.entries), paths);
  EXPECT_EQ(Paths(*walked), paths);
  for (const FileEntry& e : roots.entries) EXPECT_EQ(e.size, want[e.rel_path]) << e.rel_path;
}

// The stat threads hold a descriptor per folder waiting to be stat'ed; a
// walk short of descriptors waits for them to give theirs back rather than
// failing the root.
TEST(RootsTest, FewDescriptorsWaitForTheStatThreads) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type check probes memory through a pipe; with no descriptor left
  // it reports a fault that is not there.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempTree t;
  std::string want;
  for (int d = 10; d < 70; ++d) {
    for (int i = 100; i < 400; ++i) {
      const std::string rel = "d" + std::to_string(d) + "/p" + std::to_string(i) + ".jpg";
      t.File("root/" + rel);
      want += rel + "\n";
    }
  }

  // The root's, a folder's and the copy it is read through, and one more.
  const std::string got = RunWithFewDescriptors(4, [&t] {
    RootsResult result = Roots({{"", t.P("root")}});
    if (result.err) return "error: " + result.err->Message();
    if (!result.failures.empty()) return "failed: " + result.failures[0].err.Message();
    std::string out;
    for (const FileEntry& e : result.entries) out += e.rel_path + "\n";
    return out;
  });

  EXPECT_EQ(got, want);
}

// A root without files between others adds nothing and moves nothing.
TEST(RootsTest, RootsWithoutFilesBesideOthers) {
  TempTree t;
  t.File("b/x.jpg");
  t.File("d/y.jpg");
  t.Dir("a");
  t.Dir("c/empty");
  t.Dir("e");

  RootsResult got =
      Roots({{"A", t.P("a")}, {"B", t.P("b")}, {"C", t.P("c")}, {"D", t.P("d")}, {"E", t.P("e")}});

  EXPECT_FALSE(got.err.has_value());
  EXPECT_TRUE(got.failures.empty());
  EXPECT_EQ(Paths(got.entries), (std::vector<std::string>{"B/x.jpg", "D/y.jpg"}));
}

TEST(RootsTest, AnonymousRootAddsNoPrefix) {
  TempTree t;
  t.File("p/a/IMG_1.JPG");

  RootsResult got = Roots({{"", t.P("p")}});

  EXPECT_EQ(Paths(got.entries), (std::vector<std::string>{"a/IMG_1.JPG"}));
}

// The caller's hook runs before each line the walk logs, so it can put its
// own lines first.
TEST(RootsTest, BeforeLogComesBeforeEachLineOfTheWalk) {
  TempTree t;
  t.File("p/x\\y.jpg");
  t.File("q/a\\b/c.jpg");
  t.File("q/ok.jpg");
  std::vector<std::string> lines;
  base::LogCapture capture([&lines](std::string_view line) { lines.emplace_back(line); });

  RootsResult got =
      Roots({{"P", t.P("p")}, {"Q", t.P("q")}}, [&lines] { lines.emplace_back("hook"); });

  EXPECT_EQ(Paths(got.entries), (std::vector<std::string>{"Q/ok.jpg"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "hook",
                       "跳过名称含反斜杠的条目: " + Quote(t.P("p/x\\y.jpg")),
                       "hook",
                       "跳过名称含反斜杠的条目: " + Quote(t.P("q/a\\b")),
                   }));
}

TEST(RootsTest, MissingRootDoesNotStopTheOthers) {
  TempTree t;
  t.File("p/a.jpg");

  RootsResult got = Roots({{"b", t.P("p")}, {"a", t.P("unplugged")}});

  EXPECT_FALSE(got.err.has_value());
  EXPECT_EQ(Paths(got.entries), (std::vector<std::string>{"b/a.jpg"}));
  ASSERT_EQ(got.failures.size(), 1u);
  EXPECT_EQ(got.failures[0].name, "a");
  EXPECT_EQ(got.failures[0].path, t.P("unplugged"));
  EXPECT_TRUE(got.failures[0].err.Message().starts_with("scan root " + Quote(t.P("unplugged"))))
      << got.failures[0].err.Message();
}

TEST(RootsTest, EveryRootFailing) {
  TempTree t;

  RootsResult got = Roots({{"z", t.P("z")}, {"m", t.P("m")}});

  EXPECT_TRUE(got.entries.empty());
  ASSERT_EQ(got.failures.size(), 2u);
  EXPECT_EQ(got.failures[0].name, "m");
  EXPECT_EQ(got.failures[1].name, "z");
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->Message(), "全部扫描根都不可用（2 个）: scan root " + Quote(t.P("m")) +
                                    ": lstat " + t.P("m") + ": no such file or directory");
  EXPECT_TRUE(base::Is(*got.err, base::ErrNotExist));
}

TEST(RootsTest, EmptyMap) {
  RootsResult got = Roots({});

  EXPECT_TRUE(got.entries.empty());
  EXPECT_TRUE(got.failures.empty());
  EXPECT_FALSE(got.err.has_value());
}

TEST(RootUnavailableTest, OnlyAMissingPath) {
  TempTree t;
  t.File("f");

  EXPECT_FALSE(RootUnavailable(""));
  EXPECT_FALSE(RootUnavailable(t.dir()));
  EXPECT_TRUE(RootUnavailable(t.P("gone")));
  EXPECT_FALSE(RootUnavailable(t.P("f/under-a-file")));  // not a directory, not missing
}

TEST(RootPrefixTest, Cases) {
  EXPECT_EQ(RootPrefix(""), "");
  EXPECT_EQ(RootPrefix("/"), "");
  EXPECT_EQ(RootPrefix("//"), "");
  EXPECT_EQ(RootPrefix("Holiday"), "Holiday/");
  EXPECT_EQ(RootPrefix("/Trips/"), "Trips/");
  EXPECT_EQ(RootPrefix("//a b//"), "a b/");
}

}  // namespace
}  // namespace korvalin::catalog
