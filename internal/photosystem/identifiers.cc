// How an imported item is named in the catalog: its key and path, its file
// id, and the dates its revision and capture time come from.

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/photosystem/photosystem.h"

namespace korvalin::photosystem {
namespace {

// Converts between the identifiers the tool lists and the names the catalog stores, and picks
// usable dates and kinds for listed items. EncodeLocalID and LocalIDFromPath are two directions of
// one reversible form and share this alphabet, where a character's position is its value. FileID
// is a one-way hash and takes the identifier untrimmed.
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of a base64url digit, or -1.
int Base64URLValue(char c) {
  const size_t at = kBase64URL.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Unpadded base64url; nullopt for any other character or a length that no
// encoding has.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64URLValue(c);
    if (value < 0) return std::nullopt;
    // For "eC9" the values 30, 2 and 61 give the bytes 120 and 47, "x/"; the two bits left over
    // are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    // A digit adds six bits, so at most one byte is ready at a time.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string ListedAsset::Kind() const { return media_type == "video" ? "video" : "image"; }

int64_t ListedAsset::ModTime() const {
  if (modification_date > 0) return modification_date;
  if (creation_date > 0) return creation_date;
  return 0;
}

int64_t ListedAsset::TakenAtUnix() const {
  // The fallback is not tested for its sign: dates -5 and -7 give -7 here but 0 from ModTime.
  return creation_date > 0 ? creation_date : modification_date;
}

std::string FileID(std::string_view local_id) {
  std::string input("korvalin-photosystem-v1");
  input.push_back('\0');
  input.append(local_id);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::string EncodeLocalID(std::string_view local_id) {
  const std::string_view id = base::TrimSpace(local_id);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : id) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kBase64URL[(bits >> count) & 0x3F]);
    }
  }
  // Left-over bits are filled up with zeros on the right: "x" gives 30 and then 0, "eA".
  if (count > 0) out.push_back(kBase64URL[(bits << (6 - count)) & 0x3F]);
  return out;
}

std::optional<std::string> LocalIDFromPath(std::string_view path) {
  if (!path.starts_with(kPathPrefix) || path.size() == kPathPrefix.size()) return std::nullopt;
  std::optional<std::string> id = DecodeBase64URL(path.substr(kPathPrefix.size()));
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace korvalin::photosystem
