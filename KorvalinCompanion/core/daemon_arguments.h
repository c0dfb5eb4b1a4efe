#pragma once

// The command line with which the companion always runs the daemon.

#include <string>
#include <vector>

#include "KorvalinCompanion/core/config_model.h"

namespace korvalin::companion::core {

// The arguments after the executable, for a child process and for the
// launchd agent alike: "serve", --token-file and its path, one --allow per
// authorised folder, --allow-managed-by-shell, --listen ":<port>", then
// --out, --device-id and --name when set (unchanged), --inbox and --user
// (trimmed) when the configuration has a backup target, and last
// "--tls=true" or "--tls=false" as one element.
std::vector<std::string> DaemonArguments(const ConfigModel& config,
                                         const std::string& token_file_path);

}  // namespace korvalin::companion::core
