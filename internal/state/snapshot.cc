// The catalog snapshot: everything a manifest and its content index are built
// from, read in one transaction so both belong to the generation they are
// served under.

#include <utility>

#include "internal/state/store_internal.h"

namespace korvalin::state {

base::Result<CatalogSnapshot> Store::ReadCatalogSnapshot() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Only read, so it ends with the rollback of the destructor.
  auto tx = TRY(sqlite::Tx::BeginRead(*db_));
  CatalogSnapshot snapshot;
  snapshot.generation = TRY(internal::ReadGeneration(*db_));
  snapshot.roots = TRY(internal::ReadRoots(*db_));
  snapshot.generated_at = TRY(internal::ReadGeneratedAt(*db_));
  snapshot.assets = TRY(internal::ReadAssets(*db_));
  // The entries are the digested members just read: one pass over members
  // serves both.
  snapshot.content_entries = internal::ContentEntriesOf(snapshot.assets);
  snapshot.missing = TRY(internal::ReadMissingRows(*db_));
  snapshot.new_files = TRY(internal::ReadSummaryNew(*db_));
  return snapshot;
}

}  // namespace korvalin::state
