/*
 * Holds libraries, grants and pairing codes in vectors behind one mutex and answers token and
 * pairing questions from them. A token leads to its grant, and the grant to a library that must
 * still carry the grant's account id, so unbinding a library silences its token even while the
 * grant remains. Pairing checks the account, then the code, then picks a result; PairStatus stops
 * there, while Pair goes on to change bindings and grants. Helpers ending in Locked need the mutex
 * already held, and since it is not recursive, a public method must not hold it when calling
 * another.
 */
#pragma once

// An in-memory admin console for tests: libraries, pairing codes and library
// grants with the admin console's own rules for tokens and pairing.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/serve/library_access.h"
#include "internal/serve/serve_internal.h"

namespace korvalin::serve::fixtures {

inline const base::Error ErrFakeBadAccount = base::Error::Fixed("adminui: bad account");
// Covers a wrong code, an expired one and one issued for another library alike.
inline const base::Error ErrFakePairingCodeInvalid =
    base::Error::Fixed("adminui: pairing code invalid");
// Seen only with a live code, because the code is checked before the library is looked up.
inline const base::Error ErrFakeLibraryNotFound = base::Error::Fixed("adminui: library not found");
// Pair sends this along with the result "libraryTaken"; PairStatus reports the same case as a
// plain answer without an error.
inline const base::Error ErrFakePairRejected = base::Error::Fixed("adminui: pair rejected");

struct FakeLibrary {
  std::string id{};
  std::string name{};
  std::vector<std::string> folders{};
  bool system_photos = false;
  bool backup_enabled = false;
  std::string backup_inbox{};
  std::string backup_user{};
  std::string account_id{};  // the bound account; empty while the library is free
  std::string account_name{};
};

// Remembers the account the token was granted to, to be compared with the library's present
// account on each lookup.
struct FakeGrant {
  std::string library_id{};
  std::string account_id{};
  std::string token{};
};

// FakeLibraryAccess offers both views of the admin console. Thread-safe.
class FakeLibraryAccess : public LibraryAccess, public SystemPhotosFlagger {
 public:
  // The clock is kept by reference and must outlive this object; it decides only when pairing
  // codes expire.
  explicit FakeLibraryAccess(base::Clock& clock = base::RealClock()) : clock_(clock) {}

  void AddLibrary(FakeLibrary library) {
    std::lock_guard lock(mu_);
    libraries_.push_back(std::move(library));
  }
  void RemoveLibrary(std::string_view id) {
    std::lock_guard lock(mu_);
    // Grants and codes for the id stay: its tokens then find no library, and a live code gives
    // ErrFakeLibraryNotFound.
    std::erase_if(libraries_, [&](const FakeLibrary& l) { return l.id == id; });
  }
  // Changes a stored library in place (folders, flags, binding).
  template <typename F>
  void UpdateLibrary(std::string_view id, F&& change) {
    // `change` runs with mu_ held, so it must not call back into this object or it would deadlock.
    // An unknown id changes nothing.
    std::lock_guard lock(mu_);
    for (FakeLibrary& l : libraries_) {
      if (l.id == id) change(l);
    }
  }
  void AddGrant(FakeGrant grant) {
    std::lock_guard lock(mu_);
    grants_.push_back(std::move(grant));
  }
  // A library bound to the account "acct" (named "Ann") whose phone holds
  // `token`.
  void AddPairedLibrary(std::string id, std::string name, std::vector<std::string> folders,
                        std::string token) {
    // The id is copied here because the grant below takes it by move. Each call locks on its own,
    // so the two steps are not atomic.
    AddLibrary({.id = id,
                .name = std::move(name),
                .folders = std::move(folders),
                .account_id = "acct",
                .account_name = "Ann"});
    AddGrant({.library_id = std::move(id), .account_id = "acct", .token = std::move(token)});
  }
  void IssuePairingCode(std::string library_id, std::string code,
                        std::chrono::system_clock::time_point expires_at) {
    std::lock_guard lock(mu_);
    // Pairing does not use a code up, so a phone that repeats Pair before the expiry gets its
    // existing token back.
    codes_.push_back({std::move(library_id), std::move(code), expires_at});
  }
  // Every read of the stored files fails from now on (or no longer).
  void FailReads(bool fail) {
    std::lock_guard lock(mu_);
    fail_reads_ = fail;
  }
  // Every rewrite of the stored files fails from now on (or no longer).
  void FailWrites(bool fail) {
    std::lock_guard lock(mu_);
    fail_writes_ = fail;
  }

  std::vector<FakeLibrary> Libraries() const {
    std::lock_guard lock(mu_);
    return libraries_;
  }
  std::vector<FakeGrant> Grants() const {
    std::lock_guard lock(mu_);
    return grants_;
  }

