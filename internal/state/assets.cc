// The store's asset operations: the write a scan makes per logical asset and
// the reads the scan, the snapshot, the perceptual index and the upload check
// use.

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {

// Writes one record and raises the generation only when a stored row changed. The groups are
// encoded before the lock is taken, so a failure there returns without touching the mutex or the
// database.
base::Result<void> Store::UpsertAsset(const AssetRecord& record) {
  const std::string groups_json = TRY(internal::EncodeGroups(record.groups));
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The mutex stays held from this check to the commit, so another caller that takes it cannot
  // change the rows in between. A match returns before any write transaction is opened.
  if (TRY(internal::StoredAsIs(*db_, record, groups_json))) return {};
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  const std::string_view label = TRY(internal::WriteAssetRows(*db_, record, groups_json));
  // The write can still find nothing to change after StoredAsIs answered false. The transaction
  // then ends here and the generation keeps its number.
  if (label.empty()) return tx.Commit();
  // No Commit follows because CommitGeneration ends the transaction itself, so the rows and the
  // new generation land together.
  TRY(CommitGeneration(tx, label));
  return {};
}

base::Result<std::vector<AssetRecord>> Store::ReadAssets() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadAssets(*db_);
}

base::Result<std::vector<ContentEntry>> Store::ReadContentEntries() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadContentEntries(*db_);
}

// Inside Store the method name hides the type of the same name, hence the spelling
// state::AssetFacts for the type.
base::Result<std::map<std::string, state::AssetFacts>> Store::AssetFacts() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The reads below go by position, 0 to 10 in this order; a column added in the middle shifts
  // every index after it, including the pair 7 and 8 passed to ReadLocation.
  auto stmt = TRY(db_->Prepare(
      "SELECT asset_key, taken_at, time_source, camera_make, camera_model, camera_lens, "
      "camera_software, latitude, longitude, content_kind, is_screen_recording FROM assets"));
  std::map<std::string, state::AssetFacts> facts;
  while (TRY(stmt.Step())) {
    facts.emplace(stmt.Text(0), state::AssetFacts{
                                    .taken_at = stmt.Int64(1),
                                    .time_source = stmt.Text(2),
                                    .camera = {.make = stmt.Text(3),
                                               .model = stmt.Text(4),
                                               .lens = stmt.Text(5),
                                               .software = stmt.Text(6),
                                               .location = internal::ReadLocation(stmt, 7, 8)},
                                    .content_kind = stmt.Text(9),
                                    .screen_recording = stmt.Int64(10) != 0,
                                });
  }
  return facts;
}

base::Result<std::map<std::string, ProcessedMember>> Store::ProcessedMembers() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The column list must keep the order ReadMemberColumns expects, as that function counts on from
  // the given first index, here 0.
  auto stmt = TRY(db_->Prepare(
      "SELECT file_id, role, sha256, width, height, duration_millis, thumbnail, thumb_error, "
      "ahash, dhash, block_means, phash_version FROM members"));
  std::map<std::string, ProcessedMember> processed;
  while (TRY(stmt.Step())) {
    MemberRecord m = internal::ReadMemberColumns(stmt, 0);
    // Each move takes a different field of m, so moving file_id into the key leaves the other
    // fields intact for the value.
    processed.emplace(std::move(m.file_id), ProcessedMember{
                                                .sha256 = std::move(m.sha256),
                                                .width = m.width,
                                                .height = m.height,
                                                .duration_millis = m.duration_millis,
                                                .thumbnail = std::move(m.thumbnail),
                                                .thumb_error = std::move(m.thumb_error),
                                                .ahash = m.ahash,
                                                .dhash = m.dhash,
                                                .block_means = m.block_means,
                                                .phash_version = std::move(m.phash_version),
                                            });
  }
  return processed;
}

