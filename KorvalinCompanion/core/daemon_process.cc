#include "KorvalinCompanion/core/daemon_process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace korvalin::companion::core {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reaps the child behind `pidfd`, blocking until it ends, and closes the
// descriptor.
std::optional<ChildExit> Reap(int pidfd, bool block) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                  WEXITED | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ChildExit{};            // reaped elsewhere: nothing more to learn
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG, still running
  if (info.si_code == CLD_EXITED) return ChildExit{info.si_status, 0};
  return ChildExit{-1, info.si_status};
}

}  // namespace

std::vector<std::string> MergedDaemonEnvironment(
    const std::vector<std::string>& inherited,
    const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + overrides.size() + 1);
  const auto set = [&env](const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    auto it = std::find_if(env.begin(), env.end(),
                           [&prefix](const std::string& e) { return e.starts_with(prefix); });
    if (it != env.end()) {
      *it = prefix + value;
    } else {
      env.push_back(prefix + value);
    }
  };
  for (const std::string& entry : inherited) {
    const size_t eq = entry.find('=');
    // An entry without a name or '=' is nothing a program can read by name.
    if (eq == std::string::npos || eq == 0) continue;
    set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  set(kExitWithParentVariable, "1");
  for (const auto& [name, value] : overrides) set(name, value);
  return env;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

PosixDaemonProcess::~PosixDaemonProcess() {
  if (pidfd_ < 0) return;
  if (Reap(pidfd_, /*block=*/false).has_value()) {
    ::close(pidfd_);
    return;
  }
  // Still running: it is left to end on its own, and reaped when it does so
  // that no zombie stays behind while the companion runs on.
  std::thread([fd = pidfd_] {
    Reap(fd, /*block=*/true);
    ::close(fd);
  }).detach();
}

bool PosixDaemonProcess::IsRunning() {
  if (exit_) return false;
  pollfd p{pidfd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // The pidfd turns readable once the process has ended.
  return rc == 0;
}

void PosixDaemonProcess::Terminate() {
  if (exit_) return;
  // A pidfd names this process only: an ended one (even unreaped) gives
  // ESRCH, and its id can never be taken over meanwhile.
  PidfdSignal(pidfd_, SIGTERM);
}

std::optional<ChildExit> PosixDaemonProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    break;
  }
  exit_ = Reap(pidfd_, /*block=*/true);
  ::close(std::exchange(pidfd_, -1));
  return exit_;
}

base::Result<std::unique_ptr<DaemonProcess>> PosixDaemonProcessLauncher::Launch(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment) {
  auto started = Start(binary, arguments, environment);
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<DaemonProcess>(std::move(*started));
}

base::Result<std::unique_ptr<PosixDaemonProcess>> PosixDaemonProcessLauncher::Start(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment) {
  const std::vector<std::string> env = MergedDaemonEnvironment(ProcessEnvironment(), environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error stay the companion's; nothing else of
  // its (sockets, the token file, pipes) reaches the daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  // An ignored signal stays ignored across exec: the companion ignores
  // SIGPIPE, and a stop signal must reach the daemon's own handling.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&signals, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &signals);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec here and reaps that child itself.
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(base::Error::Os("fork/exec", binary, rc));

  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Cannot happen for our own unreaped child short of running out of
    // descriptors; do not leave it running unwatched.
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(base::Error::Os("pidfd_open", binary, err));
  }
  return std::unique_ptr<PosixDaemonProcess>(new PosixDaemonProcess(pid, pidfd));
}

}  // namespace korvalin::companion::core
