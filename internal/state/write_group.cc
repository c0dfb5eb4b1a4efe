// Grouped writes: several asset and file-record writes in one transaction,
// each in a savepoint of its own and each raising the generation as its own
// transaction would.

#include <string>
#include <utility>

#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {

base::Result<Store::WriteGroup> Store::BeginWriteGroup() {
  std::unique_lock lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  return WriteGroup(*this, std::move(lock), std::make_unique<sqlite::Tx>(std::move(tx)));
}

base::Result<void> Store::SetPageCacheKiB(int64_t kib) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return db_->Exec("PRAGMA cache_size=-" + std::to_string(kib));
}

base::Result<void> Store::SetAutoCheckpointPages(int64_t pages) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return db_->Exec("PRAGMA wal_autocheckpoint=" + std::to_string(pages));
}

base::Result<void> Store::Checkpoint() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return db_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

Store::WriteGroup::WriteGroup(Store& store, std::unique_lock<std::mutex> lock,
                              std::unique_ptr<sqlite::Tx> tx)
    : store_(&store), lock_(std::move(lock)), tx_(std::move(tx)) {}

Store::WriteGroup::WriteGroup(WriteGroup&& other) noexcept
    : store_(other.store_),
      lock_(std::move(other.lock_)),
      tx_(std::move(other.tx_)),
      bumps_(std::move(other.bumps_)),
      generation_(other.generation_) {}

// The transaction rolls back before the handle is released.
Store::WriteGroup::~WriteGroup() { tx_.reset(); }

template <typename Write>
base::Result<void> Store::WriteGroup::Savepoint(Write&& write) {
  if (!tx_) return std::unexpected(ErrClosed);
  sqlite::Db& db = tx_->db();
  TRY(db.Run("SAVEPOINT group_write"));
  auto written = [&]() -> base::Result<void> {
    const std::string_view label = TRY(write(db));
    if (label.empty()) return db.Run("RELEASE group_write");
    // Each write still gets a generation of its own and hands it its marks;
    // only the stored number waits for the commit, which rewrites one row
    // instead of one per write.
    if (!generation_) generation_ = TRY(internal::GenerationToRaise(db));
    const uint64_t generation = *generation_ + 1;
    TRY(internal::ClaimGeneration(db, generation));
    TRY(db.Run("RELEASE group_write"));
    generation_ = generation;
    bumps_.push_back({generation, label});
    return {};
  }();
  if (!written) {
    // Undoing a savepoint only fails when the connection is gone, and then
    // the commit fails too.
    (void)db.Run("ROLLBACK TO group_write");
    (void)db.Run("RELEASE group_write");
  }
  return written;
}

base::Result<void> Store::WriteGroup::UpsertAsset(const AssetRecord& record) {
  const std::string groups_json = TRY(internal::EncodeGroups(record.groups));
  return Savepoint(
      [&](sqlite::Db& db) { return internal::WriteAssetRows(db, record, groups_json); });
}

base::Result<void> Store::WriteGroup::SaveRecord(const identity::Record& record) {
  return Savepoint([&](sqlite::Db& db) -> base::Result<std::string_view> {
    if (!TRY(internal::WriteFileRecord(db, record))) return std::string_view();
    return internal::kSaveRecordLabel;
  });
}

base::Result<void> Store::WriteGroup::MarkSoftwareRead(std::string_view file_id,
                                                       std::string_view revision) {
  if (!tx_) return std::unexpected(ErrClosed);
  // One statement, which SQLite undoes whole when it fails: a savepoint of
  // its own would only cost the many notes a first scan writes.
  return internal::MarkSoftwareRead(tx_->db(), file_id, revision);
}

base::Result<void> Store::WriteGroup::Commit() {
  if (!tx_) return std::unexpected(ErrClosed);
  if (!bumps_.empty()) TRY(internal::WriteGeneration(tx_->db(), bumps_.back().generation));
  TRY(tx_->Commit());
  tx_.reset();
  lock_.unlock();
  for (const Bump& bump : bumps_) store_->RecordGenerationWrite(bump.generation, bump.label);
  bumps_.clear();
  return {};
}

}  // namespace korvalin::state
