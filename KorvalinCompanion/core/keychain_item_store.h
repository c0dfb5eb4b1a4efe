#pragma once

// The keychain as the companion uses it: generic-password items named by a
// service and an account, each holding a few bytes of secret data.

#include <string>
#include <string_view>

#include "KorvalinCompanion/core/application_support.h"
#include "internal/base/error.h"

namespace korvalin::companion::core {

inline const base::Error ErrItemNotFound = base::Error::Fixed("keychain: item not found");
inline const base::Error ErrDuplicateItem = base::Error::Fixed("keychain: item already exists");

// When an item may be read. The companion's items are readable once the user
// has logged in after a restart and never leave this machine.
enum class KeychainAccessibility {
  kAfterFirstUnlockThisDeviceOnly,
};

// One generic-password item.
struct KeychainItem {
  std::string service;
  std::string account;
  std::string data;  // any bytes
  KeychainAccessibility accessibility = KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly;
};

// KeychainItemStore is the keychain: at most one item per service and
// account. Implementations are used from one thread at a time.
class KeychainItemStore {
 public:
  virtual ~KeychainItemStore() = default;

  // The data of the item (`service`, `account`), or ErrItemNotFound.
  virtual base::Result<std::string> CopyData(std::string_view service,
                                             std::string_view account) = 0;

  // Adds `item`, or fails with ErrDuplicateItem when one with its service
  // and account exists.
  virtual base::Result<void> Add(const KeychainItem& item) = 0;

  // Deletes the item (`service`, `account`), or fails with ErrItemNotFound.
  virtual base::Result<void> Delete(std::string_view service, std::string_view account) = 0;
};

// FileKeychainItemStore keeps each item in a file of mode 0600 in a folder of
// mode 0700 that belongs to the user. File names are derived from the service
// and account in hexadecimal, so no name can reach outside the folder.
class FileKeychainItemStore final : public KeychainItemStore {
 public:
  explicit FileKeychainItemStore(std::string directory) : directory_(std::move(directory)) {}

  // "$XDG_DATA_HOME/KorvalinKeychain" ($XDG_DATA_HOME when absolute, else
  // "$HOME/.local/share"); "" when neither is set, which fails every call.
  static std::string DefaultDirectory(const Getenv& getenv = ProcessGetenv);

  base::Result<std::string> CopyData(std::string_view service, std::string_view account) override;
  base::Result<void> Add(const KeychainItem& item) override;
  base::Result<void> Delete(std::string_view service, std::string_view account) override;

 private:
  base::Result<std::string> ItemPath(std::string_view service, std::string_view account) const;

  std::string directory_;
};

}  // namespace korvalin::companion::core
