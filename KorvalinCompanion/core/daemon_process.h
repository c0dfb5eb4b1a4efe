#pragma once

// The daemon as a child of the companion: started with posix_spawn, watched
// through a pidfd, asked to stop with SIGTERM so that it shuts down in order.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// The variable that makes the daemon end when its parent goes away; every
// child daemon gets it set to "1" unless the caller's environment says
// otherwise.
inline constexpr char kExitWithParentVariable[] = "KORVALIN_EXIT_WITH_PARENT";

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  int exit_code = -1;   // -1 when a signal ended it
  int term_signal = 0;  // 0 when it exited

  bool operator==(const ChildExit&) const = default;
};

// A running daemon that the companion can look at and stop.
class DaemonProcess {
 public:
  virtual ~DaemonProcess() = default;
  // Whether the process is still alive, at the moment of the call.
  virtual bool IsRunning() = 0;
  // Asks the process to end (SIGTERM); returns at once.
  virtual void Terminate() = 0;
};

// Starts daemons.
class DaemonProcessLauncher {
 public:
  virtual ~DaemonProcessLauncher() = default;
  // Starts `binary` with `arguments` (the program's path is not repeated in
  // them) and the companion's environment merged with `environment` (see
  // MergedDaemonEnvironment). Fails only when the program cannot be started,
  // with Go's text ("fork/exec /x: no such file or directory"); nothing is
  // left behind then.
  virtual base::Result<std::unique_ptr<DaemonProcess>> Launch(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment) = 0;
};

// The environment of a child daemon: `inherited` ("NAME=value" entries, in
// order), then KORVALIN_EXIT_WITH_PARENT=1, then every entry of `overrides`,
// each replacing an entry of the same name where it stands (so an override of
// KORVALIN_EXIT_WITH_PARENT replaces the "1"); names not inherited are
// appended in the map's order.
std::vector<std::string> MergedDaemonEnvironment(
    const std::vector<std::string>& inherited, const std::map<std::string, std::string>& overrides);

// The process's own environment, as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

// A child started by PosixDaemonProcessLauncher. Its exit is seen through a
// pidfd, so a signal can never reach another process that later took its id.
// Destroying the handle neither signals nor waits: a child still running is
// reaped in the background once it ends (the daemon ends by itself when the
// companion goes away, through KORVALIN_EXIT_WITH_PARENT). One thread at a
// time.
class PosixDaemonProcess : public DaemonProcess {
 public:
  ~PosixDaemonProcess() override;
  PosixDaemonProcess(const PosixDaemonProcess&) = delete;
  PosixDaemonProcess& operator=(const PosixDaemonProcess&) = delete;

  bool IsRunning() override;
  void Terminate() override;

  pid_t Pid() const { return pid_; }

  // A descriptor that becomes readable when the child ends (for an event
  // loop's notifier); owned by the handle, -1 once the child is reaped.
  int ExitDescriptor() const { return pidfd_; }

  // Waits up to `timeout` for the child to end and reaps it; how it ended,
  // or nullopt while it still runs. Once reaped, the same answer at once.
  std::optional<ChildExit> WaitForExit(std::chrono::milliseconds timeout);

 private:
  friend class PosixDaemonProcessLauncher;
  PosixDaemonProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  pid_t pid_;
  int pidfd_;
  std::optional<ChildExit> exit_;
};

// The launcher of the application: posix_spawn with an argument vector (never
// a shell), the merged environment, the companion's own standard input,
// output and error, no other descriptor, default signal dispositions and an
// empty signal mask.
class PosixDaemonProcessLauncher : public DaemonProcessLauncher {
 public:
  base::Result<std::unique_ptr<DaemonProcess>> Launch(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment) override;

  // Launch with the concrete handle, for callers that watch its descriptor.
  base::Result<std::unique_ptr<PosixDaemonProcess>> Start(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment);
};

}  // namespace korvalin::companion::core
