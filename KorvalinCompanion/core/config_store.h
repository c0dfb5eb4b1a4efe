#pragma once

// Where the companion's configuration lives between runs: one JSON value in
// user defaults.

#include <optional>
#include <string_view>

#include "KorvalinCompanion/core/config_model.h"
#include "KorvalinCompanion/core/user_defaults.h"

namespace korvalin::companion::core {

// The user-defaults key of the configuration.
inline constexpr std::string_view kConfigDefaultsKey = "com.korvalin.companion.config";

// ConfigStore saves and loads the whole ConfigModel under kConfigDefaultsKey.
// Used from the main thread, like its defaults.
class ConfigStore {
 public:
  explicit ConfigStore(UserDefaults defaults) : defaults_(std::move(defaults)) {}

  // Replaces the stored configuration; on failure the stored one is kept.
  base::Result<void> Save(const ConfigModel& config);

  // The stored configuration; nullopt when nothing is stored or it does not
  // decode (the stored value stays until the next save). Never fails.
  std::optional<ConfigModel> Load() const;

 private:
  UserDefaults defaults_;
};

}  // namespace korvalin::companion::core
