#pragma once

// The daemon's data directory as the companion sees it, and the fingerprint
// of the TLS certificate the daemon keeps there.

#include <optional>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/application_support.h"

namespace korvalin::companion::core {

// The daemon's data directory for the configured override (`dataDir`): the
// override trimmed, when anything remains (a relative one is taken from the
// working directory); else "korvalin" in Application Support, the daemon's
// own default, so the two agree. Without an Application Support folder the
// daemon falls back to "korvalind-out" in its working directory, and so does
// this. Nothing is created; never fails.
std::string ResolveDataDirectory(std::string_view data_dir_override,
                                 const Getenv& getenv = ProcessGetenv);

// The SHA-256 of the daemon's certificate as its "tls/fingerprint" file in
// `data_directory` gives it: trimmed and lower-cased, exactly 64 hexadecimal
// digits. nullopt when the file is missing, unreadable, not UTF-8 or holds
// anything else.
std::optional<std::string> ReadTLSFingerprint(const std::string& data_directory);

}  // namespace korvalin::companion::core
