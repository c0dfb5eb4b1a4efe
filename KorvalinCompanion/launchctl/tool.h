#pragma once

// korvalin-launchctl: the launchctl of this platform, for the companion's
// per-user agent. Three commands, as launchctl takes them:
//   bootstrap gui/<uid> <agent file>   load the agent and start its job
//   bootout gui/<uid>/<label>          stop the job and unload the agent
//   print gui/<uid>/<label>            the loaded agent's state
// Failures print one line to standard error and exit non-zero.

namespace korvalin::companion::launchctl {

// The program; returns its exit status.
int Main(int argc, char** argv);

}  // namespace korvalin::companion::launchctl
