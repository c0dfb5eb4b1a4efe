/*
 * Turns request text into the typed bodies that the handlers work on. Each decoder builds an empty
 * record and a table that ties JSON keys to members of that record, then passes the table to one
 * shared parse-and-check step. The record is returned only when that step succeeds, so a caller
 * never gets a half-filled one. The tables point into the local record, which therefore has to be
 * declared before its table.
 */
#include "internal/adminui/body.h"

#include "internal/adminui/json_fields.h"
#include "internal/base/json_read.h"

namespace korvalin::adminui {
namespace {

using base::JSONField;

// Whether the first value of `input` is an object that decodes through
// `fields`; what follows that value is never judged.
bool Decode(std::string_view input, std::span<const JSONField> fields) {
  // An array or a bare number also parses as JSON, so a successful parse alone is not enough and
  // the object test has to follow it.
  auto doc = base::ParseFirstJSON(input);
  // The result collapses to a bool here: callers learn that decoding failed, not which key or type
  // caused it.
  return doc && doc->is_object() &&
         base::ReadJSONObject(*doc, fields, {"adminui.body"}, base::UnknownKeys::kRefuse);
}

}  // namespace

std::optional<Credentials> DecodeCredentials(std::string_view input) {
  Credentials out;
  const JSONField fields[] = {{"username", &out.username}, {"password", &out.password}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<SetupBody> DecodeSetup(std::string_view input) {
  SetupBody out;
  // The JSON is flat although the record is nested: "username" sits beside "setupCode" in the text
  // but lands in out.credentials.
  const JSONField fields[] = {{"username", &out.credentials.username},
                              {"password", &out.credentials.password},
                              {"setupCode", &out.setup_code}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<CreateLibraryBody> DecodeCreateLibrary(std::string_view input) {
  CreateLibraryBody out;
  const JSONField fields[] = {{"name", &out.name}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<SaveLibraryBody> DecodeSaveLibrary(std::string_view input) {
  SaveLibraryBody out;
  const JSONField fields[] = {
      {"id", &out.id},
      {"name", &out.name},
      internal::DirsField("directories", out.directories, base::UnknownKeys::kRefuse),
      {"backupEnabled", &out.backup_enabled},
      {"backupInbox", &out.backup_inbox},
      {"backupUser", &out.backup_user},
      {"systemPhotosEnabled",
       [&out](const base::JSON& value, base::JSONTarget target) -> base::Result<void> {
         // Reading into a plain bool first keeps "absent" and "false" apart: a false in the body
         // leaves the optional holding false, while a missing key never runs this reader and
         // leaves it empty. On a wrong type TRY returns before `out` is touched.
         bool flag = false;
         TRY(base::ReadJSON(value, flag, target));
         out.system_photos_enabled = flag;
         return {};
       },
       "bool"},
  };
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<AllowedRootsBody> DecodeAllowedRoots(std::string_view input) {
  AllowedRootsBody out;
  const JSONField fields[] = {{"paths",
                               [&out](const base::JSON& value, base::JSONTarget target) {
                                 return base::ReadJSON(value, out.paths, target);
                               },
                               "[]string"}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<CheckCodeBody> DecodeCheckCode(std::string_view input) {
  CheckCodeBody out;
  const JSONField fields[] = {{"id", &out.id}, {"code", &out.code}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<PairCodeBody> DecodePairCode(std::string_view input) {
  PairCodeBody out;
  const JSONField fields[] = {{"id", &out.id}, {"host", &out.host}, {"rotate", &out.rotate}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

std::optional<LibraryIDBody> DecodeLibraryID(std::string_view input) {
  LibraryIDBody out;
  const JSONField fields[] = {{"id", &out.id}};
  if (!Decode(input, fields)) return std::nullopt;
  return out;
}

}  // namespace korvalin::adminui
