// The catalog snapshot: everything a manifest and its content index are built
// from, read in one transaction so both belong to the generation they are
// served under.

#include <utility>

#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace {

// The snapshot's settings and missing files, in the caller's read transaction.
base::Result<CatalogSnapshotHead> ReadHead(sqlite::Db& db) {
  CatalogSnapshotHead head;
  head.generation = TRY(internal::ReadGeneration(db));
  head.roots = TRY(internal::ReadRoots(db));
  head.generated_at = TRY(internal::ReadGeneratedAt(db));
  head.missing = TRY(internal::ReadMissingRows(db));
  head.new_files = TRY(internal::ReadSummaryNew(db));
  return head;
}

}  // namespace

base::Result<void> Store::VisitCatalogSnapshot(CatalogSnapshotVisitor& visitor) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Only read, so it ends with the rollback of the destructor.
  auto tx = TRY(sqlite::Tx::BeginRead(*db_));
  CatalogSnapshotHead head = TRY(ReadHead(*db_));
  head.asset_rows = TRY(internal::CountRows(*db_, "SELECT count(*) FROM assets"));
  head.member_rows = TRY(internal::CountRows(*db_, "SELECT count(*) FROM members"));
  TRY(visitor.Head(std::move(head)));
  return internal::VisitAssets(*db_,
                               [&visitor](AssetRecord& asset) { return visitor.Asset(asset); });
}

base::Result<CatalogSnapshot> Store::ReadCatalogSnapshot() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginRead(*db_));
  CatalogSnapshotHead head = TRY(ReadHead(*db_));
  CatalogSnapshot snapshot;
  snapshot.generation = head.generation;
  snapshot.roots = std::move(head.roots);
  snapshot.generated_at = head.generated_at;
  snapshot.missing = std::move(head.missing);
  snapshot.new_files = head.new_files;
  // Held whole, the assets are read in storage order and sorted in memory,
  // which beats walking the key indexes.
  snapshot.assets = TRY(internal::ReadAssets(*db_));
  // The entries are the digested members just read: one pass over members
  // serves both.
  snapshot.content_entries = internal::ContentEntriesOf(snapshot.assets);
  return snapshot;
}

}  // namespace korvalin::state
