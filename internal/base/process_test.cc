/*
 * Exercises RunProcess, LookPath and PipedProcess against real child programs, mostly short
 * /bin/sh scripts. The exit codes, signals, flags and error texts they produce are compared with
 * exact expected values. MustRun, MustStart and MustReadLine record an unexpected failure and then
 * return an empty value, so a test asserts before it dereferences what they gave. Scripts whose
 * leftover process matters print its pid, and ProcessEnds watches that pid from outside. The tests
 * need a Linux system with /proc, pidfds and the usual shell tools.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "testing/temp_dir.h"

namespace korvalin::base {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;

ProcessOptions Shell(std::string script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", std::move(script)};
  return options;
}

// A failed start is recorded here and then becomes a default ProcessResult. That one carries no
// error, so its Ok() is true and its exit_code is -1; the recorded failure is what marks the test.
ProcessResult MustRun(const ProcessOptions& options) {
  auto result = RunProcess(options);
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  return result.has_value() ? std::move(*result) : ProcessResult();
}

// True when `pid` (not our child) has ended or ends within a few seconds: a
// killed process may still be finishing its exit when our pipes close, and a
// surviving `sleep 30` would not end in time.
bool ProcessEnds(pid_t pid) {
  // waitpid works only on our own children, so a grandchild is watched through a pidfd, which
  // turns readable when the process ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone and reaped, which counts as ended; another errno says
  // nothing about it and counts as failure.
  if (pidfd < 0) return errno == ESRCH;
  pollfd exited{pidfd, POLLIN, 0};
  const int ready = ::poll(&exited, 1, 10'000);
  ::close(pidfd);
  // A timeout gives 0 and a poll error -1; both mean the end was not seen.
  return ready == 1;
}

TEST(RunProcessTest, CapturesOutputAndExitStatus) {
  ProcessResult ok = MustRun(Shell("echo out; echo err >&2"));
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  ProcessResult failed = MustRun(Shell("echo partial; exit 3"));
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.error->Message(), "exit status 3");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.term_signal, 0);
  EXPECT_EQ(failed.out, "partial\n");
}

TEST(RunProcessTest, SignalsUseGoNames) {
  struct Case {
    const char* name;
    int number;
    const char* want;
  };
  const Case kCases[] = {
      {"HUP", SIGHUP, "signal: hangup"},       {"INT", SIGINT, "signal: interrupt"},
      {"KILL", SIGKILL, "signal: killed"},     {"USR1", SIGUSR1, "signal: user defined signal 1"},
      {"TERM", SIGTERM, "signal: terminated"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // $$ is the shell's own pid, so for "HUP" the script is `kill -HUP $$` and the shell ends
    // itself by that signal.
    ProcessResult result = MustRun(Shell(std::string("kill -") + c.name + " $$"));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.error->Message(), c.want);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.term_signal, c.number);
  }
}

TEST(RunProcessTest, OutputBeyondTheCapIsDrained) {
  // head must get rid of all 3,000,000 bytes before the shell reaches `echo done`. If reading
  // stopped at the cap with the pipe still open, head would block on the full pipe and "done"
  // would never arrive.
  ProcessOptions options = Shell("head -c 3000000 /dev/zero; echo done >&2");
  options.max_output = 1000;

  ProcessResult result = MustRun(options);

  EXPECT_TRUE(result.Ok());
  // The cap keeps the first 1000 bytes. The expected value is built by count because a literal of
  // NULs would end at the first one.
  EXPECT_EQ(result.out, std::string(1000, '\0'));
  EXPECT_EQ(result.err, "done\n");
}

TEST(RunProcessTest, StandardInput) {
  ProcessOptions echo;
  echo.argv = {"cat"};
  echo.stdin_data = std::string(3 << 20, 'x');  // far more than a pipe holds
  // cat writes while it reads, so both pipes fill up. Input and output have to be served together:
  // writing all 3 MiB before reading anything would leave both sides waiting for each other.
  ProcessResult echoed = MustRun(echo);
  EXPECT_TRUE(echoed.Ok());
  EXPECT_EQ(echoed.out.size(), echo.stdin_data->size());
  EXPECT_EQ(echoed.out, *echo.stdin_data);

  // A child that never reads its input: no hang, and no SIGPIPE for us.
  ProcessOptions ignoring = Shell("exec 0<&-; echo closed");
  ignoring.stdin_data = std::string(3 << 20, 'x');
  EXPECT_EQ(MustRun(ignoring).out, "closed\n");

  // Without stdin_data the child reads /dev/null, so cat meets the end of input at once instead of
  // waiting on our own standard input.
  ProcessOptions none;
  none.argv = {"cat"};
  ProcessResult empty = MustRun(none);
  EXPECT_TRUE(empty.Ok());
  EXPECT_EQ(empty.out, "");
}

TEST(RunProcessTest, DeadlineKillsTheWholeGroup) {
  // The grandchild shares the group and the output pipe.
  ProcessOptions options = Shell("sleep 30 & echo $!; wait");
  options.timeout = 300ms;

  ProcessResult result = MustRun(options);

  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.cancelled);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(), "signal: terminated");
  // The deadline may strike before the shell has printed the pid, so empty output is accepted and
  // the grandchild is then not checked.
  if (!result.out.empty()) {
    EXPECT_TRUE(ProcessEnds(std::stoi(result.out)));
  }
}

TEST(RunProcessTest, DeadlineEscalatesToKill) {
  // Both the shell and its child ignore SIGTERM.
  ProcessOptions options = Shell("trap '' TERM; sleep 30 & echo $!; wait");
  // An ignored signal stays ignored across fork and exec, so sleep inherits the trap. SIGTERM at
  // 300 ms changes nothing and SIGKILL follows 2 s later, so this test takes about 2.3 s.
  options.timeout = 300ms;

  ProcessResult result = MustRun(options);

  EXPECT_TRUE(result.timed_out);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(), "signal: killed");
  if (!result.out.empty()) {
    EXPECT_TRUE(ProcessEnds(std::stoi(result.out)));
  }
}

TEST(RunProcessTest, CancellationKillsTheChild) {
  const korvalin::fixtures::ScopedTempDir temp("base_process");
  const std::string& dir = temp.Path();
  const std::string fifo = dir + "/ready";
  // The FIFO has to exist before either side opens it. Otherwise the shell's redirection would
  // create a plain file, and the reader could fail to open it and cancel too early.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CancelSource source;
  ProcessOptions options = Shell("echo ready > '" + fifo + "'; sleep 30");
  options.cancel = source.Token();
  // Cancel once the child says it is running.
  auto canceller = std::async(std::launch::async, [&] {
    // Opening a FIFO for reading blocks until a writer opens it, so this thread cannot reach
    // Cancel() before the child runs its echo.
    std::ifstream ready(fifo);
    std::string word;
    ready >> word;
    source.Cancel();
  });

  ProcessResult result = MustRun(options);
  canceller.get();

  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(), "signal: terminated");
}

TEST(RunProcessTest, AlreadyCancelledStartsNothing) {
  CancelSource source;
  source.Cancel();
  // This script would succeed if it ran, so the error below shows that the token was looked at
  // before the start. RunProcess reports this case as a result, not as a failed start, which is
  // why MustRun accepts it.
  ProcessOptions options = Shell("exit 0");
  options.cancel = source.Token();

  ProcessResult result = MustRun(options);

  EXPECT_TRUE(result.cancelled);
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.error->Message(), "context canceled");
}

TEST(RunProcessTest, EnvironmentAndDirectory) {
  ::setenv("KORVALIN_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(MustRun(Shell("echo $KORVALIN_PROCESS_TEST")).out, "inherited\n");

  ProcessOptions own_env = Shell("echo \"$FOO|$KORVALIN_PROCESS_TEST\"");
  own_env.env = std::vector<std::string>{"FOO=bar"};
  // The given environment replaces ours instead of adding to it, so the variable set above expands
  // to nothing.
  EXPECT_EQ(MustRun(own_env).out, "bar|\n");

  const korvalin::fixtures::ScopedTempDir temp("base_process");
  const std::string& dir = temp.Path();
  char real[PATH_MAX];
  // `pwd -P` prints the path with symbolic links resolved, so the expected path is resolved too; a
  // temporary directory behind a link would not match otherwise.
  ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
  ProcessOptions in_dir = Shell("pwd -P");
  in_dir.dir = dir;
  EXPECT_EQ(MustRun(in_dir).out, std::string(real) + "\n");
}

TEST(RunProcessTest, ChildGetsOnlyItsStandardDescriptors) {
  // An ignored SIGPIPE would pass through exec to the child, which makes the check of the child's
  // signal mask at the end meaningful.
  IgnoreSigpipe();
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);

  ProcessOptions list;
  list.argv = {"ls", "/proc/self/fd"};
  ProcessResult fds = MustRun(list);
  ::close(leaked);

  // 3 is the directory ls itself reads.
  EXPECT_EQ(fds.out, "0\n1\n2\n3\n");

  // We ignore SIGPIPE; the child must not.
  ProcessResult status = MustRun(Shell("grep SigIgn /proc/self/status"));
  // The line holds a hexadecimal mask in which signal n is bit n-1. SIGPIPE is 13, so its bit is
  // 12, or 0x1000. stoull skips the tab after the colon.
  const uint64_t ignored = std::stoull(status.out.substr(status.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u);
}

TEST(RunProcessTest, StartFailuresUseGoTexts) {
  ProcessOptions missing;
  missing.argv = {"korvalin-no-such-program"};
  auto not_found = RunProcess(missing);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().Message(),
            R"(exec: "korvalin-no-such-program": executable file not found in $PATH)");

  const korvalin::fixtures::ScopedTempDir temp("base_process");
  const std::string& dir = temp.Path();
  const std::string script = dir + "/not-executable";
  // Mode 0644 has no execute bit for anyone, so exec is refused even when the tests run as root.
  ASSERT_TRUE(WriteFileAtomic(script, "#!/bin/sh\n", 0644).has_value());
  ProcessOptions not_executable;
  not_executable.argv = {script};
  auto denied = RunProcess(not_executable);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "fork/exec " + script + ": permission denied");
  EXPECT_TRUE(Is(denied.error(), ErrPermission));

  ProcessOptions bad_dir = Shell("exit 0");
  bad_dir.dir = dir + "/missing";
  auto no_dir = RunProcess(bad_dir);
  ASSERT_FALSE(no_dir.has_value());
  // The text names the program although the working directory is what is missing: a failed change
  // of directory counts as a failed start.
  EXPECT_EQ(no_dir.error().Message(), "fork/exec /bin/sh: no such file or directory");
}

TEST(LookPathTest, SearchesPathLikeGo) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value()) << sh.error().Message();
  EXPECT_THAT(*sh, EndsWith("/sh"));
  // The arrow binds tighter than the star, so this reads the first character of the path: the
  // result must be absolute.
  EXPECT_EQ(*sh->begin(), '/');
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");

  auto absent = LookPath("/korvalin/absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(),
            R"(exec: "/korvalin/absent": stat /korvalin/absent: no such file or directory)");
  EXPECT_TRUE(Is(absent.error(), ErrNotExist));

  auto directory = LookPath("/");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), R"(exec: "/": is a directory)");
}

std::unique_ptr<PipedProcess> MustStart(ProcessOptions options) {
  auto started = PipedProcess::Start(std::move(options));
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  return started.has_value() ? std::move(*started) : nullptr;
}

// nullopt stands for both the end of the output and a failed read; only the failed read also
// records a test failure.
std::optional<std::string> MustReadLine(PipedProcess& child, size_t max_line = 1 << 20) {
  auto line = child.ReadLine(max_line);
  EXPECT_TRUE(line.has_value()) << line.error().Message();
  return line.has_value() ? *line : std::nullopt;
}

TEST(PipedProcessTest, AnswersLineByLineThenEnds) {
  // The loop runs until its input ends, so the lines after it appear only once CloseInput is
  // called. They cover an ending of "\r\n" and a last line with no line feed.
  auto child = MustStart(Shell(
      "echo ready >&2; while read -r line; do echo \"got $line\"; done; printf 'tail\\r\\nlast'; "
      "exit 4"));
  ASSERT_NE(child, nullptr);

  for (const std::string word : {"one", "two"}) {
    ASSERT_TRUE(child->Write(word + "\n").has_value());
    EXPECT_EQ(MustReadLine(*child), "got " + word);
  }
  child->CloseInput();
  EXPECT_TRUE(child->InputClosed());
  EXPECT_EQ(MustReadLine(*child), "tail");
  EXPECT_EQ(MustReadLine(*child), "last");
  EXPECT_EQ(MustReadLine(*child), std::nullopt);

  ProcessResult result = child->Wait();
  EXPECT_EQ(result.exit_code, 4);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->Message(), "exit status 4");
  EXPECT_EQ(result.err, "ready\n");
  EXPECT_EQ(child->Stderr(), "ready\n");
  EXPECT_EQ(child->Wait().exit_code, 4);  // a second wait only repeats the result
}

TEST(PipedProcessTest, FailuresOfTheStreams) {
  // The format prints 100 zeros and a line feed, so the limit of 99 below is one byte too small.
  auto child = MustStart(Shell("printf '%0100d\\n' 0; echo bye >&2"));
  ASSERT_NE(child, nullptr);

  auto too_long = child->ReadLine(99);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "bufio.Scanner: token too long");
  // A line that was too long does not spoil the child: Wait drops the remaining output and still
  // reports exit status 0.
  EXPECT_TRUE(child->Wait().Ok());

  // The child is gone: writing to it is a broken pipe, not a SIGPIPE.
  auto gone = MustStart(Shell("exit 0"));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(MustReadLine(*gone), std::nullopt);
  (void)gone->Wait();  // only the reaping matters here
  // Wait has closed our end of the input, so the text differs from the broken pipe below, where
  // our end is still open.
  auto written = gone->Write("late\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "write |1: file already closed");

  auto deaf = MustStart(Shell("exec 0<&-; sleep 0.2"));
  ASSERT_NE(deaf, nullptr);
  // 1 MiB is more than a default pipe holds, so even a write that begins before the shell closes
  // its input cannot complete.
  std::string big(1 << 20, 'x');
  auto refused = deaf->Write(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "write |1: broken pipe");
}

TEST(PipedProcessTest, CancellingOrDroppingEndsTheChild) {
  CancelSource cancel;
  // exec keeps the pid, so the number the shell prints is also that of the sleep.
  ProcessOptions options = Shell("echo $$; exec sleep 30");
  options.cancel = cancel.Token();
  auto child = MustStart(options);
  ASSERT_NE(child, nullptr);
  const std::optional<std::string> pid = MustReadLine(*child);
  ASSERT_TRUE(pid.has_value());

  cancel.Cancel();
  EXPECT_EQ(MustReadLine(*child), std::nullopt);
  ProcessResult result = child->Wait();
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.Ok());

  auto dropped = MustStart(Shell("echo $$; exec sleep 30"));
  ASSERT_NE(dropped, nullptr);
  const std::optional<std::string> dropped_pid = MustReadLine(*dropped);
  ASSERT_TRUE(dropped_pid.has_value());
  dropped.reset();
  EXPECT_TRUE(ProcessEnds(std::stoi(*dropped_pid)));

  CancelSource already;
  already.Cancel();
  ProcessOptions late = Shell("true");
  late.cancel = already.Token();
  // There is no child to hand back, so Start fails here, where RunProcess would return a result
  // marked as cancelled.
  auto refused = PipedProcess::Start(late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "context canceled");
}

}  // namespace
}  // namespace korvalin::base
