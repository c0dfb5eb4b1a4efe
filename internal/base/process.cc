/*
 * Finds a program, starts it in its own process group and collects its output, exit status or
 * signal. RunProcess makes the pipes, has Spawn start the child on their far ends and hands the
 * near ends to a Supervisor. The Supervisor runs one poll loop that writes the input, reads both
 * outputs, watches for cancellation and the deadline, and reaps the child. Its state moves one
 * way: running, SIGTERM sent (kill_at_ set), SIGKILL sent (killed_ set). The loop ends only after
 * both outputs have closed and the child has been reaped.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/path.h"

extern char** environ;

namespace korvalin::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kKillDelay = std::chrono::seconds(2);
// Without a pidfd the child's exit is noticed by polling this often.
constexpr int kReapPollMs = 20;

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec from the moment they exist, so a child started by another thread in
// between cannot inherit them.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::Os("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Go's names of the Linux signals, as "signal: ..." texts print them.
std::string SignalName(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The empty entry 0 puts each name at its signal's number: 9 is "killed" and 15 "terminated".
  // Numbers past the table, such as 35, give "signal 35".
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return std::string(kNames[sig]);
  return "signal " + std::to_string(sig);
}

// Go's findExecutable: nullopt when `path` is an executable file, else why not.
std::optional<Error> CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Os("stat", path, errno);
  // Has to come before the access test, since directories usually carry the execute bit too.
  if (S_ISDIR(st.st_mode)) return Error::New("is a directory");
  // Asks with the effective user and group, which are the ones exec goes by.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ErrPermission;
  return std::nullopt;
}

Error ExecError(const std::string& name, const Error& cause) {
  return Error::WithCause(fmt::format("exec: {}: {}", Quote(name), cause.Message()), cause);
}

// Writes as much of `data` as the pipe takes. A reader that went away gives
// EPIPE; the SIGPIPE that comes with it is kept from the process even when
// the program has not ignored it.
ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  // Blocks SIGPIPE in this thread, writes, takes back the signal a failed write left pending, then
  // restores the mask. A SIGPIPE that was pending beforehand is not ours and is left alone.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // A zero timeout returns at once even if no signal is pending, as when the program ignores
    // SIGPIPE.
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The calls above may change errno, and Feed reads it to tell a full pipe from a closed one.
  errno = err;
  return n;
}

// The ends that become descriptors 0, 1 and 2 of the child.
struct ChildEnds {
  Fd in;
  Fd out;
  Fd err;
};

// Starts the program and returns its pid. The caller keeps its own copies of the ends and has to
// close them.
Result<pid_t> Spawn(const std::string& path, const ProcessOptions& options, const ChildEnds& ends) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. The copies made by dup2 lose
  // the close-on-exec flag, so they survive exec, and they must be made before everything from 3
  // up is closed.
  posix_spawn_file_actions_adddup2(&actions, ends.in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, ends.out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, ends.err.get(), 2);
  // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder changes before exec, so a relative program path such as "./tool" is looked up from
  // options.dir.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid. Signals sent to -pid_ depend on this,
  // and it keeps them away from our own group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  // An empty mask, so that a signal blocked in the calling thread, SIGTERM for one, is not blocked
  // in the child as well.
  posix_spawnattr_setsigmask(&attr, &signals);
  // We ignore SIGPIPE; the child should not inherit that.
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &signals);

  // The pointers borrow the strings in options, and the list must end with a null pointer.
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // No env means our own environment; an env that is set but empty gives the child none at all.
  if (options.env) {
    for (const std::string& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                               options.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(Error::Os("fork/exec", path, rc));
  return pid;
}

// Drives one running child: feeds its input, drains its output, enforces the
// deadline and cancellation, and reaps it.
class Supervisor {
 public:
  Supervisor(const ProcessOptions& options, pid_t pid, Fd in, Fd out, Fd err)
      : options_(options),
        pid_(pid),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        stdin_data_(options.stdin_data ? std::string_view(*options.stdin_data) : "") {
    start_ = SteadyClock::now();
    // If the call fails this holds -1, and PollTimeoutMs falls back to short waits.
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    // Each end of a pipe has its own flags, so the child's ends stay blocking.
    for (int fd : {in_.get(), out_.get(), err_.get()}) {
      if (fd >= 0) SetNonBlocking(fd);
    }
    // With nothing to write, closing the pipe now gives the child end of file at once.
    if (in_.valid() && stdin_data_.empty()) in_.Reset();
  }

  ProcessResult Run();

 private:
  void WatchCancel();
  int PollTimeoutMs() const;
  void CheckTimers();
  void Stop();
  void Drain(Fd& fd, std::string& sink);
  void Feed();
  void Reap(bool block);
  void Finish();

  // Held by reference, and stdin_data_ points into it, so the options must outlive this object.
  const ProcessOptions& options_;
  const pid_t pid_;
  Fd in_, out_, err_;
  Fd pidfd_;
  Pipe wake_;
  uint64_t cancel_callback_ = 0;
  std::string_view stdin_data_;
  SteadyClock::time_point start_;
  std::optional<SteadyClock::time_point> kill_at_;  // set once SIGTERM was sent
  bool killed_ = false;
  bool reaped_ = false;
  int status_ = 0;
  ProcessResult result_;
};

ProcessResult Supervisor::Run() {
  WatchCancel();
  // An exited child may have left output in the pipes, and a child that closed its outputs may
  // still be running, so both conditions are needed. A grandchild that holds an output open also
  // keeps the loop going.
  while (out_.valid() || err_.valid() || !reaped_) {
    std::vector<pollfd> fds;
    const auto watch = [&](const Fd& fd, short events) {
      if (fd.valid()) fds.push_back({fd.get(), events, 0});
    };
    watch(out_, POLLIN);
    watch(err_, POLLIN);
    watch(in_, POLLOUT);
    // The wake byte is never read, so the pipe stays readable. Watching it after the stop has
    // begun would make every poll return at once.
    if (!kill_at_) watch(wake_.read, POLLIN);
    if (!reaped_) watch(pidfd_, POLLIN);
    ::poll(fds.data(), fds.size(), PollTimeoutMs());  // EINTR: just look again
    CheckTimers();
    // The poll results are not looked at: the descriptors do not block, so each is simply tried on
    // every turn.
    Drain(out_, result_.out);
    Drain(err_, result_.err);
    Feed();
    if (!reaped_) Reap(/*block=*/false);
  }
  // The callback holds only the descriptor's number, so it must be removed while the wake pipe is
  // still open.
  options_.cancel.RemoveCallback(cancel_callback_);
  Finish();
  return std::move(result_);
}

