#pragma once

// The pairing request body, read apart from the handlers so that its parser
// can be fuzzed on its own.

#include <optional>
#include <string_view>

#include "internal/serve/serve.h"

namespace korvalin::serve {

// One JSON object holding only the fields of PairBody, each a text or null
// (absent), with nothing after it; nullopt for any other body.
std::optional<PairBody> DecodePairBody(std::string_view body);

}  // namespace korvalin::serve
