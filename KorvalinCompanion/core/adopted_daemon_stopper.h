#pragma once

// Stopping a daemon that the companion found already running, and so holds
// no handle of: the listeners of its port, as lsof lists them, that are the
// daemon get SIGTERM; any other program on the port is left alone.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvalin::companion::core {

// Where lsof lives on this system.
inline constexpr char kLsofPath[] = "/usr/bin/lsof";

// One listening process as lsof's field output names it.
struct PortListener {
  int pid = 0;
  std::string command;

  bool operator==(const PortListener&) const = default;
};

// What a stop found on the port.
struct AdoptedStopOutcome {
  std::vector<int> signalled;         // daemons sent SIGTERM, in the order found
  std::vector<PortListener> foreign;  // other programs listening there: left running
};

// Whether lsof's command field names the daemon: "korvalind" or a path ending
// in "/korvalind".
bool IsDaemonCommand(std::string_view command);

// Every process of lsof's `-F pc` output, in order: its id (a signed 32-bit
// decimal with an optional sign; 0 when the text is anything else) and its
// command (empty when no "c" line followed its "p" line). Lines split at
// every line-break character; lines other than "p" and "c" are ignored; a
// "c" line before the first "p" belongs to nobody.
std::vector<PortListener> ParseLsofListeners(std::string_view output);

// The ids to signal: the daemon's processes of `listeners` whose id is above 0.
std::vector<int> DaemonPids(const std::vector<PortListener>& listeners);

class AdoptedDaemonStopper {
 public:
  virtual ~AdoptedDaemonStopper() = default;
  // Sends SIGTERM to the daemon's processes listening on TCP `port`; does not
  // wait for them to end. Never fails: nothing found, nothing sent.
  virtual AdoptedStopOutcome Stop(int port) = 0;
};

// The stopper of the application: runs lsof (`-nP -iTCP:<port> -sTCP:LISTEN
// -F pc`). Right before each signal the process is opened as a pidfd and its
// command is read again, so a process that ended meanwhile and whose id was
// taken by another program is not signalled.
class LsofAdoptedDaemonStopper : public AdoptedDaemonStopper {
 public:
  explicit LsofAdoptedDaemonStopper(std::string lsof = kLsofPath) : lsof_(std::move(lsof)) {}

  AdoptedStopOutcome Stop(int port) override;

 private:
  std::string lsof_;
};

}  // namespace korvalin::companion::core
