#include "internal/adminui/body.h"

#include "internal/adminui/json_fields.h"

namespace korvalin::adminui {
namespace {

using internal::JSONField;

// Whether the first object of `input` decodes through `fields`.
bool Decode(std::string_view input, std::span<const JSONField> fields) {
  std::optional<nlohmann::json> doc = internal::FirstObject(input);
  return doc && internal::DecodeFields(*doc, fields, internal::UnknownKeys::kRefuse);
}

}  // namespace

std::optional<Credentials> DecodeCredentials(std::string_view input) {
  Credentials out;
  const JSONField fields[] = {{"username", internal::Text(out.username)},
                              {"password", internal::Text(out.password)}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<CreateLibraryBody> DecodeCreateLibrary(std::string_view input) {
  CreateLibraryBody out;
  const JSONField fields[] = {{"name", internal::Text(out.name)}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<SaveLibraryBody> DecodeSaveLibrary(std::string_view input) {
  SaveLibraryBody out;
  const JSONField fields[] = {
      {"id", internal::Text(out.id)},
      {"name", internal::Text(out.name)},
      {"directories", internal::Dirs(out.directories, internal::UnknownKeys::kRefuse)},
      {"backupEnabled", internal::Flag(out.backup_enabled)},
      {"backupInbox", internal::Text(out.backup_inbox)},
      {"backupUser", internal::Text(out.backup_user)},
      {"systemPhotosEnabled", internal::OptionalFlag(out.system_photos_enabled)},
  };
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<AllowedRootsBody> DecodeAllowedRoots(std::string_view input) {
  AllowedRootsBody out;
  const JSONField fields[] = {{"paths", internal::Texts(out.paths)}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<CheckCodeBody> DecodeCheckCode(std::string_view input) {
  CheckCodeBody out;
  const JSONField fields[] = {{"id", internal::Text(out.id)}, {"code", internal::Text(out.code)}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<PairCodeBody> DecodePairCode(std::string_view input) {
  PairCodeBody out;
  const JSONField fields[] = {{"id", internal::Text(out.id)},
                              {"host", internal::Text(out.host)},
                              {"rotate", internal::Flag(out.rotate)}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<LibraryIDBody> DecodeLibraryID(std::string_view input) {
  LibraryIDBody out;
  const JSONField fields[] = {{"id", internal::Text(out.id)}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

}  // namespace korvalin::adminui
