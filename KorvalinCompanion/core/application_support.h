#pragma once

// Where the companion keeps its own files on this machine: the Application
// Support folder (the XDG configuration folder, the same rule the daemon
// follows for its default data directory, so that the two agree) and the
// companion folder below it, with a per-user fallback when there is none.

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// Reads one environment variable; "" when it is unset. Injected so that tests
// can give the rules any environment.
using Getenv = std::function<std::string(const char* name)>;

// The process's own environment.
std::string ProcessGetenv(const char* name);

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config; nullopt when
// neither can be used. Nothing is created.
std::optional<std::string> ApplicationSupportDirectory(const Getenv& getenv = ProcessGetenv);

// The companion folder: it holds the daemon's token file, the working
// directory of the launchd agent and the daemon's log files. Application
// Support plus "KorvalinCompanion", Application Support being created (0700)
// when missing. When there is no Application Support folder or it cannot be
// created, a per-user folder instead, never a shared path another user could
// take first: "$XDG_RUNTIME_DIR/KorvalinCompanion", else
// "<temporary directory>/KorvalinCompanion-<uid>" (checked by
// EnsurePrivateDirectory before anything is written into it). The companion
// folder itself is not created here.
std::string TokenDirectory(const Getenv& getenv = ProcessGetenv);

// Makes `path` (and missing parents) a directory of mode 0700 that belongs to
// this user: an existing one must be a real directory (not a link) owned by
// the effective user, and loses any group or other rights.
base::Result<void> EnsurePrivateDirectory(const std::string& path);

}  // namespace korvalin::companion::core