void Supervisor::WatchCancel() {
  auto wake = MakePipe();
  if (!wake.has_value()) return;  // IsCancelled() is still checked on each turn
  wake_ = std::move(*wake);
  // Keeps the callback from ever blocking the thread that cancels.
  SetNonBlocking(wake_.write.get());
  const int fd = wake_.write.get();
  cancel_callback_ = options_.cancel.OnCancel([fd] {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  });
}

// Picks the wait until the next deadline: the SIGKILL time once stopping, else the timeout. -1
// waits without limit.
int Supervisor::PollTimeoutMs() const {
  std::optional<SteadyClock::time_point> next;
  if (kill_at_) {
    if (!killed_) next = *kill_at_;
  } else if (options_.timeout) {
    next = start_ + *options_.timeout;
  }
  int wait_ms = -1;
  if (next) {
    // Rounds up: with 0.4 ms left, a wait of 0 would spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now());
    // A deadline already past gives 0. One further off than a minute is cut to 60 s, and the next
    // turn works it out again.
    wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  }
  const bool poll_for_exit = !reaped_ && !pidfd_.valid();
  const bool poll_for_cancel = !wake_.read.valid() && !kill_at_;
  if (poll_for_exit || poll_for_cancel) {
    // Without a descriptor to wake poll, no wait may exceed kReapPollMs: -1 becomes 20, while 5
    // stays 5.
    wait_ms = wait_ms < 0 ? kReapPollMs : std::min(wait_ms, kReapPollMs);
  }
  return wait_ms;
}

// Stop sets kill_at_, which closes the first branch for good. So at most one of cancelled and
// timed_out is set, and cancellation wins when both hold.
void Supervisor::CheckTimers() {
  const auto now = SteadyClock::now();
  if (!kill_at_) {
    if (options_.cancel.IsCancelled()) {
      result_.cancelled = true;
      Stop();
    } else if (options_.timeout && now >= start_ + *options_.timeout) {
      result_.timed_out = true;
      Stop();
    }
    return;
  }
  if (!killed_ && now >= *kill_at_) {
    killed_ = true;
    ::kill(-pid_, SIGKILL);
  }
}

// SIGTERM to the whole group first, so grandchildren go too; SIGKILL follows
// if the group is still there after kKillDelay.
void Supervisor::Stop() {
  kill_at_ = SteadyClock::now() + kKillDelay;
  ::kill(-pid_, SIGTERM);
}

