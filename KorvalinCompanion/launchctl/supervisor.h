#pragma once

// The per-user supervisor that keeps one loaded agent's job running: started
// by `bootstrap` in a session of its own, so it outlives whoever loaded it,
// and ended by `bootout` with SIGTERM.

#include <string>

namespace korvalin::companion::launchctl {

// Loads the agent file at `plist_path` and supervises its job until SIGTERM,
// SIGINT or SIGHUP: starts it at load when it asks (RunAtLoad or KeepAlive),
// starts it again after each exit when KeepAlive is true (no sooner than
// ThrottleInterval after its last start), and at the end stops it with
// SIGTERM, then SIGKILL to its process group after ExitTimeOut. Holds the
// job's lock for its whole life. When the job ends, what it left in its
// process group is killed with it. Reports on `ready_fd` once: "0" when the job
// is loaded, else "<status> <message>" for `bootstrap` to pass on, then closes
// it. Returns the process's exit status.
int RunSupervisor(const std::string& plist_path, int ready_fd);

}  // namespace korvalin::companion::launchctl
