// bcrypt through libxcrypt.

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/adminui/adminui_internal.h"
#include "internal/base/file.h"

namespace korvalin::adminui::internal {
namespace {

// The raw salt size bcrypt works with; crypt_gensalt_rn encodes these bytes into the setting
// string.
constexpr size_t kSaltBytes = 16;

// crypt_rn picks its algorithm from the setting's prefix, so this test keeps PasswordMatches to
// bcrypt hashes.
bool HasAcceptedPrefix(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_rn with its large work area on the heap; null on failure.
std::optional<std::string> Crypt(std::string_view password, const std::string& setting, int* err) {
  auto data = std::make_unique<crypt_data>();
  // crypt_rn needs a terminated string, which a string_view does not promise.
  const std::string phrase(password);
  errno = 0;
  const char* out = ::crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  *err = errno;
  if (out == nullptr) return std::nullopt;
  // `out` points into `data`, so the text is copied before the work area is freed.
  return std::string(out);
}

}  // namespace

// Expects a password without NUL bytes; CreateOwner and Setup check that through
// PasswordAcceptable.
base::Result<std::string> HashPassword(std::string_view password, int cost) {
  const std::string salt = TRY(base::RandomBytes(kSaltBytes));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt.data(),
                         static_cast<int>(salt.size()), setting, sizeof setting) == nullptr) {
    return base::Failf("bcrypt: cost {}: {}", cost, std::strerror(errno));
  }
  int err = 0;
  auto hash = Crypt(password, setting, &err);
  // A failure that left errno at 0 is reported as EINVAL, not as success.
  if (!hash) return base::Failf("bcrypt: {}", std::strerror(err != 0 ? err : EINVAL));
  return std::move(*hash);
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  if (!HasAcceptedPrefix(hash) || password.find('\0') != std::string_view::npos) return false;
  int err = 0;
  // The stored hash doubles as the setting: it carries the cost and salt, so the right password
  // reproduces it exactly.
  auto computed = Crypt(password, std::string(hash), &err);
  return computed && ConstantTimeEqual(*computed, hash);
}

// CRYPTO_memcmp reads `a.size()` bytes from both sides, so the sizes must agree first.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvalin::adminui::internal
