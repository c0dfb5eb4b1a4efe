#pragma once

// The pairing request body, read apart from the handlers so that its parser
// can be fuzzed on its own.

#include <optional>
#include <string>
#include <string_view>

namespace korvalin::serve {

// The JSON body of both pairing endpoints.
struct PairBody {
  std::string library_id;    // "libraryId"
  std::string pairing_code;  // "pairingCode"
  std::string account_id;    // "accountId"
  std::string account_name;  // "accountName"
};

// One JSON object holding only the fields of PairBody, each a text or null
// (absent), with nothing after it; nullopt for any other body.
std::optional<PairBody> DecodePairBody(std::string_view body);

}  // namespace korvalin::serve
