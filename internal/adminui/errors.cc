#include "internal/adminui/errors.h"

#include "internal/adminui/store.h"

namespace korvalin::adminui {

ErrorAnswer AuthErrorAnswer(const base::Error& err) {
  struct Mapping {
    const base::Error& error;
    ErrorAnswer answer;
  };
  const Mapping kMappings[] = {
      {ErrBadCredentials, {401, "bad_credentials"}},
      {ErrWeakPassword, {400, "weak_password"}},
      {ErrBadUsername, {400, "bad_username"}},
      {ErrAlreadyInitialized, {409, "already_initialized"}},
      {ErrRateLimited, {429, "rate_limited"}},
  };
  for (const Mapping& m : kMappings) {
    if (base::Is(err, m.error)) return m.answer;
  }
  return kUnavailable;
}

}  // namespace korvalin::adminui
