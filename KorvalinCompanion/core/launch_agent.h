#pragma once

// The daemon as a per-user agent that outlives the companion: its agent
// file, and registering and removing it with the launchctl tool.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/property_list.h"
#include "internal/base/error.h"

namespace korvalin::companion::core {

// The one name of the daemon's agent.
inline constexpr std::string_view kDaemonAgentLabel = "com.korvalin.companion.korvalind";

// The agent file: "<home>/Library/LaunchAgents/<label>.plist".
std::string LaunchAgentPlistPath(const std::string& home);

// "gui/<real user id>", the per-user domain, and "gui/<uid>/<label>", the
// agent in it.
std::string LaunchAgentDomainTarget();
std::string LaunchAgentServiceTarget(std::string_view label);

// The daemon's agent description: run `binary` with `arguments` in
// `token_directory` at load and again whenever it exits, its output appended
// to "korvalind.stdout.log" and "korvalind.stderr.log" there, with
// `environment` as "EnvironmentVariables" (left out when empty).
PlistValue DaemonAgentPropertyList(const std::string& binary,
                                   const std::vector<std::string>& arguments,
                                   const std::string& token_directory,
                                   const std::map<std::string, std::string>& environment);

// launchctl ended with a non-zero status. Equal when all three parts are.
struct LaunchAgentError {
  std::vector<std::string> arguments;  // given to launchctl
  int32_t status = 0;                  // its exit status
  std::string stderr_text;             // its trimmed standard error, possibly empty

  // "launchctl 失败：<stderr>", or "launchctl 失败（退出码 <status>）" when
  // standard error said nothing.
  std::string Description() const;
  // The description as an Error with ErrLaunchctlFailed in its chain.
  base::Error ToError() const;

  bool operator==(const LaunchAgentError&) const = default;
};

inline const base::Error ErrLaunchctlFailed = base::Error::Fixed("launchctl 失败");

class LaunchAgentControlling {
 public:
  virtual ~LaunchAgentControlling() = default;
  // Writes `plist` to `path` and registers it under `label`, replacing an
  // earlier registration and file.
  virtual base::Result<void> Install(std::string_view plist, const std::string& path,
                                     std::string_view label) = 0;
  // Removes the registration (stopping the job) and the file.
  virtual base::Result<void> Uninstall(const std::string& path, std::string_view label) = 0;
};

// The controller of the application, through the launchctl program at
// `launchctl` (korvalin-launchctl of the application bundle). Blocks while
// the tool runs.
class LaunchctlLaunchAgentController : public LaunchAgentControlling {
 public:
  explicit LaunchctlLaunchAgentController(std::string launchctl)
      : launchctl_(std::move(launchctl)) {}

  // Makes the file's folder, boots out the label (failures ignored), writes
  // the file atomically and bootstraps it into the user's domain. A failing
  // bootstrap gives a LaunchAgentError and leaves the file.
  base::Result<void> Install(std::string_view plist, const std::string& path,
                             std::string_view label) override;
  // Boots out the label (failures ignored), then removes the file if there
  // is one.
  base::Result<void> Uninstall(const std::string& path, std::string_view label) override;

  // Runs launchctl with `arguments`: nothing on status 0, a LaunchAgentError
  // otherwise, the start failure when it cannot run.
  base::Result<void> Run(const std::vector<std::string>& arguments) const;

 private:
  std::string launchctl_;
};

}  // namespace korvalin::companion::core
