#include "internal/catalog/catalog.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "testing/temp_dir.h"

namespace korvalin::catalog {
namespace {

namespace fs = std::filesystem;
using base::Quote;
using scan::FileEntry;

constexpr uid_t kNobody = 65534;

class TempTree {
 public:
  TempTree() : dir_(fs::canonical(temp_.Path()).string()) {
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
  korvalin::fixtures::ScopedTempDir temp_{"catalog"};  // removed even where a test locked it
  std::string dir_;
};

std::vector<std::string> Paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.rel_path);
  return out;
}

// Runs `fn` as the unprivileged user when this process is root (file modes
// mean nothing to root), in a child so the test process keeps its rights.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(3);
    }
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

TEST(RootsTest, AnonymousRootAddsNoPrefix) {
  TempTree t;
  t.File("p/a/IMG_1.JPG");

  RootsResult got = Roots({{"", t.P("p")}});

  EXPECT_EQ(Paths(got.entries), (std::vector<std::string>{"a/IMG_1.JPG"}));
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
