#pragma once

// The page at /manage: its embedded files, and the handler that serves them
// in front of the /v1 chain.

#include <string_view>

#include "internal/httpx/httpx.h"

namespace korvalin::serve {

// The embedded files of the page (web/index.html, web/app.js, web/style.css).
std::string_view ManagePageHTML();
std::string_view ManagePageScript();
std::string_view ManagePageStyle();

// Serves the page's paths and hands every other request to `next` unchanged.
httpx::Handler ManagementPages(httpx::Handler next);

}  // namespace korvalin::serve
