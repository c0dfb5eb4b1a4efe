#pragma once

// Cloud grant tokens: tokens the vendor's cloud issues to a user's phones,
// which only the cloud can check. The answers are remembered for two minutes.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/clock.h"

namespace korvalin::serve {

// The start of every grant token: four lower-case letters and "_".
inline constexpr std::string_view kGrantPrefix = "kvgr_";

// The cloud API base: KORVALIN_API_BASE trimmed, else the built-in default;
// always ending in "/".
std::string CloudApiBase();

// GrantAuth asks the cloud whether a grant token is valid for this daemon and
// caches the answer. Thread-safe; the lock is never held across a network call.
class GrantAuth {
 public:
  // `service_token` exactly as the server received it; `clock` must outlive
  // this object.
  GrantAuth(std::string_view service_token, base::Clock& clock);

  // Whether `token` is a valid grant. Tokens without the grant prefix cost
  // nothing; others cost at most one cloud exchange per 120 s.
  bool Accepts(const std::string& token);
  // Accepts without the cloud: the remembered answer, false for tokens
  // without the prefix, nullopt when only the cloud could tell.
  std::optional<bool> TryAccepts(const std::string& token);
  // One question to the cloud, without the cache: true exactly on status 200.
  // Any failure, including the 3 s time-out, is a refusal.
  bool Introspect(std::string_view token) const;

  const std::string& ApiBase() const { return api_base_; }

 private:
  struct Entry {
    bool ok = false;
    std::chrono::steady_clock::time_point expires_at;
  };

  const std::string api_base_;
  const std::string token_fp_;  // lowercase hex SHA-256 of the service token
  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;  // guarded by mu_
};

}  // namespace korvalin::serve
