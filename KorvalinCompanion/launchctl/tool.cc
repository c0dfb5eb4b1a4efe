/*
 * Implements the command line that loads, stops and shows per-user jobs. Bootstrap runs this same
 * program again as a detached supervisor and waits on a pipe for its verdict. Bootout and Print
 * find that supervisor later through two files: the lock it holds, which tells whether the job is
 * loaded, and the state file, which tells its process id and the job's details. The lock has to be
 * checked first, since a state file can outlast a supervisor that was killed.
 */
#include "KorvalinCompanion/launchctl/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/launchctl/agent_job.h"
#include "KorvalinCompanion/launchctl/job_state.h"
#include "KorvalinCompanion/launchctl/supervisor.h"
#include "internal/base/fd.h"

extern char** environ;

namespace korvalin::companion::launchctl {
namespace {

// The hidden command with which `bootstrap` starts the supervisor.
constexpr std::string_view kSuperviseCommand = "__supervise";
// EX_USAGE, and launchd's status for a service that is not loaded.
constexpr int kUsage = 64;
constexpr int kNoSuchService = 113;
// How long bootout waits beyond the job's own exit time-out.
constexpr int kBootoutSlackSeconds = 30;

int Usage() {
  std::fputs(
      "Usage: korvalin-launchctl <subcommand> ...\n"
      "  bootstrap gui/<uid> <plist>\n"
      "  bootout gui/<uid>/<label>\n"
      "  print gui/<uid>/<label>\n",
      stderr);
  return kUsage;
}

// Hands the status back so that a caller can print and return in one statement.
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return status;
}

// The user id of a "gui/<uid>" domain, or nullopt when it is malformed.
std::optional<uid_t> DomainUid(std::string_view domain) {
  if (!domain.starts_with("gui/")) return std::nullopt;
  domain.remove_prefix(4);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(domain.data(), domain.data() + domain.size(), uid);
  // The number must fill the rest of the domain: "gui/501" gives 501, while "gui/", "gui/501x" and
  // a value too large for uid_t are refused.
  if (domain.empty() || ec != std::errc() || end != domain.data() + domain.size()) {
    return std::nullopt;
  }
  return uid;
}

struct ServiceTarget {
  uid_t uid;
  std::string label;
};

std::optional<ServiceTarget> ParseServiceTarget(std::string_view target) {
  // The search starts after "gui/", whose own slash is at index 3. In "gui/501/agent" it finds
  // index 7, which leaves "gui/501" for DomainUid and "agent" as the label.
  const size_t slash = target.find('/', 4);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto uid = DomainUid(target.substr(0, slash));
  const std::string_view label = target.substr(slash + 1);
  if (!uid || !ValidLabel(label)) return std::nullopt;
  return ServiceTarget{*uid, std::string(label)};
}

// The lock of a loaded job, held by its supervisor: an open descriptor when
// the job is loaded, else an invalid one.
base::Fd LoadedLock(const std::string& lock_path) {
  // Opened without O_CREAT, so asking about a job that was never loaded leaves no lock file
  // behind.
  base::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.valid()) return lock;
  // Getting the lock proves that no supervisor has it. The probe's own hold ends when its
  // descriptor closes on return, but until then a supervisor starting up would find the lock
  // taken.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return base::Fd();  // nobody holds it
  return lock;
}

bool LockHeld(const std::string& lock_path) { return LoadedLock(lock_path).valid(); }

