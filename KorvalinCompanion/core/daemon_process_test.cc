// The child launcher with real processes: the built daemon started with the
// companion's argument list on a free loopback port and stopped in order,
// programs that cannot start, children that end on their own, and a daemon
// whose companion is killed.

#include "KorvalinCompanion/core/daemon_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fx = fixtures;
namespace kt = korvalin::fixtures;
using namespace std::chrono_literals;

TEST(MergedDaemonEnvironmentTest, InheritedThenExitWithParentThenTheCallersEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> inherited;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing given: the marker is added",
       {"PATH=/bin", "HOME=/h"},
       {},
       {"PATH=/bin", "HOME=/h", "KORVALIN_EXIT_WITH_PARENT=1"}},
      {"an inherited marker is set to 1 where it stands",
       {"KORVALIN_EXIT_WITH_PARENT=0", "PATH=/bin"},
       {},
       {"KORVALIN_EXIT_WITH_PARENT=1", "PATH=/bin"}},
      {"a given marker replaces the 1",
       {"PATH=/bin"},
       {{"KORVALIN_EXIT_WITH_PARENT", "0"}},
       {"PATH=/bin", "KORVALIN_EXIT_WITH_PARENT=0"}},
      {"a given entry replaces an inherited one of the same name, new ones follow",
       {"KORVALIN_API_BASE=https://old/v1/", "A=1"},
       {{"KORVALIN_API_BASE", "https://api.example/v1/"}, {"KV_FACE_MODELS", "/m"}},
       {"KORVALIN_API_BASE=https://api.example/v1/", "A=1", "KORVALIN_EXIT_WITH_PARENT=1",
        "KV_FACE_MODELS=/m"}},
      {"values may hold '=' and be empty; nameless entries are dropped",
       {"X=a=b", "=junk", "noequals", "E="},
       {},
       {"X=a=b", "E=", "KORVALIN_EXIT_WITH_PARENT=1"}},
      {"a later inherited duplicate keeps the first place",
       {"A=1", "A=2"},
       {},
       {"A=2", "KORVALIN_EXIT_WITH_PARENT=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergedDaemonEnvironment(c.inherited, c.overrides), c.want);
  }
}