void Supervisor::Drain(Fd& fd, std::string& sink) {
  if (!fd.valid()) return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n > 0) {
      // Past the cap the bytes are read and dropped so the child never
      // blocks on a full pipe.
      const size_t room = options_.max_output - std::min(options_.max_output, sink.size());
      // With a cap of 100 and 90 bytes held, room is 10, so a read of 50 bytes adds 10.
      sink.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Reset();  // end of stream, or an error that ends it
    return;
  }
}

void Supervisor::Feed() {
  while (in_.valid() && !stdin_data_.empty()) {
    const ssize_t n = WriteNoSigpipe(in_.get(), stdin_data_);
    if (n < 0) {
      // The pipe is full: the rest stays in stdin_data_ for a later turn.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // The child stopped reading (EPIPE): what it did not take is dropped.
      break;
    }
    stdin_data_.remove_prefix(static_cast<size_t>(n));
  }
  // Reached when all is written or the write failed. A child that reads to end of file would wait
  // forever if this end stayed open.
  in_.Reset();
}

void Supervisor::Reap(bool block) {
  for (;;) {
    const pid_t rc = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      pidfd_.Reset();
      return;
    }
    // Only without block: the child is still running.
    if (rc == 0) return;
    if (errno == EINTR) continue;
    // Someone else reaped it; there is no status to report.
    result_.error = Error::Os("wait", "", errno);
    reaped_ = true;
    status_ = -1;
    pidfd_.Reset();
    return;
  }
}

void Supervisor::Finish() {
  // The -1 comes from Reap when there was no status to collect; the error is already set there.
  if (status_ == -1) return;
  if (WIFEXITED(status_)) {
    result_.exit_code = WEXITSTATUS(status_);
    if (result_.exit_code != 0) {
      result_.error = Error::New(fmt::format("exit status {}", result_.exit_code));
    }
  } else if (WIFSIGNALED(status_)) {
    // A child ended by SIGTERM gets exit_code -1, term_signal 15 and the text "signal:
    // terminated".
    result_.exit_code = -1;
    result_.term_signal = WTERMSIG(status_);
    std::string text = "signal: " + SignalName(result_.term_signal);
    if (WCOREDUMP(status_)) text += " (core dumped)";
    result_.error = Error::New(std::move(text));
  }
}

}  // namespace

// A name with a slash is checked as it stands; others are tried in each PATH entry, and the first
// executable match decides.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    std::optional<Error> why = CheckExecutable(name);
    if (!why) return name;
    return std::unexpected(ExecError(name, *why));
  }
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path == nullptr ? "" : env_path;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in "/bin::/usr/bin", stands for the current folder. The candidate for
    // "tool" is then plain "tool", which is refused below if it can be run.
    if (dir.empty()) dir = ".";
    const std::string candidate = PathJoin(dir, name);
    // A value here is the reason the candidate cannot be used, so the search moves on.
    if (CheckExecutable(candidate)) continue;
    // A program found through a relative PATH entry is refused, as Go does.
    if (candidate[0] != '/') {
      return std::unexpected(
          ExecError(name, Error::New("cannot run executable found relative to current directory")));
    }
    return candidate;
  }
  return std::unexpected(ExecError(name, Error::New("executable file not found in $PATH")));
}

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  if (options.argv.empty()) return Fail("exec: no command");
  // A cancellation before the start is reported in the result, not as a failed call, and no
  // process is started.
  if (options.cancel.IsCancelled()) {
    ProcessResult result;
    result.cancelled = true;
    result.error = Error::New("context canceled");
    return result;
  }
  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) path = TRY(LookPath(path));

  Pipe out = TRY(MakePipe());
  Pipe err = TRY(MakePipe());
  // Without stdin_data the write end stays invalid, so the Supervisor never feeds, and the child
  // reads end of file from /dev/null.
  Pipe in;
  if (options.stdin_data) {
    in = TRY(MakePipe());
  } else {
    in.read.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in.read.valid()) return std::unexpected(Error::Os("open", "/dev/null", errno));
  }
  ChildEnds ends{std::move(in.read), std::move(out.write), std::move(err.write)};
  const pid_t pid = TRY(Spawn(path, options, ends));
  // Copies of the write ends kept here would stop the outputs from ever reaching end of stream,
  // and a kept read end would hide that the child stopped reading.
  ends = ChildEnds();  // the child holds its own copies now

  Supervisor supervisor(options, pid, std::move(in.write), std::move(out.read),
                        std::move(err.read));
  return supervisor.Run();
}

// Applies to the whole process; Spawn gives each child the default action back.
void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvalin::base