  LibraryGrant LibraryGrantForToken(std::string_view token) override {
    // Takes no lock here, since ScopeForToken locks mu_ itself.
    LibraryTokenScope scope = ScopeForToken(token);
    return {std::move(scope.library_id), std::move(scope.folders), scope.found};
  }

  LibraryTokenScope ScopeForToken(std::string_view token) override {
    std::lock_guard lock(mu_);
    // The pointer leads into libraries_ and is good only while the lock is held, so the answer is
    // built from copies.
    const FakeLibrary* library = BoundLibraryLocked(token);
    if (library == nullptr) return {};
    LibraryTokenScope scope{.library_id = library->id,
                            .backup_enabled = library->backup_enabled,
                            .backup_inbox = library->backup_inbox,
                            .backup_user = library->backup_user,
                            .found = true};
    for (const std::string& folder : library->folders) {
      if (!folder.empty()) scope.folders.push_back(folder);
    }
    return scope;
  }

  TokenView TryTokenView(std::string_view token) override {
    std::lock_guard lock(mu_);
    // Must come before the lookup: with failing reads that returns null, which would pass for a
    // definite kNotLibrary instead of kUnknown.
    if (!in_memory_ || fail_reads_) return {};
    const FakeLibrary* library = BoundLibraryLocked(token);
    if (library == nullptr) return {.known = TokenView::Known::kNotLibrary};
    TokenView view{.known = TokenView::Known::kLibrary,
                   .scope = {.library_id = library->id,
                             .backup_enabled = library->backup_enabled,
                             .backup_inbox = library->backup_inbox,
                             .backup_user = library->backup_user,
                             .found = true},
                   .system_photos = library->system_photos};
    for (const std::string& folder : library->folders) {
      if (!folder.empty()) view.scope.folders.push_back(folder);
    }
    return view;
  }
  // Whether TryTokenView answers from the fake's state (the default) or
  // knows nothing, as a console would before its first read.
  void AnswerFromMemory(bool in_memory) {
    std::lock_guard lock(mu_);
    in_memory_ = in_memory;
  }

  bool SystemPhotosForToken(std::string_view token) override {
    std::lock_guard lock(mu_);
    const FakeLibrary* library = BoundLibraryLocked(token);
    return library != nullptr && library->system_photos;
  }

  base::Result<PairStatusAnswer> PairStatus(std::string_view library_id,
                                            std::string_view pairing_code,
                                            std::string_view account_id) override {
    std::lock_guard lock(mu_);
    std::string account = TRY(CheckAccountLocked(account_id));
    const FakeLibrary* library = TRY(CheckPairingLocked(library_id, pairing_code));
    return DecideLocked(*library, account);
  }

  PairAnswer Pair(std::string_view library_id, std::string_view pairing_code,
                  std::string_view account_id, std::string_view account_name) override {
    std::lock_guard lock(mu_);
    auto account = CheckAccountLocked(account_id);
    if (!account) return {.error = account.error()};
    std::string name(base::TrimSpace(account_name));
    // The name may be empty, unlike the account id, and a bad one is reported before the pairing
    // code is looked at.
    if (!ValidAccountText(name, 0, 64)) return {.error = ErrFakeBadAccount};
    auto library = CheckPairingLocked(library_id, pairing_code);
    if (!library) return {.error = library.error()};
    PairStatusAnswer decided = DecideLocked(**library, *account);
    if (decided.result == kPairLibraryTaken) {
      return {
          .result = decided.result, .library_name = (*library)->name, .error = ErrFakePairRejected};
    }
    // Pairing again keeps the token the phone already has, and leaves the stored account name
    // alone. Without a usable grant the code goes on to issue a new token, still with this result.
    if (decided.result == kPairAlreadyBound) {
      for (const FakeGrant& grant : grants_) {
        if (grant.library_id == library_id && grant.account_id == *account &&
            !grant.token.empty()) {
          return {.token = grant.token, .result = decided.result, .library_name = (*library)->name};
        }
      }
    }
    auto token = base::RandomHex(32);
    if (!token) return {.error = token.error()};

    // Work on copies: a failed rewrite leaves the stored state as it was.
    std::vector<FakeLibrary> libraries = libraries_;
    std::vector<FakeGrant> grants = grants_;
    // The account moves: if "acct" holds library A and pairs with free library B, A loses its
    // binding and its grants, and B is bound below.
    if (decided.result == kPairAccountBoundElsewhere) {
      for (FakeLibrary& other : libraries) {
        if (other.id == library_id || other.account_id != *account) continue;
        other.account_id.clear();
        other.account_name.clear();
        std::erase_if(grants, [&](const FakeGrant& g) { return g.library_id == other.id; });
      }
    }
    // A grant left for this library is overwritten rather than joined by a second one, so its old
    // token stops working.
    auto grant = std::find_if(grants.begin(), grants.end(),
                              [&](const FakeGrant& g) { return g.library_id == library_id; });
    if (grant != grants.end()) {
      grant->account_id = *account;
      grant->token = *token;
    } else {
      grants.push_back({std::string(library_id), *account, *token});
    }
    std::string library_name{};
    for (FakeLibrary& l : libraries) {
      if (l.id != library_id) continue;
      l.account_id = *account;
      // An empty name keeps whatever name is stored.
      if (!name.empty()) l.account_name = name;
      library_name = l.name;
    }
    // Tested after all the work on the copies and before they are stored, so the new token is
    // dropped along with them.
    if (fail_writes_)
      return {.error = base::Error::New("write libraries.json: input/output error")};
    // Both lists change under one lock, so no lookup sees a new binding without its grant.
    // `library` points into the old list and must not be used from here on.
    libraries_ = std::move(libraries);
    grants_ = std::move(grants);
    return {.token = std::move(*token), .result = decided.result, .library_name = library_name};
  }

