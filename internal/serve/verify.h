#pragma once

// File verification: whether the file behind a catalog id is still exactly
// the one a phone knows (same revision, same content digest). The verified
// deletions ask the same question right before they remove a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/httpx/httpx.h"

namespace korvalin::serve {

class ServerImpl;
struct Catalog;

inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kStale = "stale";

// The answer for one file. Sent to phones as `status`, `fileId`, `revision`
// and `detail` (the last two left out when empty).
struct VerifyResult {
  std::string status;
  std::string file_id;
  std::string revision;
  std::string detail;
};

// One file as a phone names it in a request body: `fileId`, `revision`,
// `sha256`.
struct VerifyItem {
  std::string file_id;
  std::string revision;
  std::string sha256;
};

// 32 lowercase hexadecimal digits.
bool ValidFileID(std::string_view id);
// 64 lowercase hexadecimal digits.
bool ValidDigest(std::string_view digest);

// Trims the revision, trims and lower-cases the digest (the file id stays as
// sent), and tells whether the item is then well-formed.
bool NormalizeVerifyItem(VerifyItem& item);

// The items of a JSON list (null: none); nullopt when the list or one of its
// items has another shape. Unknown keys are ignored; null counts as absent.
std::optional<std::vector<VerifyItem>> VerifyItemsFrom(const base::JSON& list);

// The items of the JSON list `key` of a request body's first JSON value (a
// missing or null list is empty); nullopt when the body does not decode.
// Unknown keys are ignored; null counts as absent.
std::optional<std::vector<VerifyItem>> DecodeVerifyItems(std::string_view body,
                                                         std::string_view key);

// The `groups` of a group deletion body's first JSON value, each with its
// `members` (a missing or null list is empty, a null group has no members);
// nullopt when the body does not decode.
std::optional<std::vector<std::vector<VerifyItem>>> DecodeVerifyGroups(std::string_view body);

// At most `limit` bytes of the request body; the rest is left unread.
base::Result<std::string> ReadBodyPrefix(httpx::Request& r, size_t limit);

// SHA-256 over the whole file, as 64 lowercase hexadecimal digits.
base::Result<std::string> FileSHA256(const std::string& path);

// Compares the file behind `file_id` in `catalog` with `revision` and
// `digest`. Fails only when the file's content cannot be read.
base::Result<VerifyResult> VerifyAsset(const ServerImpl& server, const Catalog& catalog,
                                       std::string_view file_id, std::string_view revision,
                                       std::string_view digest);

// Writes the fields of `result` into an open object.
void WriteVerifyFields(base::JSONWriter& json, const VerifyResult& result);

// GET /v1/verify-asset and POST /v1/verify-assets.
void HandleVerifyAsset(ServerImpl& server, httpx::ResponseWriter& w, httpx::Request& r);
void HandleVerifyAssets(ServerImpl& server, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace korvalin::serve
