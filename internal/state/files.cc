// File identity records: the `files` table, one row per catalog file, and the
// two ways the server removes files from the catalog.

#include <string>
#include <utility>

#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace {

// The WHERE clause keeps an unchanged record from touching the row, so it
// marks nothing for the content delta.
constexpr std::string_view kUpsertFileSql = R"sql(
INSERT INTO files(file_id, path, size, mod_time, content_hash) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(file_id) DO UPDATE SET
  path = excluded.path, size = excluded.size, mod_time = excluded.mod_time,
  content_hash = excluded.content_hash
WHERE files.path <> excluded.path OR files.size <> excluded.size
   OR files.mod_time <> excluded.mod_time OR files.content_hash <> excluded.content_hash
)sql";

// A rescan saves every record again: an unchanged one then costs a read
// instead of a write transaction.
base::Result<bool> StoredAsIs(sqlite::Db& db, const identity::Record& record) {
  auto stmt =
      TRY(db.Prepare("SELECT path, size, mod_time, content_hash FROM files WHERE file_id = ?1"));
  TRY(stmt.Bind(1, record.file_id));
  if (!TRY(stmt.Step())) return false;
  // The type checks make a value stored as another type count as different, since SQLite would
  // convert it on reading: the integer 5 read as text equals "5". Such a row goes on to the
  // upsert.
  return stmt.IsText(0) && stmt.TextView(0) == record.path && stmt.IsInteger(1) &&
         stmt.Int64(1) == record.size && stmt.IsInteger(2) && stmt.Int64(2) == record.mod_time &&
         stmt.IsText(3) && stmt.TextView(3) == record.content_hash;
}

// Runs one of the deletes below for `id`; returns whether a row existed.
base::Result<bool> DeleteByFileID(sqlite::Db& db, std::string_view sql, std::string_view id) {
  auto stmt = TRY(db.Prepare(sql));
  TRY(stmt.Bind(1, id));
  TRY(stmt.Exec());
  return db.Changes() > 0;
}

constexpr std::string_view kDeleteFileSql = "DELETE FROM files WHERE file_id = ?1";
constexpr std::string_view kDeleteMemberSql = "DELETE FROM members WHERE file_id = ?1";

}  // namespace

namespace internal {

// Returns false when the row was already as given, which the WHERE of the upsert turns into no
// change. Only a clash on file_id is resolved; a path held by another id fails in Exec. Takes no
// lock and opens no transaction, so the caller brings both.
base::Result<bool> WriteFileRecord(sqlite::Db& db, const identity::Record& record) {
  auto stmt = TRY(db.Prepare(kUpsertFileSql));
  TRY(stmt.Bind(1, record.file_id));
  TRY(stmt.Bind(2, record.path));
  TRY(stmt.Bind(3, record.size));
  TRY(stmt.Bind(4, record.mod_time));
  TRY(stmt.Bind(5, record.content_hash));
  TRY(stmt.Exec());
  return db.Changes() > 0;
}

}  // namespace internal

base::Result<std::vector<identity::Record>> Store::LoadRecords() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(
      db_->Prepare("SELECT file_id, path, size, mod_time, content_hash FROM files ORDER BY path"));
  std::vector<identity::Record> records;
  records.reserve(TRY(internal::CountRows(*db_, "SELECT count(*) FROM files")));
  while (TRY(stmt.Step())) {
    records.push_back(identity::Record{
        .file_id = stmt.Text(0),
        .path = stmt.Text(1),
        .size = stmt.Int64(2),
        .mod_time = stmt.Int64(3),
        .content_hash = stmt.Text(4),
    });
  }
  return records;
}

base::Result<identity::RecordTable> Store::LoadRecordTable(std::string_view skipped_prefix) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(
      db_->Prepare("SELECT file_id, path, size, mod_time, content_hash FROM files ORDER BY path"));
  identity::RecordTable records;
  // An upper bound, since skipped rows are counted too.
  records.Reserve(TRY(internal::CountRows(*db_, "SELECT count(*) FROM files")));
  while (TRY(stmt.Step())) {
    const std::string_view path = stmt.TextView(1);
    // Every path starts with the empty string, so without the first test an empty prefix would
    // skip all rows. The match is on plain characters: "b/" skips b/x.jpg and keeps bx/y.jpg,
    // while "b" would skip both.
    if (!skipped_prefix.empty() && path.starts_with(skipped_prefix)) continue;
    records.Add({.file_id = stmt.TextView(0),
                 .path = path,
                 .size = stmt.Int64(2),
                 .mod_time = stmt.Int64(3),
                 .content_hash = stmt.TextView(4)});
  }
  return records;
}

base::Result<void> Store::SaveRecord(const identity::Record& record) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  if (TRY(StoredAsIs(*db_, record))) return {};
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  // The comparison above ran before the transaction began, so the upsert decides again; if it
  // changed nothing, the generation stays as it is.
  if (!TRY(internal::WriteFileRecord(*db_, record))) return tx.Commit();
  TRY(CommitGeneration(tx, internal::kSaveRecordLabel));
  return {};
}

base::Result<int64_t> Store::PruneFiles(const std::vector<std::string>& file_ids) {
  // Answered before the lock and the closed check, so an empty list gives 0 even on a closed
  // store.
  if (file_ids.empty()) return 0;
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  int64_t pruned = 0;
  for (const std::string& id : file_ids) {
    // Only file rows count, and a repeated id counts once because its row is gone the second time:
    // f3, nope, f3 gives 1.
    if (TRY(DeleteByFileID(*db_, kDeleteFileSql, id))) ++pruned;
    // Runs whether or not a file row existed, as a member can stand without one.
    TRY(DeleteByFileID(*db_, kDeleteMemberSql, id));
    TRY(internal::ForgetSoftwareRead(*db_, id));
  }
  // Members deleted without their records leave their delta marks pending
  // for the next bump.
  if (pruned == 0) {
    TRY(tx.Commit());
    return 0;
  }
  // Removes each asset without members, not just those emptied here, so one that DeleteFile left
  // behind goes too.
  TRY(
      db_->Run("DELETE FROM assets WHERE NOT EXISTS "
               "(SELECT 1 FROM members m WHERE m.asset_key = assets.asset_key)"));
  TRY(CommitGeneration(tx, "pruneFiles"));
  return pruned;
}

// Unlike PruneFiles, keeps an asset that loses its last member, and raises the generation when
// either row existed.
base::Result<void> Store::DeleteFile(std::string_view file_id) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  const bool had_file = TRY(DeleteByFileID(*db_, kDeleteFileSql, file_id));
  // Kept in its own variable so that both deletes run: joined in one "or" expression, the second
  // would be skipped once the first had found a row.
  const bool had_member = TRY(DeleteByFileID(*db_, kDeleteMemberSql, file_id));
  TRY(internal::ForgetSoftwareRead(*db_, file_id));
  if (!had_file && !had_member) return tx.Commit();
  TRY(CommitGeneration(tx, "deleteFile"));
  return {};
}

}  // namespace korvalin::state
