// Scan roots: the root map in meta, the roots a scan could not read, the
// count of files under a root, and the renaming of a root, which rewrites
// every catalog path under it.
//
// Every prefix test here is a byte range on the column: exact, case-sensitive
// and indexed. LIKE and GLOB would fold case and read '_', '%', '*' and '['
// in root names as wildcards.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace internal {
namespace {

constexpr std::string_view kRootKey = "root";
constexpr std::string_view kRootsKey = "roots";
constexpr std::string_view kSkippedRootsKey = "roots.skipped";

// The tables and columns a rename rewrites, in this order.
struct PathColumn {
  std::string_view table;
  std::string_view column;
};
constexpr PathColumn kFilesPath = {"files", "path"};
constexpr PathColumn kAssetsKey = {"assets", "asset_key"};
constexpr PathColumn kMembersKey = {"members", "asset_key"};
constexpr PathColumn kMissingPath = {"missing", "path"};

std::string EncodeRoots(const RootMap& roots) {
  base::JSONWriter out;
  out.BeginObject();
  for (const auto& [name, dir] : roots) out.Field(name, dir);
  out.EndObject();
  return out.Take();
}

// The name with its slashes trimmed, followed by "/"; empty for the
// anonymous root.
std::string RootPrefix(std::string_view name) {
  const size_t first = name.find_first_not_of('/');
  if (first == std::string_view::npos) return "";
  const size_t last = name.find_last_not_of('/');
  return fmt::format("{}/", name.substr(first, last - first + 1));
}

base::Result<void> CheckRename(const RootMap& roots, const std::string& old_name,
                               const std::string& new_name) {
  if (!roots.contains(old_name)) {
    std::vector<std::string> names;
    for (const auto& [name, dir] : roots) names.push_back(name.empty() ? "(无前缀)" : name);
    std::sort(names.begin(), names.end());
    return base::Failf("state: 根名 {} 不存在（现有：{}）", base::Quote(old_name),
                       fmt::join(names, ", "));
  }
  if (old_name == new_name) return base::Failf("state: 新旧根名相同（{}）", base::Quote(new_name));
  if (roots.contains(new_name))
    return base::Failf("state: 根名 {} 已被占用", base::Quote(new_name));
  if (new_name.empty() && roots.size() > 1) {
    return base::Failf("state: 库里还有 {} 个根，不能去掉前缀（去掉后无法区分是哪个根）",
                       roots.size());
  }
  return {};
}

// Files under the new prefix that the rename leaves where they are: they
// would share the renamed root's paths. Under a named old root those are the
// ones outside it; under the anonymous root only Photos items stay.
base::Result<int64_t> CountClashes(sqlite::Db& db, std::string_view old_prefix,
                                   std::string_view new_prefix) {
  const std::string kept =
      old_prefix.empty() ? std::string(kPhotosPrefix) : std::string(old_prefix);
  auto stmt = TRY(db.Prepare(
      old_prefix.empty() ? "SELECT count(*) FROM files INDEXED BY idx_files_path "
                           "WHERE path >= ?1 AND path < ?2 AND (path >= ?3 AND path < ?4)"
                         : "SELECT count(*) FROM files INDEXED BY idx_files_path "
                           "WHERE path >= ?1 AND path < ?2 AND NOT (path >= ?3 AND path < ?4)"));
  TRY(stmt.Bind(1, new_prefix));
  TRY(stmt.Bind(2, PrefixEnd(new_prefix)));
  TRY(stmt.Bind(3, kept));
  TRY(stmt.Bind(4, PrefixEnd(kept)));
  if (!TRY(stmt.Step())) return 0;
  return stmt.Int64(0);
}

// Gives every value under the old prefix the new one instead; under the
// anonymous root (empty old prefix) every value except Photos items gets the
// new prefix in front. The cut is made on bytes. Returns the rows rewritten.
base::Result<int64_t> RewritePrefix(sqlite::Db& db, PathColumn target, std::string_view old_prefix,
                                    std::string_view new_prefix) {
  const auto [table, column] = target;
  if (old_prefix.empty()) {
    auto stmt = TRY(db.Prepare(fmt::format(
        "UPDATE {0} SET {1} = ?1 || {1} WHERE NOT ({1} >= ?2 AND {1} < ?3)", table, column)));
    TRY(stmt.Bind(1, new_prefix));
    TRY(stmt.Bind(2, kPhotosPrefix));
    TRY(stmt.Bind(3, PrefixEnd(kPhotosPrefix)));
    TRY(stmt.Exec());
    return db.Changes();
  }
  auto stmt =
      TRY(db.Prepare(fmt::format("UPDATE {0} SET {1} = ?1 || substr(CAST({1} AS BLOB), ?2) "
                                 "WHERE {1} >= ?3 AND {1} < ?4",
                                 table, column)));
  TRY(stmt.Bind(1, new_prefix));
  TRY(stmt.Bind(2, static_cast<int64_t>(old_prefix.size()) + 1));
  TRY(stmt.Bind(3, old_prefix));
  TRY(stmt.Bind(4, PrefixEnd(old_prefix)));
  TRY(stmt.Exec());
  return db.Changes();
}

base::Result<void> WriteRenamedRoots(sqlite::Db& db, RootMap roots, const std::string& old_name,
                                     const std::string& new_name) {
  auto entry = roots.extract(old_name);
  entry.key() = new_name;
  roots.insert(std::move(entry));
  TRY(WriteMeta(db, kRootsKey, EncodeRoots(roots)));
  if (roots.size() == 1 && roots.begin()->first.empty()) {
    TRY(WriteMeta(db, kRootKey, roots.begin()->second));
    TRY(WriteMeta(db, kRootsKey, ""));
  }
  return {};
}

// Two statements: outside a transaction a reader in between finds both keys
// set and takes roots.
base::Result<void> WriteRoots(sqlite::Db& db, const RootMap& roots) {
  if (roots.size() == 1 && roots.begin()->first.empty()) {
    TRY(WriteMeta(db, kRootKey, roots.begin()->second));
    return WriteMeta(db, kRootsKey, "");
  }
  TRY(WriteMeta(db, kRootsKey, EncodeRoots(roots)));
  return WriteMeta(db, kRootKey, "");
}

}  // namespace

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  // '/' + 1 is '0': the first text above every text that starts with prefix.
  if (!end.empty()) end.back() = static_cast<char>(end.back() + 1);
  return end;
}

