#pragma once

// Rules of the request chain and the JSON answers, shared inside the serve
// component.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/httpx/httpx.h"

namespace korvalin::serve {

// Whether `path` takes `method` (compared exactly). Paths no route claims
// take GET and HEAD.
bool MethodAllowed(std::string_view method, std::string_view path);
// The Allow header of a 405 for `path`.
std::string_view AllowHeader(std::string_view path);
// The text after a leading "Bearer " (any case) of an Authorization header
// longer than 7 bytes; "" otherwise. Nothing is trimmed.
std::string_view BearerToken(std::string_view authorization);
// The paths whose requests keep background work waiting.
bool ContentPath(std::string_view path);
// The phone's X-Korvalin-Index-Request when it is 32 hexadecimal digits, else "-".
std::string_view ContentIndexRequestID(std::string_view header);
// Compares two secrets in time that depends only on their lengths.
bool TokensEqual(std::string_view a, std::string_view b);

// A successful JSON answer: status 200, application/json; charset=utf-8,
// Cache-Control: no-store, the JSON and a line feed. A value that cannot be
// encoded (a non-finite number) is a fault of ours: it writes no body and is
// logged. A write error means the client went away, which the connection
// sees on its own; nothing is left for the handler to do about either.
void EncodeJSON(httpx::ResponseWriter& w, const base::JSONWriter& json);
// The same, returning the failure for a caller that records it (the content
// index's request log).
base::Result<void> EncodeJSONReporting(httpx::ResponseWriter& w, const base::JSONWriter& json);
// The same with an explicit status; a write error is ignored as above.
void WriteJSONStatus(httpx::ResponseWriter& w, int status, const base::JSONWriter& json);

}  // namespace korvalin::serve
