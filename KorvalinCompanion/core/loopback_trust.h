#pragma once

// The rule by which the companion trusts the certificate of a server on its
// own machine: only the certificate the daemon named in its data directory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/config_store.h"

namespace korvalin::companion::core {

// "127.0.0.1", "localhost" and "::1": the hosts whose certificates are pinned.
// The companion itself always addresses the daemon as "127.0.0.1".
bool IsLoopbackHost(std::string_view host);

// The answer to a server-trust challenge.
enum class ServerTrustDisposition {
  kUseCredential,    // accept the server's certificate
  kDefaultHandling,  // leave it to the system's evaluation, which refuses a self-signed one
};

// The fingerprint a loopback server must present right now: "tls/fingerprint"
// in the data directory of the configuration stored in `defaults` (the
// default configuration when none is stored). Read afresh at every call.
std::optional<std::string> StoredLoopbackFingerprint(const UserDefaults& defaults,
                                                     const Getenv& getenv = ProcessGetenv);

// The decision for a server `host` whose leaf certificate's DER has the
// SHA-256 `leaf_sha256_hex` (lower-case hexadecimal): default handling for
// any other host; for a loopback host, the credential when `expected` (asked
// only then) gives a fingerprint equal to it, else default handling.
ServerTrustDisposition LoopbackServerTrust(
    std::string_view host, std::string_view leaf_sha256_hex,
    const std::function<std::optional<std::string>()>& expected);

}  // namespace korvalin::companion::core
