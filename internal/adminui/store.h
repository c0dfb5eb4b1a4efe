#pragma once

// The administrator account of one data directory: the owner's user name and
// bcrypt hash in admin.json, the sessions of logged-in administrators (memory
// only) and the per-client record of failed logins that locks a client out.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace korvalin::adminui {

// Refusals of the store; callers map them to codes and never show the text.
inline const base::Error ErrWeakPassword = base::Error::Fixed("weak password");
inline const base::Error ErrBadUsername = base::Error::Fixed("bad username");
inline const base::Error ErrAlreadyInitialized = base::Error::Fixed("already initialized");
inline const base::Error ErrBadCredentials = base::Error::Fixed("bad credentials");
inline const base::Error ErrRateLimited = base::Error::Fixed("rate limited");

// Files of the data directory.
inline constexpr std::string_view kAccountFileName = "admin.json";
inline constexpr std::string_view kShellTokenFileName = "admin-shell";
// The one-time setup code that proves presence on the server to a first
// setup from another host; removed once the owner exists.
inline constexpr std::string_view kSetupMarkerFileName = "admin-setup";

inline constexpr int kDefaultBcryptCost = 10;
inline constexpr int kMaxFailures = 8;
// Failed logins from all clients together within the window: beyond it
// every client is refused, so that many addresses (IPv6 gives an attacker
// any number) cannot multiply the password guesses.
inline constexpr int kMaxAccountFailures = 32;
inline constexpr std::chrono::seconds kFailureWindow{300};
// Also the companion's session length, reported by `korvalind admin`.
inline constexpr std::chrono::seconds kSessionLifetime{43200};

// Password length in bytes; bcrypt reads no further than 72.
inline constexpr size_t kMinPasswordBytes = 8;
inline constexpr size_t kMaxPasswordBytes = 72;

// Store keeps the one administrator account of a data directory. Thread-safe:
// one mutex guards the account, the sessions and the failure lists, and is
// held across bcrypt work, so logins are handled one at a time.
class Store {
 public:
  // Reads admin.json of `dir` (a missing file or directory means no account
  // yet; a damaged file fails). `cost` below bcrypt's minimum of 4 means the
  // default of 10. `clock` must outlive the store.
  static base::Result<std::unique_ptr<Store>> Open(std::string dir, int cost,
                                                   const base::Clock& clock = base::RealClock());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // True while no administrator exists. Without an account, this and Login
  // read admin.json again first: `korvalind admin setup` may have written it
  // while the daemon runs, and the file is what counts.
  bool NeedsSetup();

  // Creates the account without a session. Errors: ErrBadUsername,
  // ErrWeakPassword (checked first, in that order), ErrAlreadyInitialized
  // (also when another process created admin.json meanwhile: its account is
  // adopted, never replaced), or a file, random-source or hashing failure.
  base::Result<void> CreateOwner(std::string_view username, std::string_view password);

  // CreateOwner, then a new session; returns its id. A session failure is
  // returned although the account now exists.
  base::Result<std::string> Setup(std::string_view username, std::string_view password);

  // Checks the credentials for `client_key` (who is trying: a peer's IP
  // address) and returns a new session id. Errors: ErrRateLimited while the
  // key, or the account as a whole, is locked out (even for the right
  // password; nothing is recorded), ErrBadCredentials (recorded as a failure
  // of the key and of the account).
  base::Result<std::string> Login(std::string_view client_key, std::string_view username,
                                  std::string_view password);

  // Forgets the session; an unknown id is no error.
  void Logout(std::string_view session_id);

  // Whether `session_id` names a session that has not expired; an expired
  // one is forgotten. Sessions are never renewed by use.
  bool Valid(std::string_view session_id);

 private:
  struct Account {
    std::string username;
    std::string password_hash;
  };
  using Instant = std::chrono::steady_clock::time_point;

  // admin.json: the account, or none when the file does not exist.
  static base::Result<std::optional<Account>> ReadAccount(const std::string& dir);
  static base::Result<Account> DecodeAccount(const std::string& text);
  // Makes admin.json 0600 when others may read or write it, with a log line.
  static void TightenAccountFile(const std::string& path);

  Store(std::string dir, int cost, const base::Clock& clock, std::string dummy,
        std::optional<Account> account);

  base::Result<void> CreateAccountLocked(const std::string& username, std::string_view password);
  // Without an account: adopts the one on disk, if it can be read.
  void RefreshAccountLocked();
  // Adopts the account on disk, if any, and reports ErrAlreadyInitialized.
  base::Result<void> AdoptAccountOnDiskLocked();
  base::Result<std::string> NewSessionLocked();
  // The key's own limit or the account-wide one is reached.
  bool LockedOutLocked(const std::string& client_key);
  size_t AccountFailureCountLocked();
  size_t FailureCountLocked(const std::string& client_key);
  void NoteFailureLocked(const std::string& client_key);

  const std::string dir_;
  const int cost_;
  const base::Clock& clock_;
  // A hash of a fixed password that is no account's, so a failed login costs
  // the same bcrypt work whether or not the user name matched.
  const std::string dummy_;

  std::mutex mu_;
  std::optional<Account> account_;                                  // guarded by mu_
  std::unordered_map<std::string, Instant> sessions_;               // guarded by mu_; expiry
  std::unordered_map<std::string, std::vector<Instant>> failures_;  // guarded by mu_; oldest first
  std::vector<Instant> account_failures_;  // guarded by mu_; every key's, oldest first
};

// The loopback shell token of the companion: the trimmed content of
// admin-shell in `dir` when not blank, else a new token (64 lower-case hex
// digits) written there with a line feed. The token never changes while the
// file exists.
base::Result<std::string> LoadOrCreateShellToken(const std::string& dir);

// The setup code of `dir`: the trimmed content of admin-setup when not
// blank, else a new code (16 lower-case hex digits) written there, 0600, with
// a line feed. Kept across restarts until the owner exists.
base::Result<std::string> LoadOrCreateSetupCode(const std::string& dir);

// The setup code on disk now, trimmed; empty when there is none.
std::string CurrentSetupCode(const std::string& dir);

// How every administrator file is written: missing directories made 0700,
// the file 0600 from its first byte, replaced in one rename.
base::Result<void> WriteSecretFile(const std::string& path, std::string_view data);

}  // namespace korvalin::adminui
