/*
 * Describes the daemon's agent and registers or removes it by running launchctl.
 * DaemonAgentPropertyList builds the description as a value, while Install takes the finished text
 * of the file. Install and Uninstall both begin with a bootout whose result is ignored, so they
 * work whether or not the label is registered. Run carries out each launchctl call and turns a
 * non-zero status into a LaunchAgentError. The controller holds nothing but the tool's path.
 */
#include "KorvalinCompanion/core/launch_agent.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {

std::string LaunchAgentPlistPath(const std::string& home) {
  return home + "/Library/LaunchAgents/" + std::string(kDaemonAgentLabel) + ".plist";
}

std::string LaunchAgentDomainTarget() { return "gui/" + std::to_string(::getuid()); }

std::string LaunchAgentServiceTarget(std::string_view label) {
  return LaunchAgentDomainTarget() + "/" + std::string(label);
}

PlistValue DaemonAgentPropertyList(const std::string& binary,
                                   const std::vector<std::string>& arguments,
                                   const std::string& token_directory,
                                   const std::map<std::string, std::string>& environment) {
  // launchd takes the first element as the program to start, so the binary leads and the arguments
  // follow.
  PlistArray program{PlistValue{binary}};
  for (const std::string& arg : arguments) program.push_back(PlistValue{arg});
  // KeepAlive has launchd start the job again after it exits, so ending the process does not stop
  // the daemon for good; booting out the label does.
  PlistDict dict = {
      {"Label", PlistValue{std::string(kDaemonAgentLabel)}},
      {"ProgramArguments", PlistValue{std::move(program)}},
      {"WorkingDirectory", PlistValue{token_directory}},
      {"RunAtLoad", PlistValue{true}},
      {"KeepAlive", PlistValue{true}},
      {"StandardOutPath", PlistValue{token_directory + "/korvalind.stdout.log"}},
      {"StandardErrorPath", PlistValue{token_directory + "/korvalind.stderr.log"}},
  };
  if (!environment.empty()) {
    PlistDict env;
    for (const auto& [name, value] : environment) env.emplace_back(name, PlistValue{value});
    dict.emplace_back("EnvironmentVariables", PlistValue{std::move(env)});
  }
  return PlistValue{std::move(dict)};
}

std::string LaunchAgentError::Description() const {
  if (!stderr_text.empty()) return "launchctl 失败：" + stderr_text;
  return "launchctl 失败（退出码 " + std::to_string(status) + "）";
}

base::Error LaunchAgentError::ToError() const {
  // The cause lets callers match ErrLaunchctlFailed with base::Is while the message stays the
  // description.
  return base::Error::WithCause(Description(), ErrLaunchctlFailed);
}

base::Result<void> LaunchctlLaunchAgentController::Run(
    const std::vector<std::string>& arguments) const {
  base::ProcessOptions options;
  options.argv = {launchctl_};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  base::ProcessResult result = TRY(base::RunProcess(options));
  if (result.exit_code == 0) return {};
  LaunchAgentError failure;
  failure.arguments = arguments;
  // A negative exit code means that a signal ended the tool. It is reported as a shell would:
  // signal 9 gives 128 + 9 = 137.
  failure.status = result.exit_code >= 0 ? result.exit_code : 128 + result.term_signal;
  // Output that is not UTF-8 is dropped, and blank output trims to nothing; both make Description
  // fall back to the status.
  if (base::ValidUtf8(result.err)) failure.stderr_text = std::string(base::TrimSpace(result.err));
  return std::unexpected(failure.ToError());
}

base::Result<void> LaunchctlLaunchAgentController::Install(std::string_view plist,
                                                           const std::string& path,
                                                           std::string_view label) {
  // A bare file name has no parent folder, so there is nothing to make.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) TRY(base::MkdirAll(folder, 0755));
  // The label may not be registered at all: nothing to report then.
  (void)Run({"bootout", LaunchAgentServiceTarget(label)});
  // bootstrap reads the file at `path`, so the new text must be in place before that call.
  TRY(base::WriteFileAtomic(path, plist, 0644));
  return Run({"bootstrap", LaunchAgentDomainTarget(), path});
}

base::Result<void> LaunchctlLaunchAgentController::Uninstall(const std::string& path,
                                                             std::string_view label) {
  // Not registered is the usual case after a stop: nothing to report then.
  (void)Run({"bootout", LaunchAgentServiceTarget(label)});
  // A file that is already gone counts as removed, so Uninstall can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::Error::Os("remove", path, errno));
  }
  return {};
}

}  // namespace korvalin::companion::core
