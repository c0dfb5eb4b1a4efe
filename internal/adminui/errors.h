#pragma once

// How the console's failures reach its clients: a snake-case code, and for
// the HTTP API a status beside it ({"error": code}).

#include <string_view>

#include "internal/base/error.h"

namespace korvalin::adminui {

struct ErrorAnswer {
  int status = 0;
  std::string_view code;
};

inline constexpr ErrorAnswer kForbidden{403, "forbidden"};
inline constexpr ErrorAnswer kUnauthorized{401, "unauthorized"};
inline constexpr ErrorAnswer kBadRequest{400, "bad_request"};
inline constexpr ErrorAnswer kUnavailable{500, "unavailable"};
inline constexpr ErrorAnswer kBadPath{400, "bad_path"};
inline constexpr ErrorAnswer kAllowFrozen{404, "allow_frozen"};
inline constexpr ErrorAnswer kNoLAN{409, "no_lan"};
inline constexpr ErrorAnswer kNotFound{404, "not_found"};
// Refusals of the admin-started Photos sync: no import attached, the
// library's Photos flag off, a sync already running.
inline constexpr ErrorAnswer kSyncUnavailable{404, "unavailable"};
inline constexpr ErrorAnswer kSystemPhotosOff{400, "system_photos_off"};
inline constexpr ErrorAnswer kBusy{409, "busy"};

// The answer to an account store error, matched by identity through any
// wrapping; every other failure is `unavailable`.
ErrorAnswer AuthErrorAnswer(const base::Error& err);

// The answer to a libraries catalog error, matched the same way.
ErrorAnswer LibraryErrorAnswer(const base::Error& err);

}  // namespace korvalin::adminui
