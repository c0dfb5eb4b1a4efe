/*
 * Turns the configuration into the daemon's argument list, appending flags in a fixed order and
 * leaving out optional ones that are empty.
 */
#include "KorvalinCompanion/core/daemon_arguments.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace korvalin::companion::core {

std::vector<std::string> DaemonArguments(const ConfigModel& config,
                                         const std::string& token_file_path) {
  std::vector<std::string> args = {"serve", "--token-file", token_file_path};
  // Each folder is an element of its own, so a path with spaces such as "/photos/a b" needs no
  // quoting.
  for (const std::string& root : config.authorized_roots) {
    args.insert(args.end(), {"--allow", root});
  }
  args.insert(args.end(),
              {"--allow-managed-by-shell", "--listen", fmt::format(":{}", config.port)});
  if (!config.data_dir.empty()) args.insert(args.end(), {"--out", config.data_dir});
  if (!config.device_id.empty()) args.insert(args.end(), {"--device-id", config.device_id});
  if (!config.instance_name.empty()) args.insert(args.end(), {"--name", config.instance_name});
  // This check guards the dereferences below, so it may hold only when both inbox and user are
  // present.
  if (config.HasBackupTarget()) {
    args.insert(args.end(), {"--inbox", std::string(base::TrimSpace(*config.backup_inbox)),
                             "--user", std::string(base::TrimSpace(*config.backup_user))});
  }
  args.push_back(config.tls_enabled ? "--tls=true" : "--tls=false");
  return args;
}

}  // namespace korvalin::companion::core
