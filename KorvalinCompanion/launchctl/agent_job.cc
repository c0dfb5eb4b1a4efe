/*
 * Turns a property list into an AgentJob and derives the environment and the tracking files that
 * go with it. ParseAgentJob reads key by key through the typed helpers and returns at the first
 * error, so a caller gets a complete job or none. JobEnvironment lays the job's variables over
 * BaseJobEnvironment. FilesOf does no checking of its own and relies on a label that ValidLabel
 * accepts.
 */
#include "KorvalinCompanion/launchctl/agent_job.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "KorvalinCompanion/core/application_support.h"

namespace korvalin::companion::launchctl {
namespace {

using core::PlistValue;

// A missing key gives an empty string, so callers cannot tell it from an empty value; only a wrong
// type is an error.
base::Result<std::string> StringKey(const PlistValue& root, std::string_view key) {
  const PlistValue* value = root.Find(key);
  if (value == nullptr) return std::string();
  if (const std::string* s = value->AsString()) return *s;
  return base::Failf("{}: not a string", key);
}

base::Result<bool> BoolKey(const PlistValue& root, std::string_view key) {
  const PlistValue* value = root.Find(key);
  if (value == nullptr) return false;
  if (const bool* b = value->AsBool()) return *b;
  return base::Failf("{}: not a Boolean", key);
}

base::Result<std::chrono::seconds> SecondsKey(const PlistValue& root, std::string_view key,
                                              std::chrono::seconds fallback) {
  const PlistValue* value = root.Find(key);
  if (value == nullptr) return fallback;
  const int64_t* n = value->AsInteger();
  // The null test has to come before the reads of *n. Both ends are allowed: 0 and 86400, one day,
  // pass, while -1 and 86401 fail.
  if (n == nullptr || *n < 0 || *n > 86400) return base::Failf("{}: not a number of seconds", key);
  return std::chrono::seconds(*n);
}

}  // namespace

// The label becomes part of a file name in FilesOf: a '/' could lead out of the state folder, as
// in "../x", and a NUL would cut the name short in system calls.
bool ValidLabel(std::string_view label) {
  return !label.empty() && label != "." && label != ".." &&
         label.find('/') == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

base::Result<AgentJob> ParseAgentJob(std::string_view plist_xml) {
  const PlistValue root = TRY(core::ReadPropertyList(plist_xml));
  if (root.AsDict() == nullptr) return base::Fail("the property list is no dictionary");
  AgentJob job;
  job.label = TRY(StringKey(root, "Label"));
  // A missing Label arrives here as an empty string and is refused with the unusable ones.
  if (!ValidLabel(job.label)) return base::Fail("Label: missing or not usable as a name");
  if (const PlistValue* args = root.Find("ProgramArguments")) {
    const core::PlistArray* array = args->AsArray();
    if (array == nullptr) return base::Fail("ProgramArguments: not an array");
    for (const PlistValue& arg : *array) {
      const std::string* s = arg.AsString();
      if (s == nullptr) return base::Fail("ProgramArguments: an item is not a string");
      job.program_arguments.push_back(*s);
    }
  }
  job.program = TRY(StringKey(root, "Program"));
  // Program and arguments fill in for each other, in this order. Arguments {"/bin/b", "-v"} alone
  // give the program "/bin/b"; Program "/bin/a" alone gives the arguments {"/bin/a"}. When both
  // are present, each stays as written. Past these lines neither is empty.
  if (job.program.empty() && !job.program_arguments.empty()) job.program = job.program_arguments[0];
  if (job.program.empty()) return base::Fail("ProgramArguments: missing or empty");
  if (job.program_arguments.empty()) job.program_arguments = {job.program};
  job.working_directory = TRY(StringKey(root, "WorkingDirectory"));
  job.run_at_load = TRY(BoolKey(root, "RunAtLoad"));
  job.keep_alive = TRY(BoolKey(root, "KeepAlive"));
  job.stdout_path = TRY(StringKey(root, "StandardOutPath"));
  job.stderr_path = TRY(StringKey(root, "StandardErrorPath"));
  if (const PlistValue* env = root.Find("EnvironmentVariables")) {
    const core::PlistDict* dict = env->AsDict();
    if (dict == nullptr) return base::Fail("EnvironmentVariables: not a dictionary");
    for (const auto& [name, value] : *dict) {
      const std::string* s = value.AsString();
      if (s == nullptr) return base::Failf("EnvironmentVariables: {} is not a string", name);
      // JobEnvironment joins name and value with '=', so a name "A=B" with the value "c" would be
      // read back as A with the value "B=c".
      if (name.empty() || name.find('=') != std::string::npos) {
        return base::Failf("EnvironmentVariables: {} is no variable name", name);
      }
      job.environment.emplace_back(name, *s);
    }
  }
  // The field's own initial value is the fallback, so the defaults of 10 and 20 seconds are set in
  // AgentJob alone.
  job.throttle_interval = TRY(SecondsKey(root, "ThrottleInterval", job.throttle_interval));
  job.exit_timeout = TRY(SecondsKey(root, "ExitTimeOut", job.exit_timeout));
  return job;
}

std::vector<std::pair<std::string, std::string>> BaseJobEnvironment() {
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, hence the test of found. Its strings
  // point into buffer, so they are copied into env before the function returns.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    env.emplace_back("HOME", found->pw_dir);
    env.emplace_back("USER", found->pw_name);
    env.emplace_back("LOGNAME", found->pw_name);
    env.emplace_back("SHELL", found->pw_shell);
  }
  return env;
}

std::vector<std::string> JobEnvironment(const AgentJob& job) {
  std::vector<std::pair<std::string, std::string>> env = BaseJobEnvironment();
  for (const auto& [name, value] : job.environment) {
    // Replacing in place keeps one entry per name: a job's own PATH takes over the base PATH and
    // its position, and new names go to the end.
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (it != env.end()) {
      it->second = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

base::Result<std::string> StateDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value would make the folder depend on the working directory, so it is passed over
  // like an unset one. /tmp is shared between users, so the fallback name carries the user id.
  std::string dir = runtime != nullptr && runtime[0] == '/'
                        ? std::string(runtime) + "/korvalin-launchctl"
                        : "/tmp/korvalin-launchctl-" + std::to_string(::getuid());
  TRY(core::EnsurePrivateDirectory(dir));
  return dir;
}

JobFiles FilesOf(const std::string& state_dir, std::string_view label) {
  // The suffix is added to the full label, dots included: "a.b" gives "a.b.lock" and "a.b.state",
  // apart from those of "a.c".
  const std::string stem = state_dir + "/" + std::string(label);
  return {stem + ".lock", stem + ".state"};
}

}  // namespace korvalin::companion::launchctl