// Points the test's own standard output and error at a file while a child is
// started, so that what the child writes to the streams it shares with us
// lands there.
class CapturedStdio {
 public:
  explicit CapturedStdio(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStdio() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_;
  int saved_err_;
};

TEST(PosixDaemonProcessTest, DaemonChildStartsWithTheMergedEnvironmentAndStopsInOrder) {
  kt::ScopedTempDir root("companion_child");
  const int port = kt::FreeLoopbackPort();
  const std::string log = root.File("daemon.log");
  ASSERT_EQ(::setenv("KORVALIN_TEST_INHERITED", "from-companion", 1), 0);
  ASSERT_EQ(::setenv("KORVALIN_API_BASE", "https://inherited.invalid/v1/", 1), 0);

  std::unique_ptr<PosixDaemonProcess> daemon;
  {
    CapturedStdio capture(log);
    auto started = PosixDaemonProcessLauncher().Start(
        fx::KorvalindBinary(), fx::ServeArguments(root.Path(), port),
        {{"KORVALIN_API_BASE", "https://api.korvalin.test/v1/"}});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    daemon = std::move(*started);
  }
  ASSERT_TRUE(fx::WaitFor([&] { return fx::Listening(port) || !daemon->IsRunning(); }));
  ASSERT_TRUE(daemon->IsRunning()) << fx::ReadText(log);

  const std::vector<std::string> env = fx::ProcessEnviron(daemon->Pid());
  EXPECT_THAT(env, Contains("KORVALIN_EXIT_WITH_PARENT=1"));
  EXPECT_THAT(env, Contains("KORVALIN_TEST_INHERITED=from-companion"));
  EXPECT_THAT(env, Contains("KORVALIN_API_BASE=https://api.korvalin.test/v1/"));
  EXPECT_THAT(env, Not(Contains("KORVALIN_API_BASE=https://inherited.invalid/v1/")));
  // The argument vector as given, the program's path first and only once.
  const std::string cmdline = fx::ReadText("/proc/" + std::to_string(daemon->Pid()) + "/cmdline");
  EXPECT_TRUE(cmdline.starts_with(fx::KorvalindBinary() + std::string(1, '\0') + "serve" +
                                  std::string(1, '\0') + "--token-file"))
      << cmdline;

  daemon->Terminate();
  const std::optional<ChildExit> exit = daemon->WaitForExit(fx::kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (ChildExit{0, 0})) << fx::ReadText(log);
  EXPECT_FALSE(daemon->IsRunning());
  EXPECT_THAT(fx::ReadText(log), HasSubstr(fx::kOrderlyStopLine));
  EXPECT_FALSE(fx::Listening(port));
  // Stopping a stopped child again is harmless.
  daemon->Terminate();
  EXPECT_EQ(daemon->WaitForExit(0ms), exit);
}

TEST(PosixDaemonProcessTest, ProgramsThatCannotStartFailAndLeaveNothingBehind) {
  kt::ScopedTempDir root("companion_bad_launch");
  fx::WriteText(root.File("not-executable"), "#!/bin/sh\nexit 0\n", 0644);
  std::filesystem::create_directories(root.File("a-directory"));
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {root.File("missing"), "fork/exec " + root.File("missing") + ": no such file or directory"},
      {root.File("not-executable"),
       "fork/exec " + root.File("not-executable") + ": permission denied"},
      {root.File("a-directory"), "fork/exec " + root.File("a-directory") + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto launched = PosixDaemonProcessLauncher().Launch(c.path, {"serve"}, {});
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().Message(), c.want);
    // No child at all, not even one waiting to be reaped.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(PosixDaemonProcessTest, ChildrenThatEndOnTheirOwnAreSeenAndReaped) {
  PosixDaemonProcessLauncher launcher;
  auto exits = launcher.Start("/bin/sh", {"-c", "exit 3"}, {});
  ASSERT_TRUE(exits.has_value());
  EXPECT_EQ((*exits)->WaitForExit(fx::kPatience), (ChildExit{3, 0}));
  EXPECT_FALSE((*exits)->IsRunning());

  auto killed = launcher.Start("/bin/sh", {"-c", "kill -KILL $$"}, {});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ((*killed)->WaitForExit(fx::kPatience), (ChildExit{-1, SIGKILL}));

  // IsRunning notices the end without anyone reaping first.
  auto quick = launcher.Start("/bin/true", {}, {});
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(fx::WaitFor([&] { return !(*quick)->IsRunning(); }));

  // A handle let go while its child runs: the child is neither signalled nor
  // left a zombie once it ends.
  kt::ScopedTempDir root("companion_let_go");
  auto running =
      launcher.Start("/bin/sh", {"-c", "sleep 0.3; echo done > " + root.File("out")}, {});
  ASSERT_TRUE(running.has_value());
  const int pid = (*running)->Pid();
  running->reset();
  EXPECT_TRUE(fx::WaitFor([&] { return fx::ProcessState(pid) == 0; }));
  EXPECT_EQ(fx::ReadText(root.File("out")), "done\n");
}

TEST(PosixDaemonProcessTest, DaemonEndsByItselfWhenItsCompanionIsKilled) {
  // The test adopts what its children leave, to see how the daemon ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  kt::ScopedTempDir root("companion_orphan");
  const int port = kt::FreeLoopbackPort();
  const std::vector<std::string> args = fx::ServeArguments(root.Path(), port);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t companion = ::fork();
  ASSERT_GE(companion, 0);
  if (companion == 0) {
    // The companion: launches its daemon, says which, and waits to be killed.
    ::close(report[0]);
    const int log = ::open(root.File("daemon.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    auto daemon = PosixDaemonProcessLauncher().Start(fx::KorvalindBinary(), args, {});
    const int pid = daemon.has_value() ? (*daemon)->Pid() : -1;
    [[maybe_unused]] ssize_t n = ::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  int daemon_pid = -1;
  ASSERT_EQ(::read(report[0], &daemon_pid, sizeof daemon_pid), static_cast<ssize_t>(sizeof(int)));
  ::close(report[0]);
  ASSERT_GT(daemon_pid, 0);
  ASSERT_TRUE(fx::WaitFor([&] { return fx::Listening(port) || fx::ProcessGone(daemon_pid); }));
  ASSERT_TRUE(fx::Listening(port)) << fx::ReadText(root.File("daemon.log"));

  ASSERT_EQ(::kill(companion, SIGKILL), 0);
  ASSERT_EQ(::waitpid(companion, nullptr, 0), companion);

  // Now ours: it must end on its own, in order.
  int status = 0;
  pid_t reaped = 0;
  ASSERT_TRUE(fx::WaitFor([&] {
    reaped = ::waitpid(daemon_pid, &status, WNOHANG);
    return reaped == daemon_pid;
  })) << "the daemon outlived its companion";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fx::Listening(port));
}

}  // namespace
}  // namespace korvalin::companion::core
