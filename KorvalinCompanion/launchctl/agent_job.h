#pragma once

// One per-user agent as korvalin-launchctl runs it: the job its property list
// describes, and where the tool keeps track of loaded jobs.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KorvalinCompanion/core/property_list.h"
#include "internal/base/error.h"

namespace korvalin::companion::launchctl {

// The job of an agent file. Keys this tool does not know are ignored, as
// launchd ignores them.
struct AgentJob {
  std::string label;                           // "Label", required
  std::vector<std::string> program_arguments;  // "ProgramArguments", required, non-empty
  std::string program;                         // "Program", else the first argument
  std::string working_directory;               // "WorkingDirectory"
  bool run_at_load = false;                    // "RunAtLoad"
  bool keep_alive = false;                     // "KeepAlive" (a Boolean)
  std::string stdout_path;                     // "StandardOutPath", else /dev/null
  std::string stderr_path;                     // "StandardErrorPath", else /dev/null
  std::vector<std::pair<std::string, std::string>> environment;  // "EnvironmentVariables"
  // "ThrottleInterval": a job is started again no sooner than this long after
  // its last start.
  std::chrono::seconds throttle_interval{10};
  // "ExitTimeOut": how long a stopping job has between SIGTERM and SIGKILL.
  std::chrono::seconds exit_timeout{20};
};

// Reads the job from the property list's text; the error names the key.
base::Result<AgentJob> ParseAgentJob(std::string_view plist_xml);

// Whether `label` can name a job: non-empty, no '/', no NUL, not "." or "..".
bool ValidLabel(std::string_view label);

// The environment a job starts with before its own variables: PATH
// "/usr/bin:/bin:/usr/sbin:/sbin" and HOME, USER, LOGNAME and SHELL of the
// user; nothing of the caller's environment.
std::vector<std::pair<std::string, std::string>> BaseJobEnvironment();

// The job's whole environment as "NAME=value" entries: the base, then the
// job's variables, each replacing one of the same name.
std::vector<std::string> JobEnvironment(const AgentJob& job);

// Where the loaded jobs of this user are tracked: "$XDG_RUNTIME_DIR/
// korvalin-launchctl" when that is absolute, else "/tmp/korvalin-launchctl-
// <uid>"; made private (0700, this user's own, no link).
base::Result<std::string> StateDirectory();

// The files of one job in the state directory: the lock its supervisor holds
// for as long as the job is loaded, and the state it reports.
struct JobFiles {
  std::string lock;
  std::string state;
};
JobFiles FilesOf(const std::string& state_dir, std::string_view label);

}  // namespace korvalin::companion::launchctl
