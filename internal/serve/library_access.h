#pragma once

// What the server needs of the admin console: library tokens and phone
// pairing. The admin console implements these interfaces; the server works
// without them (library tokens are then unknown and pairing is off).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::serve {

// Texts of a pairing result; sent to phones as the `result` field.
inline constexpr std::string_view kPairAvailable = "available";
inline constexpr std::string_view kPairAlreadyBound = "alreadyBound";
inline constexpr std::string_view kPairLibraryTaken = "libraryTaken";
inline constexpr std::string_view kPairAccountBoundElsewhere = "accountBoundElsewhere";

// The library a token was granted for.
struct LibraryGrant {
  std::string library_id{};
  std::vector<std::string> folders{};
  bool found = false;
};

// A library token's whole view: its library, folders and backup settings.
struct LibraryTokenScope {
  std::string library_id{};
  std::vector<std::string> folders{};
  bool backup_enabled = false;
  std::string backup_inbox{};
  std::string backup_user{};
  bool found = false;
  friend bool operator==(const LibraryTokenScope&, const LibraryTokenScope&) = default;
};

struct PairStatusAnswer {
  std::string result{};
  std::string library_name{};
  std::string conflict_name{};
};

// A pairing attempt. `error` may come together with a result: a library bound
// to another account is refused with the result "libraryTaken".
struct PairAnswer {
  std::string token{};
  std::string result{};
  std::string library_name{};
  std::optional<base::Error> error{};
};

// What is known of a token without reading or waiting for anything.
struct TokenView {
  enum class Known { kUnknown, kNotLibrary, kLibrary };
  Known known = Known::kUnknown;
  LibraryTokenScope scope{};   // ScopeForToken's answer, for kLibrary
  bool system_photos = false;  // SystemPhotosForToken's answer, for kLibrary
  // With `prepared`, the folders' ResolvedDirectoryRoots and the scope
  // identity, worked out before the request came, so that it needs no look
  // at the file system; without, the request works them out.
  bool prepared = false;
  std::vector<std::string> resolved_roots{};
  std::string identity{};
  friend bool operator==(const TokenView&, const TokenView&) = default;
};

// LibraryAccess is the admin console's pairing and library-token service as
// the server calls it. Implementations serialise their own state: every
// operation may be called from many request threads at once.
class LibraryAccess {
 public:
  virtual ~LibraryAccess() = default;

  // The first three answers of ScopeForToken for the same token.
  virtual LibraryGrant LibraryGrantForToken(std::string_view token) = 0;
  // Never fails: an empty or unknown token, a library no longer bound to the
  // grant's account or a read failure all give found = false.
  virtual LibraryTokenScope ScopeForToken(std::string_view token) = 0;
  // Changes nothing.
  virtual base::Result<PairStatusAnswer> PairStatus(std::string_view library_id,
                                                    std::string_view pairing_code,
                                                    std::string_view account_id) = 0;
  virtual PairAnswer Pair(std::string_view library_id, std::string_view pairing_code,
                          std::string_view account_id, std::string_view account_name) = 0;
  // The answers of ScopeForToken and SystemPhotosForToken for `token` from
  // what is in memory, for threads that must not wait: no lock shared with
  // other callers, no file read. kUnknown whenever only a read could tell.
  virtual TokenView TryTokenView(std::string_view /*token*/) { return {}; }
};

// SystemPhotosFlagger is a second, optional view of a LibraryAccess object:
// whether a library token's library includes the system Photos library.
class SystemPhotosFlagger {
 public:
  virtual ~SystemPhotosFlagger() = default;
  // False for an empty or unknown token, a library bound elsewhere or any
  // read failure.
  virtual bool SystemPhotosForToken(std::string_view token) = 0;
};

// The Photos flag of `token` when `access` offers that view, else false.
inline bool SystemPhotosForToken(LibraryAccess& access, std::string_view token) {
  auto* flagger = dynamic_cast<SystemPhotosFlagger*>(&access);
  return flagger != nullptr && flagger->SystemPhotosForToken(token);
}

}  // namespace korvalin::serve
