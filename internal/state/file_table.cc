// The file records held for the in-memory joins of the full reads.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state::internal {

base::Result<std::unique_ptr<FileTable>> FileTable::Read(sqlite::Db& db) {
  auto table = std::make_unique<FileTable>();
  const size_t count = TRY(CountRows(db, "SELECT count(*) FROM files"));
  // Generous: pages never written are never resident, and a regrown text
  // is copied whole.
  base::ReserveLarge(table->rows_, count);
  base::ReserveLarge(table->text_, count * 160);
  auto stmt = TRY(db.Prepare("SELECT file_id, path, size, mod_time FROM files"));
  while (TRY(stmt.Step())) {
    const std::string_view id = stmt.TextView(0);
    const std::string_view path = stmt.TextView(1);
    table->rows_.push_back(Row{.id_at = table->text_.size(),
                               .id_size = id.size(),
                               .path_size = path.size(),
                               .size = stmt.Int64(2),
                               .mod_time = stmt.Int64(3)});
    table->text_.append(id).append(path);
  }
  // The text is complete: views into it stay valid from here on.
  std::vector<std::string_view> ids(table->rows_.size());
  for (size_t i = 0; i < ids.size(); ++i)
    ids[i] = table->Text(table->rows_[i].id_at, table->rows_[i].id_size);
  table->by_id_.emplace(std::move(ids));
  return table;
}

std::optional<FileTable::File> FileTable::Find(std::string_view id) const {
  const auto at = by_id_->Find(id);
  if (!at) return std::nullopt;
  const Row& row = rows_[*at];
  return File{.path = Text(row.id_at + row.id_size, row.path_size),
              .size = row.size,
              .mod_time = row.mod_time};
}

}  // namespace korvalin::state::internal
