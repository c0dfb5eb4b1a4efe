#pragma once

// Request bodies of the administrator API and of `korvalind admin`: at most
// the first 16 KiB, one JSON object, keys the record does not define refused
// (also inside nested records), null and missing keys taken as empty.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/records.h"

namespace korvalin::adminui {

// Only this much of a body is read; a value cut off by it does not decode.
inline constexpr size_t kBodyLimit = 16384;

// The body of setup and login, and the input of `korvalind admin setup|verify`.
struct Credentials {
  std::string username{};
  std::string password{};
};

// {"username", "password", "setupCode"}: the first owner, with the setup code
// a browser away from the server must give.
struct SetupBody {
  Credentials credentials{};
  std::string setup_code{};
};

// {"name"}: a new library.
struct CreateLibraryBody {
  std::string name{};
};

// {"id", "name", "directories", "backupEnabled", "backupInbox", "backupUser",
// "systemPhotosEnabled"}; the Photos flag is none when the key is absent.
struct SaveLibraryBody {
  std::string id{};
  std::string name{};
  std::vector<LibraryDir> directories{};
  bool backup_enabled = false;
  std::string backup_inbox{};
  std::string backup_user{};
  std::optional<bool> system_photos_enabled{};
};

// {"paths"}: folders to add to the allowed roots.
struct AllowedRootsBody {
  std::vector<std::string> paths{};
};

// {"id", "code"}: a link code to check against a library.
struct CheckCodeBody {
  std::string id{};
  std::string code{};
};

// {"id", "host", "rotate"}: a pairing QR code for a library.
struct PairCodeBody {
  std::string id{};
  std::string host{};
  bool rotate = false;
};

// {"id"}: the library to unbind.
struct LibraryIDBody {
  std::string id{};
};

// Each decodes the first JSON value of `input` (bytes after it are not looked
// at). Empty input, malformed or truncated JSON, a wrong type or another key:
// none.
std::optional<Credentials> DecodeCredentials(std::string_view input);
std::optional<SetupBody> DecodeSetup(std::string_view input);
std::optional<CreateLibraryBody> DecodeCreateLibrary(std::string_view input);
std::optional<SaveLibraryBody> DecodeSaveLibrary(std::string_view input);
std::optional<AllowedRootsBody> DecodeAllowedRoots(std::string_view input);
std::optional<CheckCodeBody> DecodeCheckCode(std::string_view input);
std::optional<PairCodeBody> DecodePairCode(std::string_view input);
std::optional<LibraryIDBody> DecodeLibraryID(std::string_view input);

}  // namespace korvalin::adminui
