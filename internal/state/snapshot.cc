// The catalog snapshot: everything a manifest and its content index are built
// from, read in one transaction so both belong to the generation they are
// served under.

#include <utility>

#include "internal/state/store_internal.h"

namespace korvalin::state {

base::Result<void> Store::VisitCatalogSnapshot(CatalogSnapshotVisitor& visitor) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Only read, so it ends with the rollback of the destructor.
  auto tx = TRY(sqlite::Tx::BeginRead(*db_));
  CatalogSnapshotHead head;
  head.generation = TRY(internal::ReadGeneration(*db_));
  head.roots = TRY(internal::ReadRoots(*db_));
  head.generated_at = TRY(internal::ReadGeneratedAt(*db_));
  head.missing = TRY(internal::ReadMissingRows(*db_));
  head.new_files = TRY(internal::ReadSummaryNew(*db_));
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
  CatalogSnapshot snapshot;
  snapshot.generation = TRY(internal::ReadGeneration(*db_));
  snapshot.roots = TRY(internal::ReadRoots(*db_));
  snapshot.generated_at = TRY(internal::ReadGeneratedAt(*db_));
  // Held whole, the assets are read in storage order and sorted in memory,
  // which beats walking the key indexes.
  snapshot.assets = TRY(internal::ReadAssets(*db_));
  // The entries are the digested members just read: one pass over members
  // serves both.
  snapshot.content_entries = internal::ContentEntriesOf(snapshot.assets);
  snapshot.missing = TRY(internal::ReadMissingRows(*db_));
  snapshot.new_files = TRY(internal::ReadSummaryNew(*db_));
  return snapshot;
}

}  // namespace korvalin::state
