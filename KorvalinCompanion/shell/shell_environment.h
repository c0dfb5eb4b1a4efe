#pragma once

// What the shell reaches outside its models: the clock its loops and timers
// pause on, the machine's LAN addresses, the file manager, the user
// defaults. The application takes the system's; tests give their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/lan_interface_address.h"
#include "KorvalinCompanion/core/user_defaults.h"
#include "KorvalinCompanion/model/library_admin_client.h"
#include "KorvalinCompanion/model/local_user_preferences.h"
#include "KorvalinCompanion/shell/pause_clock.h"
#include "KorvalinCompanion/workspace/folders_editor.h"

namespace korvalin::companion::shell {

struct ShellEnvironment {
  std::shared_ptr<PauseClock> clock = SystemClock();
  std::function<std::vector<core::LanInterfaceAddress>()> interfaces = [] {
    return core::LanInterfaceAddresses();
  };
  std::function<bool(const std::string&)> reveal = workspace::RevealInFileManager;
  std::function<core::UserDefaults()> user_defaults = [] { return core::UserDefaults::Standard(); };
  std::function<model::LocalNames()> local_names = [] { return model::LocalNames::System(); };
  // The administrator API client of each period's library model; none: the
  // model's own.
  std::optional<model::LibraryAdminClient> library_client;
};

}  // namespace korvalin::companion::shell
