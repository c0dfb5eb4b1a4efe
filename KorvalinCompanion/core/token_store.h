#pragma once

// The daemon's service token as the companion owns it: made once from the
// secure random source, kept in the keychain, handed to every daemon it
// starts through a token file (`--token-file`, so that it never shows in a
// process listing) and sent as the bearer of its own calls.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/keychain_item_store.h"
#include "internal/base/error.h"

namespace korvalin::companion::core {

// The keychain item of the application's token.
inline constexpr std::string_view kTokenService = "com.korvalin.companion";
inline constexpr std::string_view kTokenAccount = "daemon-token";

// A new token: 32 bytes of the system's secure random source as 64 lower-case
// hexadecimal digits. Fails only when the random source does.
base::Result<std::string> TokenGenerator();

// TokenStore keeps one token in the keychain item (`service`, `account`),
// readable after the first login and never leaving this machine. Used from
// the main thread.
class TokenStore {
 public:
  TokenStore(std::shared_ptr<KeychainItemStore> keychain, std::string service, std::string account)
      : keychain_(std::move(keychain)),
        service_(std::move(service)),
        account_(std::move(account)) {}

  const std::string& Service() const { return service_; }
  const std::string& Account() const { return account_; }

  // The stored token; nullopt for a missing, unreadable or damaged item and
  // for data that is not UTF-8. Never fails.
  std::optional<std::string> Load() const;

  // Replaces whatever the item held with `token`.
  base::Result<void> Save(std::string_view token);

 private:
  std::shared_ptr<KeychainItemStore> keychain_;
  std::string service_;
  std::string account_;
};

// The token every start uses: the stored one, else a new one that is used
// only once it is saved. Either failure is returned, and nothing is retried.
base::Result<std::string> LoadOrCreateToken(TokenStore& store);

// Writes `token` (its bytes, no line break) to "token" in `folder` and returns
// the file's path. The folder is made or checked as this user's own with mode
// 0700 (EnsurePrivateDirectory); the file is 0600 from its first byte and
// replaces an earlier one in a single rename, whatever that one's mode was.
base::Result<std::string> WriteTokenFile(std::string_view token, const std::string& folder);

}  // namespace korvalin::companion::core
