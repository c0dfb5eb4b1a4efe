#pragma once

// The administrator page served at /admin: one self-contained HTML document
// (inline style and script, no outside resource) built into the binary.

#include <string_view>

namespace korvalin::adminui {

// The bytes of static/index.html.
std::string_view PageHTML();

}  // namespace korvalin::adminui
