/*
 * Decides whether a server certificate is accepted by comparing its fingerprint with one obtained
 * through a callback, which keeps the decision itself free of settings and file access.
 */
#include "KorvalinCompanion/core/loopback_trust.h"

#include "KorvalinCompanion/core/data_directory.h"

namespace korvalin::companion::core {

bool IsLoopbackHost(std::string_view host) {
  // The match is exact and case-sensitive, so "LOCALHOST" and "[::1]" do not count.
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<std::string> StoredLoopbackFingerprint(const UserDefaults& defaults,
                                                     const Getenv& getenv) {
  const ConfigModel config = ConfigStore(defaults).Load().value_or(ConfigModel{});
  return ReadTLSFingerprint(ResolveDataDirectory(config.data_dir, getenv));
}

ServerTrustDisposition LoopbackServerTrust(
    std::string_view host, std::string_view leaf_sha256_hex,
    const std::function<std::optional<std::string>()>& expected) {
  if (!IsLoopbackHost(host)) return ServerTrustDisposition::kDefaultHandling;
  const std::optional<std::string> fingerprint = expected();
  // The optional is tested before it is dereferenced; a missing fingerprint falls through to
  // default handling.
  if (fingerprint && *fingerprint == leaf_sha256_hex) return ServerTrustDisposition::kUseCredential;
  return ServerTrustDisposition::kDefaultHandling;
}

}  // namespace korvalin::companion::core
