#pragma once

// The companion's user defaults: named values that outlive the application,
// kept as one JSON object in "com.korvalin.companion/defaults.json" under
// Application Support.

#include <optional>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/application_support.h"
#include "internal/base/error.h"

namespace korvalin::companion::core {

// UserDefaults reads and writes one defaults file: a JSON object whose keys
// are the names the companion stores values under. Every write replaces the
// whole file in one rename (mode 0600, in a 0700 folder), keeping the other
// keys. A copy is a handle on the same file. Not thread-safe: the companion
// uses it from its main thread.
class UserDefaults {
 public:
  explicit UserDefaults(std::string path) : path_(std::move(path)) {}

  // The application's own defaults file. Without an Application Support
  // folder the store has no file: it reads nothing and every write fails.
  static UserDefaults Standard(const Getenv& getenv = ProcessGetenv);

  const std::string& Path() const { return path_; }

  // The value under `key` as compact JSON text; nullopt when the file, or the
  // key in it, is missing or cannot be read.
  std::optional<std::string> Value(std::string_view key) const;

  // Stores the JSON text `json` under `key`, replacing what was there. A file
  // that no longer parses is started afresh.
  base::Result<void> SetValue(std::string_view key, std::string_view json);

 private:
  std::string path_;
};

}  // namespace korvalin::companion::core
