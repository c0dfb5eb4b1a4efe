#pragma once

// What a supervisor reports of its job, for `print` and `bootout`: a few
// "key=value" lines, rewritten whole at each change.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace korvalin::companion::launchctl {

struct JobState {
  pid_t supervisor = 0;      // the supervisor's process id
  std::string path;          // the agent file it was loaded from
  std::string program;       // what it runs
  std::string state;         // "running", "waiting" or "stopping"
  pid_t pid = 0;             // the job's process id while it runs, else 0
  int64_t runs = 0;          // how many times it was started
  std::string last_exit;     // "(never exited)", "exit status 0", "signal: killed", ...
  std::string last_error;    // why the last start failed, if it did
  int64_t exit_timeout = 0;  // seconds between SIGTERM and SIGKILL at a stop
};

base::Result<void> WriteJobState(const std::string& path, const JobState& state);
base::Result<JobState> ReadJobState(const std::string& path);

}  // namespace korvalin::companion::launchctl