 private:
  struct PairingCode {
    std::string library_id{};
    std::string code{};
    std::chrono::system_clock::time_point expires_at{};
  };

  // Trimmed text of `min` to `max` characters without control characters.
  static bool ValidAccountText(std::string_view text, size_t min, size_t max) {
    // Counts characters, not bytes: 64 two-byte letters fit a limit of 64.
    size_t count = base::CodePointCount(text);
    if (count < min || count > max) return false;
    for (size_t i = 0; i < text.size();) {
      base::DecodedRune r = base::DecodeRune(text, i);
      i += r.width;
      // Refuses the control ranges on both sides of printable ASCII: a tab (0x09) inside the text
      // fails, a space (0x20) passes.
      if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return false;
    }
    return true;
  }

  base::Result<std::string> CheckAccountLocked(std::string_view account_id) const {
    if (fail_reads_) return base::Fail("read libraries.json: input/output error");
    std::string account(base::TrimSpace(account_id));
    // Trimming comes first, so an id of blanks counts 0 characters and fails the minimum of 1.
    if (!ValidAccountText(account, 1, 128)) return std::unexpected(ErrFakeBadAccount);
    return account;
  }

  base::Result<const FakeLibrary*> CheckPairingLocked(std::string_view library_id,
                                                      std::string_view pairing_code) const {
    auto now = clock_.Now();
    bool live = std::any_of(codes_.begin(), codes_.end(), [&](const PairingCode& c) {
      // The expiry is exclusive: a code that expires at 12:00 is refused at exactly 12:00.
      return c.library_id == library_id && c.code == pairing_code && now < c.expires_at;
    });
    if (!live) return std::unexpected(ErrFakePairingCodeInvalid);
    for (const FakeLibrary& l : libraries_) {
      if (l.id == library_id) return &l;
    }
    return std::unexpected(ErrFakeLibraryNotFound);
  }

  PairStatusAnswer DecideLocked(const FakeLibrary& library, const std::string& account) const {
    // A free library has an empty account id, which cannot match here because CheckAccountLocked
    // lets no empty account through.
    if (library.account_id == account) return {std::string(kPairAlreadyBound), library.name, ""};
    if (!library.account_id.empty()) {
      // The conflict name is the holding account's here, but the other library's in the case
      // below.
      return {std::string(kPairLibraryTaken), library.name, library.account_name};
    }
    for (const FakeLibrary& other : libraries_) {
      if (other.id != library.id && other.account_id == account) {
        return {std::string(kPairAccountBoundElsewhere), "", other.name};
      }
    }
    return {std::string(kPairAvailable), library.name, ""};
  }

  // The library of the first grant holding `token`, while it is still bound
  // to the grant's account.
  const FakeLibrary* BoundLibraryLocked(std::string_view token) const {
    // An empty token has to stop here, or it could match a grant stored without one.
    if (token.empty() || fail_reads_) return nullptr;
    auto grant = std::find_if(grants_.begin(), grants_.end(),
                              [&](const FakeGrant& g) { return TokensEqual(g.token, token); });
    if (grant == grants_.end()) return nullptr;
    for (const FakeLibrary& l : libraries_) {
      // Comparing the account as well makes a token fail once its library is freed or bound to
      // someone else.
      if (l.id == grant->library_id && l.account_id == grant->account_id) return &l;
    }
    return nullptr;
  }

  base::Clock& clock_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<FakeLibrary> libraries_;  // guarded by mu_
  std::vector<FakeGrant> grants_;       // guarded by mu_
  std::vector<PairingCode> codes_;      // guarded by mu_
  bool fail_reads_ = false;             // guarded by mu_
  // Consulted by TryTokenView alone; the other lookups answer regardless.
  bool in_memory_ = true;               // guarded by mu_
  bool fail_writes_ = false;            // guarded by mu_
};

}  // namespace korvalin::serve::fixtures
