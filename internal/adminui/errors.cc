/*
 * Translates store and catalog errors into the status and code a client sees. Each public function
 * lists its known errors in a table, and a shared lookup returns the first match.
 */
#include "internal/adminui/errors.h"

#include <span>

#include "internal/adminui/library_catalog.h"
#include "internal/adminui/store.h"

namespace korvalin::adminui {
namespace {

struct Mapping {
  // A reference, not a copy, so base::Is compares with the very error object the store or catalog
  // declares.
  const base::Error& error;
  ErrorAnswer answer;
};

ErrorAnswer Answer(const base::Error& err, std::span<const Mapping> mappings) {
  for (const Mapping& m : mappings) {
    if (base::Is(err, m.error)) return m.answer;
  }
  // An error missing from the table becomes a plain 500, so a new error needs its own row before
  // clients can tell it apart.
  return kUnavailable;
}

}  // namespace

ErrorAnswer AuthErrorAnswer(const base::Error& err) {
  const Mapping kMappings[] = {
      {ErrBadCredentials, {401, "bad_credentials"}},
      {ErrWeakPassword, {400, "weak_password"}},
      {ErrBadUsername, {400, "bad_username"}},
      {ErrAlreadyInitialized, {409, "already_initialized"}},
      {ErrRateLimited, {429, "rate_limited"}},
  };
  return Answer(err, kMappings);
}

ErrorAnswer LibraryErrorAnswer(const base::Error& err) {
  const Mapping kMappings[] = {
      {ErrBadLibraryName, {400, "bad_name"}},
      {ErrBadLibraryPath, kBadPath},
      {ErrBadBackup, {400, "bad_backup"}},
      {ErrBadLinkCode, {400, "bad_code"}},
      {ErrLibraryNotFound, kNotFound},
      {ErrTooManyLibraries, {400, "too_many"}},
      {ErrDirectoryOutsideAllow, {400, "dir_outside"}},
      {ErrBackupOutsideLibrary, {400, "backup_outside"}},
  };
  return Answer(err, kMappings);
}

}  // namespace korvalin::adminui
