/*
 * Keeps each keychain item as one JSON file in a single folder, with the secret bytes written as
 * hex. The service and account are encoded into the file name, and that name alone locates an item
 * for reading, adding and deleting. Adding writes a complete file under a temporary name and then
 * moves it into place without replacing anything. Absent and duplicate items get errors of their
 * own, so callers can tell them from failures of the file system.
 */
#include "KorvalinCompanion/core/keychain_item_store.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

namespace korvalin::companion::core {
namespace {

using nlohmann::json;

// Written into every item file; read back only to check it.
constexpr std::string_view kGenericPasswordClass = "genp";

// The switch has no default, so a compiler can warn when a new enumerator lacks a name.
std::string_view AccessibilityName(KeychainAccessibility accessibility) {
  switch (accessibility) {
    case KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly:
      return "afterFirstUnlockThisDeviceOnly";
  }
  return "";
}

// Returns -1 for anything but a lower-case hex digit; 'A' is refused too.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Refuses an odd length or any bad digit as a whole, never returning part of the bytes. Empty text
// decodes to empty data, which is a valid result and not a failure.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the upper half: "4b" gives 4 << 4 | 11, which is 75, the letter K.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

std::string EncodeItem(const KeychainItem& item) {
  base::JSONWriter w(/*indent=*/2);
  w.BeginObject()
      .Field("class", kGenericPasswordClass)
      .Field("service", item.service)
      .Field("account", item.account)
      .Field("accessibility", AccessibilityName(item.accessibility))
      .Field("data", base::HexEncode(item.data))
      .EndObject();
  return w.Take() + "\n";
}

// The text of the string member `key`, or null.
const std::string* StringMember(const json& object, const char* key) {
  // The type is checked first because get_ref throws on a mismatch. The pointer refers into the
  // object and is valid only as long as the object lives.
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

base::Result<std::string> DecodeItemData(std::string_view text, const std::string& path) {
  // With exceptions off, text that is no JSON yields a discarded value. That is not an object, so
  // it ends in the same damaged item error as a wrong class or bad hex.
  const json item = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (item.is_object()) {
    const std::string* item_class = StringMember(item, "class");
    const std::string* data = StringMember(item, "data");
    if (item_class != nullptr && *item_class == kGenericPasswordClass && data != nullptr) {
      if (auto bytes = HexDecode(*data)) return std::move(*bytes);
    }
  }
  return base::Failf("keychain: {}: damaged item", path);
}

}  // namespace

// A relative XDG_DATA_HOME is passed over in favour of HOME. The result is empty when HOME is
// empty as well, and a store with an empty folder refuses every operation in ItemPath.
std::string FileKeychainItemStore::DefaultDirectory(const Getenv& getenv) {
  const std::string xdg = getenv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return base::PathJoin(xdg, "KorvalinKeychain");
  const std::string home = getenv("HOME");
  if (home.empty()) return "";
  return base::PathJoin(home, ".local/share/KorvalinKeychain");
}

base::Result<std::string> FileKeychainItemStore::ItemPath(std::string_view service,
                                                          std::string_view account) const {
  if (directory_.empty()) return base::Fail("keychain: no folder for items");
  // Hex keeps slashes and dashes in the names out of the path, so the dashes here are the only
  // separators. Service "a1" and account "b" give "genp-6131-62.json".
  return fmt::format("{}/genp-{}-{}.json", directory_, base::HexEncode(service),
                     base::HexEncode(account));
}

base::Result<std::string> FileKeychainItemStore::CopyData(std::string_view service,
                                                          std::string_view account) {
  const std::string path = TRY(ItemPath(service, account));
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file counts as an absent item; a file that exists but cannot be read stays an
    // error.
    if (base::Is(text.error(), base::ErrNotExist)) return std::unexpected(ErrItemNotFound);
    return std::unexpected(base::Error::Wrap(text.error(), "keychain"));
  }
  return DecodeItemData(*text, path);
}

base::Result<void> FileKeychainItemStore::Add(const KeychainItem& item) {
  const std::string path = TRY(ItemPath(item.service, item.account));
  // The folder must exist before the pending file is written into it. Reading and deleting do not
  // create it.
  TRY_WRAP(EnsurePrivateDirectory(directory_), "keychain");
  // Written whole under a name of its own, then moved into place only when
  // no item holds the name: a second Add never replaces the first.
  const std::string pending = path + "." + TRY(base::RandomHex(8)) + ".new";
  base::Result<void> placed = base::WriteSecretFile(pending, EncodeItem(item));
  // Runs only after a complete write, so a partly written item never gets the final name.
  if (placed) placed = base::RenameNoReplace(pending, path);
  if (placed) return {};
  ::unlink(pending.c_str());
  // The pending file has been removed by now, whether the write or the move failed. An existing
  // item is left untouched and reported as a duplicate.
  if (base::Is(placed.error(), base::ErrExist)) return std::unexpected(ErrDuplicateItem);
  return std::unexpected(base::Error::Wrap(placed.error(), "keychain"));
}

base::Result<void> FileKeychainItemStore::Delete(std::string_view service,
                                                 std::string_view account) {
  const std::string path = TRY(ItemPath(service, account));
  if (::unlink(path.c_str()) == 0) return {};
  // Deleting an item twice therefore reports it as not found the second time.
  if (errno == ENOENT) return std::unexpected(ErrItemNotFound);
  return std::unexpected(base::Error::Wrap(base::Error::Os("remove", path, errno), "keychain"));
}

}  // namespace korvalin::companion::core
