// File verification and its two endpoints.

#include "internal/serve/verify.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/pipeline/processor.h"
#include "internal/serve/paths.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"

namespace korvalin::serve {
namespace {

// Checks whether a file still has the revision and SHA-256 digest a client expects, for one file
// given in the query or for a batch in a JSON body. Input is decoded, then normalised, then
// compared by VerifyAsset against one catalog snapshot per request; the comparison is exact, so
// normalising has to come first. The outcome is verified, stale or missing, and a failed read is
// an error that each caller reports in its own way. The decoding, normalising and verifying
// functions also serve the verified deletions.
constexpr size_t kBatchBodyLimit = 256 << 10;
constexpr size_t kMaxBatchItems = 250;

constexpr std::string_view kDetailUnresolved = "不在授权目录内或已不在目录中";
constexpr std::string_view kDetailUnreadable = "文件不可读或已不存在";
constexpr std::string_view kDetailNotFile = "不是文件";
constexpr std::string_view kDetailRevision = "内容版本已变";
constexpr std::string_view kDetailDigest = "摘要不一致";

// Accepts lowercase digits only, so an id with A to F is refused instead of converted.
bool LowerHex(std::string_view text, size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

VerifyResult Result(std::string_view status, std::string_view file_id,
                    std::string_view revision = {}, std::string_view detail = {}) {
  return {std::string(status), std::string(file_id), std::string(revision), std::string(detail)};
}

}  // namespace

bool ValidFileID(std::string_view id) { return LowerHex(id, 32); }
bool ValidDigest(std::string_view digest) { return LowerHex(digest, 64); }

// Edits the item in place. Revision and digest are trimmed and the digest is lowercased, but the
// file id is left alone: a digest in capitals with a trailing space passes, while a file id
// written that way is refused.
bool NormalizeVerifyItem(VerifyItem& item) {
  item.revision = std::string(base::TrimSpace(item.revision));
  item.sha256 = base::AsciiLower(base::TrimSpace(item.sha256));
  return ValidFileID(item.file_id) && !item.revision.empty() && ValidDigest(item.sha256);
}

// Checks shape only; the form of ids and digests is left to NormalizeVerifyItem.
std::optional<std::vector<VerifyItem>> VerifyItemsFrom(const base::JSON& list) {
  std::vector<VerifyItem> items;
  auto read = base::ReadJSONList(
      list, items, {"[]serve.VerifyItem"},
      [](const base::JSON& entry, VerifyItem& item, base::JSONTarget target) {
        const base::JSONField fields[] = {
            {"fileId", &item.file_id}, {"revision", &item.revision}, {"sha256", &item.sha256}};
        return base::ReadJSONObject(entry, fields, target);
      });
  if (!read) return std::nullopt;
  return items;
}

// Keeps two cases apart: nullopt for a body that does not parse or has the wrong shape, and an
// empty list for null or an absent key. HandleVerifyAssets words its error differently for each.
std::optional<std::vector<VerifyItem>> DecodeVerifyItems(std::string_view body,
                                                         std::string_view key) {
  // Only the first value counts; what follows it is not looked at.
  auto value = base::ParseFirstJSON(body);
  if (!value) return std::nullopt;
  if (value->is_null()) return std::vector<VerifyItem>{};
  if (!value->is_object()) return std::nullopt;
  auto list = value->find(key);
  if (list == value->end()) return std::vector<VerifyItem>{};
  return VerifyItemsFrom(*list);
}

base::Result<std::string> ReadBodyPrefix(httpx::Request& r, size_t limit) {
  std::string body;
  char buffer[16 << 10];
  while (body.size() < limit) {
    // Asking for no more than the remainder keeps the body from passing the limit. With a limit of
    // 262,144 and 260,000 bytes held, it asks for 2,144 instead of 16,384.
    const size_t want = std::min(sizeof buffer, limit - body.size());
    const size_t n = TRY(r.Read(std::span<char>(buffer, want)));
    // A read of zero bytes ends the body. Reaching the limit also ends the loop, and neither is an
    // error; the caller gets what was read so far.
    if (n == 0) break;
    body.append(buffer, n);
  }
  return body;
}

base::Result<std::string> FileSHA256(const std::string& path) {
  return pipeline::FileContentSHA256(path);
}

base::Result<VerifyResult> VerifyAsset(const ServerImpl& server, const Catalog& catalog,
                                       std::string_view file_id, std::string_view revision,
                                       std::string_view digest) {
  std::optional<std::string> path = server.ResolveOriginal(file_id, catalog);
  if (!path) return Result(kMissing, file_id, {}, kDetailUnresolved);
  if (path->starts_with(kPhotosystemPrefix)) {
    // Photos items are judged by what the catalog knows: the Photos library
    // itself is not asked.
    const SnapshotMember* member = catalog.Member(file_id);
    const std::string_view known_revision = member != nullptr ? member->revision : "";
    // An absent member has an empty revision and so returns here, which is what allows the code
    // below to use the member pointer without another check.
    if (known_revision.empty() || known_revision != revision) {
      return Result(kStale, file_id, known_revision, kDetailRevision);
    }
    const std::string_view known_digest = member->rendition.digest;
    // With no digest in the catalog there is nothing to compare, so the item counts as stale even
    // when its revision matches.
    if (!known_digest.empty() && known_digest == digest) {
      return Result(kVerified, file_id, known_revision);
    }
    return Result(kStale, file_id, known_revision, kDetailDigest);
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return Result(kMissing, file_id, {}, kDetailUnreadable);
  if (S_ISDIR(st.st_mode)) return Result(kMissing, file_id, {}, kDetailNotFile);
  // Built from the size and the modification time in whole seconds, so a mismatch is found without
  // reading the content. An edit that keeps both is left for the digest to catch.
  const std::string current = identity::Revision(st.st_size, st.st_mtim.tv_sec, "");
  if (current != revision) return Result(kStale, file_id, current, kDetailRevision);
  // A failed read leaves as an error and not as missing, since the file was there for the stat
  // just before.
  const std::string sum = TRY(FileSHA256(*path));
  if (sum == digest) return Result(kVerified, file_id, current);
  return Result(kStale, file_id, current, kDetailDigest);
}

// Empty revision and detail are left out, so a verified result has no detail field.
void WriteVerifyFields(base::JSONWriter& json, const VerifyResult& result) {
  json.Field("status", result.status).Field("fileId", result.file_id);
  if (!result.revision.empty()) json.Field("revision", result.revision);
  if (!result.detail.empty()) json.Field("detail", result.detail);
}

void HandleVerifyAsset(ServerImpl& server, httpx::ResponseWriter& w, httpx::Request& r) {
  VerifyItem item{std::string(r.Query().Get("fileId")), std::string(r.Query().Get("revision")),
                  std::string(r.Query().Get("sha256"))};
  if (!NormalizeVerifyItem(item)) {
    httpx::WriteError(w, "参数不合法：需要 fileId(32hex)、revision、sha256(64hex)", 400);
    return;
  }
  auto catalog = server.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    httpx::WriteError(w, "目录库读取失败", 500);
    return;
  }
  VerifyResult result = Result(kMissing, item.file_id);
  // A file the request may not see looks exactly like one that is gone.
  if (server.VisibleToRequest(r, **catalog, item.file_id)) {
    // A read failure here ends the request with a 500, while the batch endpoint records it on the
    // one item.
    auto verified = VerifyAsset(server, **catalog, item.file_id, item.revision, item.sha256);
    if (!verified) {
      httpx::WriteError(w, "读取文件失败", 500);
      return;
    }
    result = std::move(*verified);
  }
  base::JSONWriter json;
  json.BeginObject();
  WriteVerifyFields(json, result);
  json.EndObject();
  EncodeJSON(w, json);
}

void HandleVerifyAssets(ServerImpl& server, httpx::ResponseWriter& w, httpx::Request& r) {
  auto body = ReadBodyPrefix(r, kBatchBodyLimit);
  if (!body) {
    httpx::WriteError(w, "读取请求体失败", 400);
    return;
  }
  std::optional<std::vector<VerifyItem>> items = DecodeVerifyItems(*body, "items");
  if (!items) {
    httpx::WriteError(w, "请求体不是合法 JSON", 400);
    return;
  }
  if (items->empty()) {
    httpx::WriteError(w, "items 不能为空", 400);
    return;
  }
  if (items->size() > kMaxBatchItems) {
    httpx::WriteError(w, fmt::format("单批最多 {} 项", kMaxBatchItems), 400);
    return;
  }
  // The predicate takes its item by reference, so this pass also normalises the list. It stops at
  // the first bad item, and the whole batch is then refused.
  if (!std::all_of(items->begin(), items->end(), NormalizeVerifyItem)) {
    httpx::WriteError(w, "参数不合法：每项需要 fileId(32hex)、revision、sha256(64hex)", 400);
    return;
  }
  // One snapshot serves the whole batch, so all items are judged against the same catalog state.
  auto catalog = server.SnapshotWithin(std::chrono::nanoseconds::zero());
  if (!catalog) {
    httpx::WriteError(w, "目录库读取失败", 500);
    return;
  }
  base::JSONWriter json;
  json.BeginObject().Key("results").BeginArray();
  for (size_t i = 0; i < items->size(); ++i) {
    const VerifyItem& item = (*items)[i];
    VerifyResult result = Result(kMissing, item.file_id);
    if (server.VisibleToRequest(r, **catalog, item.file_id)) {
      auto verified = VerifyAsset(server, **catalog, item.file_id, item.revision, item.sha256);
      // The error entry repeats the revision the client sent, as no current one is available. The
      // other items still get their results.
      result = verified ? std::move(*verified)
                        : Result("error", item.file_id, item.revision, "读取文件失败");
    }
    // The zero-based position ties each result to its request item, which matters because repeated
    // file ids are accepted here.
    json.BeginObject().Field("index", static_cast<int64_t>(i));
    WriteVerifyFields(json, result);
    json.EndObject();
  }
  json.EndArray().EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
