#pragma once

// Internals shared by the store's asset files: one asset's write
// (asset_write.cc), the full reads (asset_read.cc), the content entries
// (content_entries.cc) and the file table their joins use (file_table.cc).
// Every function runs on a connection whose Store mutex the caller holds.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bulk.h"
#include "internal/base/error.h"
#include "internal/state/records.h"
#include "internal/state/sqlite.h"

namespace korvalin::state::internal {

// ---- One asset's write (asset_write.cc)

// The groups as stored: a JSON list of texts.
base::Result<std::string> EncodeGroups(const std::vector<std::string>& groups);

// Whether the catalog holds `record` exactly as the upsert would write it.
// An unchanged rescan then costs one read instead of a write transaction;
// anything in doubt answers false and the write decides.
base::Result<bool> StoredAsIs(sqlite::Db& db, const AssetRecord& record,
                              std::string_view groups_json);

// Inside a write transaction: writes the asset row and its member rows,
// removing members the record no longer lists. Returns the label the
// generation is raised under (what changed), or an empty text when nothing
// did.
base::Result<std::string_view> WriteAssetRows(sqlite::Db& db, const AssetRecord& record,
                                              std::string_view groups_json);

// ---- Column readers (asset_read.cc)

// Both coordinates, or nullopt when either column is NULL.
std::optional<Point> ReadLocation(const sqlite::Stmt& stmt, int latitude, int longitude);

// The member columns file_id, role, sha256, width, height, duration_millis,
// thumbnail, thumb_error, ahash, dhash, block_means and phash_version, in
// that order from `first` on.
MemberRecord ReadMemberColumns(const sqlite::Stmt& stmt, int first);

// ---- Sorting

// Reorders `items` by the texts `key` gives, in place. The order is found on
// (text, index) pairs, which sort without touching the records, and then
// applied by following its cycles, so each (large) record moves about once.
template <typename T, typename Key>
void SortBy(std::vector<T>& items, Key key) {
  std::vector<std::pair<std::string_view, uint32_t>> keyed(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) keyed[i] = {key(items[i]), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) order[i] = keyed[i].second;
  keyed = {};
  // order[i] names the item that belongs at i; a settled slot names itself.
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    uint32_t at = start;
    while (order[at] != start) {
      const uint32_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

// ---- File table (file_table.cc)

// The file records, held for the in-memory join of the full reads: ids and
// paths in one text buffer (a few allocations instead of two per file).
class FileTable {
 public:
  struct File {
    std::string_view path;
    int64_t size = 0;
    int64_t mod_time = 0;
  };

  // Every file record of the catalog.
  static base::Result<std::unique_ptr<FileTable>> Read(sqlite::Db& db);

  // The file of `id`, or nullopt when it has no record.
  std::optional<File> Find(std::string_view id) const;

 private:
  struct Row {
    size_t id_at;  // the path follows the id in text_
    size_t id_size;
    size_t path_size;
    int64_t size;
    int64_t mod_time;
  };

  std::string_view Text(size_t at, size_t size) const {
    return std::string_view(text_).substr(at, size);
  }

  std::string text_;
  std::vector<Row> rows_;
  std::optional<base::TextIndex> by_id_;
};

}  // namespace korvalin::state::internal