// The query does the selection, and the loop only converts stored texts and blobs. The LEFT JOIN
// keeps a member that has no file record, which then gets an empty path.
base::Result<std::vector<PerceptualEntry>> Store::PerceptualEntries() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Only single-still images: a live photo or a RAW pair is one picture
  // whose members would all look like duplicates of each other.
  auto stmt = TRY(db_->Prepare(R"sql(
SELECT m.file_id, a.primary_file_id, f.path, m.width, m.height, a.taken_at, a.time_source,
       m.ahash, m.dhash, m.block_means, m.phash_version
FROM members m
JOIN assets a ON a.asset_key = m.asset_key
LEFT JOIN files f ON f.file_id = m.file_id
WHERE m.role = 'still' AND m.phash_version <> '' AND m.ahash <> ''
  AND a.kind = 'image' AND a.is_live = 0 AND a.display_issue = ''
  AND (SELECT count(*) FROM members s WHERE s.asset_key = m.asset_key) = 1
ORDER BY m.file_id
)sql"));
  std::vector<PerceptualEntry> entries;
  while (TRY(stmt.Step())) {
    const int64_t taken_at = stmt.Int64(5);
    // asset_id is the asset's primary_file_id from column 1, not its asset_key; column 0 is the
    // member's own id.
    entries.push_back(PerceptualEntry{
        .asset_id = stmt.Text(1),
        .file_id = stmt.Text(0),
        .path = stmt.Text(2),
        .width = stmt.Int64(3),
        .height = stmt.Int64(4),
        .taken_at = taken_at,
        // A guessed time must not pair two copies as one capture.
        .capture_key = stmt.TextView(6) == "mtime-guess" ? "" : fmt::format("{}", taken_at),
        .ahash = internal::ParseHash(stmt.TextView(7)),
        .dhash = internal::ParseHash(stmt.TextView(8)),
        .block_means = internal::ParseBlockMeans(stmt.Blob(9)),
        .version = stmt.Text(10),
    });
  }
  return entries;
}

// Finds a member with exactly this hash text, so letter case counts. When several members share
// the hash, LIMIT 1 without an ORDER BY leaves open which one is returned.
base::Result<std::optional<std::string>> Store::FileIDBySHA256(std::string_view sha256) {
  // Members not hashed yet store an empty text, so an empty argument must not match them. This
  // answer comes before the closed check, so it is the same on a closed store.
  if (sha256.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The repeated "sha256 <> ''" lets the planner use the partial index.
  auto stmt =
      TRY(db_->Prepare("SELECT file_id FROM members WHERE sha256 = ?1 AND sha256 <> '' LIMIT 1"));
  TRY(stmt.Bind(1, sha256));
  if (!TRY(stmt.Step())) return std::nullopt;
  return stmt.Text(0);
}

// The mutex is held for the whole visit, so time spent in the visitor is time other callers of the
// store wait.
base::Result<void> Store::VisitScanBasis(ScanBasisVisitor& visitor) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::VisitScanBasis(*db_, visitor);
}

// Removes the member rows of the given ids in one transaction, then the assets left without
// members. However many ids are given, the generation rises at most once.
base::Result<void> Store::RetireMembers(const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return {};
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  bool removed = false;
  for (const std::string& id : file_ids) {
    auto stmt = TRY(db_->Prepare("DELETE FROM members WHERE file_id = ?1"));
    TRY(stmt.Bind(1, id));
    TRY(stmt.Exec());
    // Changes() reports on the latest write statement, so it has to be read before
    // ForgetSoftwareRead uses the same connection.
    removed = removed || db_->Changes() > 0;
    TRY(internal::ForgetSoftwareRead(*db_, id));
  }
  // ForgetSoftwareRead ran for each id, also for ids without a member row, so its work is
  // committed even when no member was removed.
  if (!removed) return tx.Commit();
  // This looks at the whole table, not just at the assets of the given ids: an asset that was
  // stored without members goes as well.
  TRY(
      db_->Run("DELETE FROM assets WHERE NOT EXISTS "
               "(SELECT 1 FROM members m WHERE m.asset_key = assets.asset_key)"));
  TRY(CommitGeneration(tx, "retireMembers"));
  return {};
}

}  // namespace korvalin::state
