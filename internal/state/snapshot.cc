// The catalog snapshot: everything a manifest and its content index are built
// from, read in one transaction so both belong to the generation they are
// served under.

#include <utility>

#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace {

// Keeps every asset, for the snapshot returned whole.
class Collector : public CatalogSnapshotVisitor {
 public:
  base::Result<void> Head(CatalogSnapshotHead head) override {
    snapshot_.generation = head.generation;
    snapshot_.roots = std::move(head.roots);
    snapshot_.generated_at = head.generated_at;
    snapshot_.missing = std::move(head.missing);
    snapshot_.new_files = head.new_files;
    snapshot_.assets.reserve(head.asset_rows);
    return {};
  }
  base::Result<void> Asset(AssetRecord& asset) override {
    snapshot_.assets.push_back(std::move(asset));
    return {};
  }
  CatalogSnapshot Take() {
    // The entries are the digested members just read: one pass over members
    // serves both.
    snapshot_.content_entries = internal::ContentEntriesOf(snapshot_.assets);
    return std::move(snapshot_);
  }

 private:
  CatalogSnapshot snapshot_;
};

}  // namespace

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
  Collector collector;
  TRY(VisitCatalogSnapshot(collector));
  return collector.Take();
}

}  // namespace korvalin::state
