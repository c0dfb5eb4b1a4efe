/*
 * Makes the token, keeps it in the keychain and writes it out for a daemon to read.
 * LoadOrCreateToken ties the steps together: it loads, and only if that gives nothing does it
 * generate and save.
 */
#include "KorvalinCompanion/core/token_store.h"

#include "KorvalinCompanion/core/application_support.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"

namespace korvalin::companion::core {
namespace {

constexpr size_t kTokenBytes = 32;

}  // namespace

base::Result<std::string> TokenGenerator() {
  // Each byte becomes two digits, so 32 bytes give 64 characters.
  std::string token = TRY_WRAP(base::RandomHex(kTokenBytes), "token");
  return token;
}

std::optional<std::string> TokenStore::Load() const {
  auto data = keychain_->CopyData(service_, account_);
  // A keychain error and bad UTF-8 look alike to the caller, which then makes a new token.
  if (!data || !base::ValidUtf8(*data)) return std::nullopt;
  return std::move(*data);
}

base::Result<void> TokenStore::Save(std::string_view token) {
  // A missing item is the usual case, and any other failure shows again in
  // the addition below.
  (void)keychain_->Delete(service_, account_);
  TRY_WRAP(keychain_->Add({.service = service_, .account = account_, .data = std::string(token)}),
           "token");
  return {};
}

base::Result<std::string> LoadOrCreateToken(TokenStore& store) {
  if (std::optional<std::string> stored = store.Load()) return std::move(*stored);
  std::string token = TRY(TokenGenerator());
  // Saving comes before the return, so a token that was not stored is never handed out.
  TRY(store.Save(token));
  return token;
}

base::Result<std::string> WriteTokenFile(std::string_view token, const std::string& folder) {
  TRY_WRAP(EnsurePrivateDirectory(folder), "token file");
  std::string path = base::PathJoin(folder, "token");
  TRY_WRAP(base::WriteSecretFile(path, token), "token file");
  return path;
}

}  // namespace korvalin::companion::core