base::Result<RootMap> ReadRoots(sqlite::Db& db) {
  auto roots = TRY(ReadMeta(db, kRootsKey));
  if (roots && !base::TrimSpace(*roots).empty()) {
    return TRY_WRAP(DecodeStringMap(*roots), "state: 解析 roots 失败");
  }
  auto root = TRY(ReadMeta(db, kRootKey));
  if (root && !root->empty()) return RootMap{{"", *root}};
  return RootMap{};
}

}  // namespace internal

base::Result<RootMap> Store::ReadRoots() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadRoots(*db_);
}

base::Result<void> Store::SetRoots(const RootMap& roots) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::WriteRoots(*db_, roots);
}

base::Result<RootMap> Store::UpdateRoots(
    const std::function<base::Result<RootMap>(RootMap)>& change) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  RootMap roots = TRY(change(TRY(internal::ReadRoots(*db_))));
  TRY(internal::WriteRoots(*db_, roots));
  TRY(tx.Commit());
  return roots;
}

base::Result<RenameRootResult> Store::RenameRoot(std::string_view old_name,
                                                 std::string_view new_name) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  RootMap roots = TRY(internal::ReadRoots(*db_));
  TRY(internal::CheckRename(roots, std::string(old_name), std::string(new_name)));
  const std::string old_prefix = internal::RootPrefix(old_name);
  const std::string new_prefix = internal::RootPrefix(new_name);

  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  if (!new_prefix.empty()) {
    const int64_t clashes = TRY(internal::CountClashes(*db_, old_prefix, new_prefix));
    if (clashes > 0) {
      return base::Failf("state: 已有 {} 条路径以 {} 开头，改用该根名会撞车", clashes,
                         base::Quote(new_prefix));
    }
  }
  RenameRootResult result;
  result.files = TRY(internal::RewritePrefix(*db_, internal::kFilesPath, old_prefix, new_prefix));
  result.assets = TRY(internal::RewritePrefix(*db_, internal::kAssetsKey, old_prefix, new_prefix));
  result.members =
      TRY(internal::RewritePrefix(*db_, internal::kMembersKey, old_prefix, new_prefix));
  result.missing =
      TRY(internal::RewritePrefix(*db_, internal::kMissingPath, old_prefix, new_prefix));
  TRY(internal::WriteRenamedRoots(*db_, std::move(roots), std::string(old_name),
                                  std::string(new_name)));
  result.generation = TRY(CommitGeneration(tx, "renameRoot"));
  return result;
}

base::Result<void> Store::SetSkippedRoots(const std::vector<std::string>& names) {
  std::string value;
  if (!names.empty()) {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    base::JSONWriter out;
    out.BeginArray();
    for (const std::string& name : sorted) out.String(name);
    out.EndArray();
    value = out.Take();
  }
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::WriteMeta(*db_, internal::kSkippedRootsKey, value);
}

base::Result<std::vector<std::string>> Store::SkippedRoots() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto text = TRY(internal::ReadMeta(*db_, internal::kSkippedRootsKey));
  if (!text || base::TrimSpace(*text).empty()) return std::vector<std::string>{};
  return TRY_WRAP(internal::DecodeStringList(*text), "state: 解析 roots.skipped 失败");
}

base::Result<int64_t> Store::CountFilesUnderRoot(std::string_view name) {
  const std::string prefix = internal::RootPrefix(name);
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare(prefix.empty() ? std::string_view("SELECT count(*) FROM files")
                                              : internal::kCountFilesInRangeSql));
  if (!prefix.empty()) {
    TRY(stmt.Bind(1, prefix));
    TRY(stmt.Bind(2, internal::PrefixEnd(prefix)));
  }
  if (!TRY(stmt.Step())) return 0;
  return stmt.Int64(0);
}

}  // namespace korvalin::state
