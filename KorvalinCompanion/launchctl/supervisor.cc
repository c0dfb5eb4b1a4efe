#include "KorvalinCompanion/launchctl/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/launchctl/agent_job.h"
#include "KorvalinCompanion/launchctl/job_state.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace korvalin::companion::launchctl {
namespace {

using Clock = std::chrono::steady_clock;

void Report(int& ready_fd, const std::string& text) {
  if (ready_fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(ready_fd, text.data(), text.size());
  ::close(ready_fd);
  ready_fd = -1;
}

// "exit status 3" or "signal: KILL", as the job ended.
std::string ExitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const char* name = sigabbrev_np(info.si_status);
  return std::string("signal: ") + (name != nullptr ? name : std::to_string(info.si_status));
}

class Supervisor {
 public:
  Supervisor(AgentJob job, std::string plist_path, std::string state_path)
      : job_(std::move(job)), state_path_(std::move(state_path)) {
    state_.supervisor = ::getpid();
    state_.path = std::move(plist_path);
    state_.program = job_.program;
    state_.state = "waiting";
    state_.last_exit = "(never exited)";
    state_.exit_timeout = job_.exit_timeout.count();
  }

  // Writes the first state, before `bootstrap` returns: whoever asks right
  // after it finds the job loaded.
  base::Result<void> Load() {
    if (job_.run_at_load || job_.keep_alive) next_start_ = Clock::now();
    return WriteJobState(state_path_, state_);
  }

  // Runs until a stop signal arrives on `signal_fd` and the job has ended.
  int Run(int signal_fd) {
    for (;;) {
      std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}};
      if (pidfd_.valid()) fds.push_back({pidfd_.get(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), PollTimeoutMs());
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        while (::read(signal_fd, &info, sizeof info) == sizeof info) {
          if (info.ssi_signo != SIGCHLD) BeginStop();
        }
      }
      const bool reaped = pidfd_.valid() && Reaped();
      ReapAdopted();
      if (reaped) {
        if (stopping_) break;
        if (job_.keep_alive) {
          next_start_ = std::max(Clock::now(), last_start_ + job_.throttle_interval);
        }
      }
      if (stopping_) {
        if (!pidfd_.valid()) break;
        if (!killed_ && Clock::now() >= kill_at_) {
          killed_ = true;
          ::kill(-job_pid_, SIGKILL);
        }
        continue;
      }
      if (next_start_ && Clock::now() >= *next_start_) Start();
    }
    ::unlink(state_path_.c_str());
    return 0;
  }

 private:
  int PollTimeoutMs() const {
    std::optional<Clock::time_point> next;
    if (stopping_) {
      if (!killed_) next = kill_at_;
    } else {
      next = next_start_;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  }

  void Save() { (void)WriteJobState(state_path_, state_); }  // print shows less then

  void BeginStop() {
    if (stopping_) return;
    stopping_ = true;
    next_start_.reset();
    state_.state = "stopping";
    Save();
    if (pidfd_.valid()) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
      kill_at_ = Clock::now() + job_.exit_timeout;
    }
  }

  // Reaps the job once its pidfd has turned readable; false while it runs.
  // Whatever the job left in its process group goes with it, killed while
  // the unreaped job still holds the group's id, so that the signal cannot
  // reach a later group that took the same number. Being the subreaper, we
  // inherit those orphans and wait for each, so that a stop returns only
  // once nothing of the job still runs.
  bool Reaped() {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    ::kill(-job_pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED) != 0 &&
           errno == EINTR) {
    }
    // A member whose parent dies later is handed to us before that parent
    // can be reaped, so waiting until none is left misses nobody.
    while (::waitpid(-job_pid_, nullptr, 0) > 0 || errno == EINTR) {
    }
    pidfd_.Reset();
    state_.pid = 0;
    state_.state = stopping_ ? "stopping" : "waiting";
    state_.last_exit = ExitText(info);
    Save();
    return true;
  }

  // Reaps orphans handed to us that have ended, other than the job itself,
  // whose end goes through its pidfd.
  void ReapAdopted() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      if (pidfd_.valid() && info.si_pid == job_pid_) return;
      ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
  }

  void Start() {
    next_start_.reset();
    last_start_ = Clock::now();
    ++state_.runs;
    auto pid = Spawn();
    if (!pid) {
      state_.last_error = pid.error().Message();
      if (job_.keep_alive) next_start_ = last_start_ + job_.throttle_interval;
      Save();
      return;
    }
    job_pid_ = *pid;
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, job_pid_, 0)));
    state_.pid = job_pid_;
    state_.state = "running";
    state_.last_error.clear();
    Save();
  }

  base::Result<pid_t> Spawn() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = [](const std::string& path) {
      return path.empty() ? std::string("/dev/null") : path;
    };
    const std::string stdout_path = out(job_.stdout_path);
    const std::string stderr_path = out(job_.stderr_path);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!job_.working_directory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, job_.working_directory.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so that a stop reaches what it started too.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
    posix_spawnattr_setsigdefault(&attr, &signals);

    std::vector<char*> argv;
    for (const std::string& arg : job_.program_arguments) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::vector<std::string> env = JobEnvironment(job_);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, job_.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(base::Error::Os("fork/exec", job_.program, rc));
    return pid;
  }

  AgentJob job_;
  std::string state_path_;
  JobState state_;
  base::Fd pidfd_;
  pid_t job_pid_ = 0;
  std::optional<Clock::time_point> next_start_;
  Clock::time_point last_start_;
  bool stopping_ = false;
  bool killed_ = false;
  Clock::time_point kill_at_;
};

}  // namespace

int RunSupervisor(const std::string& plist_path, int ready_fd) {
  const auto fail = [&ready_fd](int status, const std::string& why) {
    Report(ready_fd, std::to_string(status) + " " + why);
    return status;
  };
  auto xml = base::ReadFile(plist_path);
  if (!xml)
    return fail(5, "Bootstrap failed: 5: Input/output error (" + xml.error().Message() + ")");
  auto job = ParseAgentJob(*xml);
  if (!job)
    return fail(5, "Bootstrap failed: 5: Input/output error (" + job.error().Message() + ")");
  auto state_dir = StateDirectory();
  if (!state_dir) {
    return fail(5, "Bootstrap failed: 5: Input/output error (" + state_dir.error().Message() + ")");
  }
  const JobFiles files = FilesOf(*state_dir, job->label);
  base::Fd lock(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return fail(5, "Bootstrap failed: 5: Input/output error (" +
                       base::Error::Os("open", files.lock, errno).Message() + ")");
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(5, "Bootstrap failed: 5: Input/output error (service already loaded)");
  }

  // Orphans of the job come to us rather than to init, so that a stop can
  // wait for them; SIGCHLD tells us when one has ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  base::Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd.valid()) {
    return fail(5, "Bootstrap failed: 5: Input/output error (" +
                       base::Error::Os("signalfd", "", errno).Message() + ")");
  }

  // Nothing of the loader's working folder is kept busy.
  if (::chdir("/") != 0) return fail(5, "Bootstrap failed: 5: Input/output error (chdir /)");
  Supervisor supervisor(std::move(*job), plist_path, files.state);
  if (auto loaded = supervisor.Load(); !loaded) {
    return fail(5, "Bootstrap failed: 5: Input/output error (" + loaded.error().Message() + ")");
  }
  Report(ready_fd, "0");
  return supervisor.Run(signal_fd.get());
}

}  // namespace korvalin::companion::launchctl
