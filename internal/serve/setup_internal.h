#pragma once

// The claim body of POST /v1/setup/claim and its rules, for the endpoint and
// its fuzz test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin::serve {

struct ClaimBody {
  std::string code{};
  std::string host{};
  int64_t port = 0;
  std::string name{};
};

// The body as JSON: one object of these four keys and no other, nothing
// after it; nullopt otherwise.
std::optional<ClaimBody> DecodeClaimBody(std::string_view body);
// The link code to send (trimmed, upper-cased) when the body names a private
// LAN address by number, a port and a valid code, and a name of at most 128
// bytes; nullopt otherwise.
std::optional<std::string> CheckClaim(const ClaimBody& body);

}  // namespace korvalin::serve