int Bootstrap(std::string_view domain, const std::string& given_path) {
  const auto uid = DomainUid(domain);
  if (!uid) return Usage();
  if (*uid != ::getuid()) return Fail(1, "Bootstrap failed: 1: Operation not permitted");
  // The supervisor works from "/": it must not keep any folder busy.
  char* resolved = ::realpath(given_path.c_str(), nullptr);
  // The null test comes first, so access never sees a null path; free accepts one.
  if (resolved == nullptr || ::access(resolved, R_OK) != 0) {
    std::free(resolved);
    return Fail(2, "Bootstrap failed: 2: No such file or directory");
  }
  const std::string plist_path(resolved);
  std::free(resolved);

  char self[4096];
  // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Fail(5, "Bootstrap failed: 5: Input/output error (no own program path)");
  self[n] = '\0';

  int ready[2];
  // Close-on-exec keeps both pipe ends out of the new program, except for the copy made on purpose
  // as descriptor 3.
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(5, "Bootstrap failed: 5: Input/output error");
  base::Fd ready_read(ready[0]);
  base::Fd ready_write(ready[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The copy at 3 loses close-on-exec and so survives into the supervisor; Main passes the same
  // number to RunSupervisor, so the two must change together. Everything from 4 up is closed.
  posix_spawn_file_actions_adddup2(&actions, ready_write.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no terminal, no signal sent to the loader's group,
  // and no end when the loader ends.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Blocked and ignored signals carry over an exec, so the supervisor is given an empty mask and
  // default actions. The attribute copies the set, which is why it can be refilled for the second
  // call.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
  posix_spawnattr_setsigdefault(&attr, &signals);
  std::string command(kSuperviseCommand);
  std::vector<char*> argv = {self, command.data(), const_cast<char*>(plist_path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(5, "Bootstrap failed: 5: Input/output error (cannot start supervisor)");
  // The parent's write end must go before the read loop. While it stays open the pipe never
  // reaches its end, and a supervisor that died without a word would leave bootstrap waiting
  // forever.
  ready_write.Reset();

  std::string answer;
  char buffer[512];
  // Reads until the supervisor closes its end, as the answer may arrive in pieces.
  for (;;) {
    const ssize_t got = ::read(ready_read.get(), buffer, sizeof buffer);
    if (got > 0) {
      answer.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (answer == "0") return 0;
  const size_t space = answer.find(' ');
  // A failure reads like "5 Bootstrap failed: ...": the number becomes the exit status and the
  // text after the first space the message. An empty or garbled answer keeps 5, and a 0 that is
  // not the whole answer is turned into 5, so a failed load cannot exit as a success.
  int status = 5;
  std::from_chars(answer.data(), answer.data() + answer.size(), status);
  if (status == 0) status = 5;
  return Fail(status, space == std::string::npos ? "Bootstrap failed: 5: Input/output error"
                                                 : answer.substr(space + 1));
}

int Bootout(std::string_view target) {
  const auto service = ParseServiceTarget(target);
  if (!service) return Usage();
  if (service->uid != ::getuid()) return Fail(1, "Boot-out failed: 1: Operation not permitted");
  auto dir = StateDirectory();
  if (!dir)
    return Fail(5, "Boot-out failed: 5: Input/output error (" + dir.error().Message() + ")");
  const JobFiles files = FilesOf(*dir, service->label);
  if (!LockHeld(files.lock)) return Fail(3, "Boot-out failed: 3: No such process");
  auto state = ReadJobState(files.state);
  // A process id of 0 is what ReadJobState leaves when the entry is missing or unreadable, and it
  // names no supervisor to signal.
  if (!state || state->supervisor <= 0) {
    return Fail(5, "Boot-out failed: 5: Input/output error (no state of the job)");
  }
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, state->supervisor, 0)));
  // Checked once the pidfd pins the process: the lock is still held, so the
  // recorded supervisor is the live one.
  if (!pidfd.valid() || !LockHeld(files.lock)) {
    return Fail(3, "Boot-out failed: 3: No such process");
  }
  // Signalling through the pidfd reaches the process it was opened on, even if that one ends and
  // its number is reused.
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
    return Fail(3, "Boot-out failed: 3: No such process");
  }
  // The supervisor ends only after the job has: once it is gone, so is all.
  const int wait_ms = static_cast<int>((state->exit_timeout + kBootoutSlackSeconds) * 1000);
  // A pidfd turns readable when its process ends. With an exit time-out of 20 seconds the wait is
  // (20 + 30) * 1000 = 50000 ms; an interrupted poll starts again with the full wait.
  pollfd p{pidfd.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, wait_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return Fail(60, "Boot-out failed: 60: Operation timed out");
  return 0;
}

int Print(std::string_view target) {
  const auto service = ParseServiceTarget(target);
  if (!service) return Usage();
  // Another user's domain, an unheld lock and an unreadable state all give this same answer and
  // status 113.
  const std::string not_found = "Could not find service \"" + service->label +
                                "\" in domain for user gui: " + std::to_string(service->uid);
  if (service->uid != ::getuid()) return Fail(kNoSuchService, not_found);
  auto dir = StateDirectory();
  if (!dir) return Fail(kNoSuchService, not_found);
  const JobFiles files = FilesOf(*dir, service->label);
  if (!LockHeld(files.lock)) return Fail(kNoSuchService, not_found);
  auto state = ReadJobState(files.state);
  if (!state) return Fail(kNoSuchService, not_found);
  // The tab before each name and the " = " after it are what callers parse, so the layout is part
  // of the tool's interface.
  std::printf(
      "%s = {\n"
      "\tpath = %s\n"
      "\tstate = %s\n"
      "\tprogram = %s\n"
      "\tpid = %d\n"
      "\truns = %lld\n"
      "\tlast exit code = %s\n"
      "\tlast spawn error = %s\n"
      "\tsupervisor = %d\n"
      "}\n",
      std::string(target).c_str(), state->path.c_str(), state->state.c_str(),
      state->program.c_str(), static_cast<int>(state->pid), static_cast<long long>(state->runs),
      state->last_exit.c_str(), state->last_error.empty() ? "(none)" : state->last_error.c_str(),
      static_cast<int>(state->supervisor));
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  // Matches before the public commands and stays in this call for as long as the supervisor runs.
  // A known command with the wrong number of arguments falls through to the usage text.
  if (command == kSuperviseCommand && args.size() == 2) return RunSupervisor(args[1], 3);
  if (command == "bootstrap" && args.size() == 3) return Bootstrap(args[1], args[2]);
  if (command == "bootout" && args.size() == 2) return Bootout(args[1]);
  if (command == "print" && args.size() == 2) return Print(args[1]);
  return Usage();
}

}  // namespace korvalin::companion::launchctl
