#pragma once

// Splitting a tool's output into lines the way the system's text handling
// does: at every line-break character, not only at line feeds.

#include <string_view>
#include <vector>

namespace korvalin::companion::core {

// The non-empty pieces of `text` between line breaks: line feed, vertical
// tab, form feed, carriage return, and the UTF-8 forms of next line (U+0085),
// line separator (U+2028) and paragraph separator (U+2029).
std::vector<std::string_view> SplitAtLineBreaks(std::string_view text);

}  // namespace korvalin::companion::core
