/*
 * Passes a ConfigModel through its JSON encoder into user defaults and back out through the
 * decoder; neither direction calls Validate, so callers check the values themselves.
 */
#include "KorvalinCompanion/core/config_store.h"

namespace korvalin::companion::core {

base::Result<void> ConfigStore::Save(const ConfigModel& config) {
  return defaults_.SetValue(kConfigDefaultsKey, EncodeConfigModel(config));
}

std::optional<ConfigModel> ConfigStore::Load() const {
  std::optional<std::string> stored = defaults_.Value(kConfigDefaultsKey);
  if (!stored) return std::nullopt;
  auto config = DecodeConfigModel(*stored);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace korvalin::companion::core
