#pragma once

// UTF-8 decoding and Unicode classes shared by base's formatters.

#include <cstddef>
#include <string_view>

#include "internal/base/strings.h"

namespace korvalin::base::internal {

using ::korvalin::base::DecodedRune;
using ::korvalin::base::DecodeRune;
using ::korvalin::base::kRuneError;

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrintRune(char32_t rune);

// Appends the UTF-8 form of a valid rune.
void AppendRune(std::string& out, char32_t rune);

}  // namespace korvalin::base::internal
