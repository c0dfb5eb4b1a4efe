// The face tables: raw detections with their per-asset ledger and failure
// counts (written asset by asset while the slow analysis runs), the published
// index of faces and clusters (replaced as a whole), the history of earlier
// models and the continuity references that keep cluster ids stable.

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace {

// Embeddings and centroids are stored as little-endian IEEE-754 float32, four
// bytes per value in order: the on-disk format, whatever the host.
std::vector<uint8_t> EncodeFloats(const std::vector<float>& values) {
  std::vector<uint8_t> bytes;
  bytes.reserve(values.size() * 4);
  for (float value : values) {
    // Shifting the value, not copying its memory, fixes the byte order: 1.0f has the bits
    // 0x3F800000 and is stored as 00 00 80 3F on any host.
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return bytes;
}

// A length that is 0 or not a multiple of 4 is no list.
std::vector<float> DecodeFloats(std::span<const uint8_t> bytes) {
  std::vector<float> values;
  // A malformed blob comes back as an empty list, not as an error, so callers cannot tell it from
  // a stored list without values.
  if (bytes.empty() || bytes.size() % 4 != 0) return values;
  values.reserve(bytes.size() / 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    // Each byte is widened to uint32_t before the shift. Left as uint8_t it would promote to
    // signed int, and a top byte of 0x80 or more would be shifted into the sign bit.
    const uint32_t bits = uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                          uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24;
    values.push_back(std::bit_cast<float>(bits));
  }
  return values;
}

// Binds x, y, w, h from parameter `first` on.
base::Result<void> BindBox(sqlite::Stmt& stmt, int first, const face::FaceRecord& face) {
  // Every float is exact as a double, so a coordinate survives the round trip through ReadBox
  // unchanged, and equal boxes in two tables compare equal in kKeepContinuitySql. The box takes
  // four parameters: with `first` 3 it fills 3 to 6, and the caller goes on at 7.
  TRY(stmt.Bind(first, static_cast<double>(face.x)));
  TRY(stmt.Bind(first + 1, static_cast<double>(face.y)));
  TRY(stmt.Bind(first + 2, static_cast<double>(face.w)));
  return stmt.Bind(first + 3, static_cast<double>(face.h));
}

// Reads x, y, w, h from column `first` on.
void ReadBox(const sqlite::Stmt& stmt, int first, face::FaceRecord& face) {
  face.x = static_cast<float>(stmt.Double(first));
  face.y = static_cast<float>(stmt.Double(first + 1));
  face.w = static_cast<float>(stmt.Double(first + 2));
  face.h = static_cast<float>(stmt.Double(first + 3));
}

// Replaces what is stored for one asset. It opens no transaction of its own: the caller's must
// span the call, or a failure halfway could leave the old detections deleted and the ledger still
// vouching for them.
base::Result<void> SaveItem(sqlite::Db& db, std::string_view model, const FaceAnalysisItem& item,
                            int64_t now) {
  {
    // Deleting first drops faces that the new analysis no longer finds. The model is not part of
    // the condition, so another model's detections of this asset go too, and PurgeFaceAnalysis can
    // then no longer turn them into references.
    auto clear = TRY(db.Prepare("DELETE FROM face_detections WHERE asset_key = ?1"));
    TRY(clear.Bind(1, item.asset_key));
    TRY(clear.Exec());
  }
  for (const face::FaceRecord& face : item.faces) {
    // A face without an id or an embedding is left out, but the asset still counts as analysed.
    if (face.face_id.empty() || face.embedding.empty()) continue;
    auto insert = TRY(db.Prepare(
        "INSERT INTO face_detections(face_id, asset_key, x, y, w, h, quality, embedding, model) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    TRY(insert.Bind(1, face.face_id));
    TRY(insert.Bind(2, item.asset_key));
    TRY(BindBox(insert, 3, face));
    TRY(insert.Bind(7, static_cast<double>(face.quality)));
    TRY(insert.BindBlob(8, EncodeFloats(face.embedding)));
    TRY(insert.Bind(9, model));
    TRY(insert.Exec());
  }
  // Written even when the asset has no faces, which is how "analysed, none found" differs from
  // "not analysed yet". There is one row per asset, so the latest model takes over the row of an
  // earlier one.
  auto ledger = TRY(db.Prepare(
      "INSERT INTO face_analysis(asset_key, model, revision, analyzed_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(asset_key) DO UPDATE SET model = excluded.model, revision = excluded.revision, "
      "analyzed_at = excluded.analyzed_at"));
  TRY(ledger.Bind(1, item.asset_key));
  TRY(ledger.Bind(2, model));
  TRY(ledger.Bind(3, item.revision));
  TRY(ledger.Bind(4, now));
  return ledger.Exec();
}

// Published faces of other models whose detection is still stored unchanged
// and whose asset is in that model's ledger become references, so the next
// clusters can take over their ids. Existing references stay as they are.
constexpr std::string_view kKeepContinuitySql = R"sql(
INSERT INTO face_continuity_references(face_id, asset_key, cluster_id, revision, x, y, w, h, model)
SELECT f.face_id, f.asset_key, f.cluster_id, a.revision, f.x, f.y, f.w, f.h, f.model
FROM faces AS f
JOIN face_detections AS d ON d.face_id = f.face_id AND d.model = f.model
JOIN face_analysis AS a ON a.asset_key = f.asset_key AND a.model = f.model
WHERE f.model <> ?1 AND d.embedding = f.embedding
  AND d.x = f.x AND d.y = f.y AND d.w = f.w AND d.h = f.h
ON CONFLICT(model, face_id) DO NOTHING
)sql";

// To be run after kKeepContinuitySql, which joins the first two of these tables: purged first,
// they would leave it nothing to match.
constexpr std::string_view kPurgeOtherModelsSql[] = {
    "DELETE FROM face_detections WHERE model <> ?1",
    "DELETE FROM face_analysis WHERE model <> ?1",
    "DELETE FROM face_failures WHERE model <> ?1",
};

// Analyses of keys that no longer name an asset (removed, or renamed with
// their root) would never match again.
constexpr std::string_view kPurgeGoneAssetsSql[] = {
    "DELETE FROM face_detections WHERE NOT EXISTS "
    "(SELECT 1 FROM assets WHERE assets.asset_key = face_detections.asset_key)",
    "DELETE FROM face_analysis WHERE NOT EXISTS "
    "(SELECT 1 FROM assets WHERE assets.asset_key = face_analysis.asset_key)",
    "DELETE FROM face_failures WHERE NOT EXISTS "
    "(SELECT 1 FROM assets WHERE assets.asset_key = face_failures.asset_key)",
};

// Clusters of the model bound as ?1 are not archived; they are simply replaced. The WHERE also
// matters to the parser: in an INSERT from a SELECT without one, SQLite may take the ON of ON
// CONFLICT for a join condition.
constexpr std::string_view kArchiveClustersSql = R"sql(
INSERT INTO face_clusters_history(model, cluster_id, centroid, face_count, cover_face_id)
SELECT model, cluster_id, centroid, face_count, cover_face_id FROM face_clusters WHERE model <> ?1
ON CONFLICT(model, cluster_id) DO UPDATE SET
  centroid = excluded.centroid, face_count = excluded.face_count,
  cover_face_id = excluded.cover_face_id
)sql";

// The history holds one row per model and face id, and the latest archived state wins. Faces that
// were archived earlier and are absent from the index now keep their rows.
constexpr std::string_view kArchiveFacesSql = R"sql(
INSERT INTO faces_history(model, face_id, asset_key, cluster_id, x, y, w, h, quality, embedding)
SELECT model, face_id, asset_key, cluster_id, x, y, w, h, quality, embedding FROM faces
WHERE model <> ?1
ON CONFLICT(model, face_id) DO UPDATE SET
  asset_key = excluded.asset_key, cluster_id = excluded.cluster_id, x = excluded.x,
  y = excluded.y, w = excluded.w, h = excluded.h, quality = excluded.quality,
  embedding = excluded.embedding
)sql";

// The revision comes from the ledger, so a reference records the file state that was analysed,
// even if the asset has changed since. A face whose asset has no ledger row for its model gets no
// reference. There is no conflict clause, so the old references of these models must be deleted
// first.
constexpr std::string_view kReferenceNewFacesSql = R"sql(
INSERT INTO face_continuity_references(face_id, asset_key, cluster_id, revision, x, y, w, h, model)
SELECT f.face_id, f.asset_key, f.cluster_id, a.revision, f.x, f.y, f.w, f.h, f.model
FROM faces AS f
JOIN face_analysis AS a ON a.asset_key = f.asset_key AND a.model = f.model
)sql";

// The model stored is the cluster's own, not kCurrentFaceModel; the archive statements later go by
// this column to decide what to keep as history.
base::Result<void> InsertCluster(sqlite::Db& db, const face::Cluster& cluster) {
  auto stmt = TRY(db.Prepare(
      "INSERT INTO face_clusters(cluster_id, centroid, face_count, cover_face_id, model) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  TRY(stmt.Bind(1, cluster.id));
  TRY(stmt.BindBlob(2, EncodeFloats(cluster.centroid)));
  TRY(stmt.Bind(3, cluster.face_count));
  TRY(stmt.Bind(4, cluster.cover_face_id));
  TRY(stmt.Bind(5, cluster.model));
  return stmt.Exec();
}

base::Result<void> InsertFace(sqlite::Db& db, const face::FaceRecord& face) {
  auto stmt = TRY(db.Prepare(
      "INSERT INTO faces(face_id, asset_key, cluster_id, x, y, w, h, quality, embedding, model) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  TRY(stmt.Bind(1, face.face_id));
  TRY(stmt.Bind(2, face.asset_key));
  TRY(stmt.Bind(3, face.cluster_id));
  // The box fills parameters 4 to 7, one further on than in SaveItem because cluster_id comes
  // before it.
  TRY(BindBox(stmt, 4, face));
  TRY(stmt.Bind(8, static_cast<double>(face.quality)));
  TRY(stmt.BindBlob(9, EncodeFloats(face.embedding)));
  TRY(stmt.Bind(10, face.model));
  return stmt.Exec();
}

// Reads faces from rows of: face_id, asset_key, cluster_id, x, y, w, h,
// quality, model[, embedding].
base::Result<std::vector<face::FaceRecord>> ReadFaces(sqlite::Stmt& stmt, bool with_embedding) {
  // Columns are read by position, so each query must keep this order and fill what its table
  // lacks: FaceDetections selects '' as the cluster id, FaceContinuityReferences selects 0 as the
  // quality.
  std::vector<face::FaceRecord> faces;
  while (TRY(stmt.Step())) {
    face::FaceRecord& face = faces.emplace_back();
    face.face_id = stmt.Text(0);
    face.asset_key = stmt.Text(1);
    face.cluster_id = stmt.Text(2);
    ReadBox(stmt, 3, face);
    face.quality = static_cast<float>(stmt.Double(7));
    face.model = stmt.Text(8);
    // Queries that pass false select only nine columns, so column 9 must not be touched for them.
    if (with_embedding) face.embedding = DecodeFloats(stmt.Blob(9));
  }
  return faces;
}

}  // namespace

// Stores a batch as a whole: an error in one item returns before the commit. The generation is not
// advanced, since raw detections are not part of the published index until ReplaceFaceIndex writes
// it.
base::Result<void> Store::SaveFaceAnalysis(std::string_view model,
                                           const std::vector<FaceAnalysisItem>& items) {
  // An empty batch returns before taking the mutex or the database's write lock.
  if (items.empty()) return {};
  const int64_t now = base::UnixSeconds(base::RealClock().Now());
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // An immediate transaction takes the write lock at the start, so contention with another
  // connection shows up here and not between two items.
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  for (const FaceAnalysisItem& item : items) {
    if (item.asset_key.empty()) continue;
    TRY(SaveItem(*db_, model, item, now));
  }
  return tx.Commit();
}

// Maps each asset to the revision this model analysed, for comparison with the asset's current
// one. Assets last analysed by another model are absent, because the table keeps one row per
// asset.
base::Result<std::map<std::string, std::string>> Store::FaceAnalysisLedger(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare("SELECT asset_key, revision FROM face_analysis WHERE model = ?1"));
  TRY(stmt.Bind(1, model));
  std::map<std::string, std::string> ledger;
  while (TRY(stmt.Step())) ledger.emplace(stmt.Text(0), stmt.Text(1));
  return ledger;
}

base::Result<std::vector<face::FaceRecord>> Store::FaceDetections(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt =
      TRY(db_->Prepare("SELECT face_id, asset_key, '', x, y, w, h, quality, model, embedding "
                       "FROM face_detections WHERE model = ?1 ORDER BY face_id"));
  TRY(stmt.Bind(1, model));
  return ReadFaces(stmt, /*with_embedding=*/true);
}

// Returns the number of failures in a row at this revision, this one included. With 2 stored for
// the same revision the result is 3; with 2 stored for another revision it is 1.
base::Result<int64_t> Store::RecordFaceFailure(std::string_view model, std::string_view asset_key,
                                               std::string_view revision) {
  const int64_t now = base::UnixSeconds(base::RealClock().Now());
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The count is read and written back under one write lock; otherwise two connections could both
  // read 2 and both store 3.
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  int64_t attempts = 0;
  {
    // The row is looked up by asset alone, so a count at the same revision carries on across
    // models, and the write below moves the row to the given model.
    auto stmt =
        TRY(db_->Prepare("SELECT attempts, revision FROM face_failures WHERE asset_key = ?1"));
    TRY(stmt.Bind(1, asset_key));
    // A new revision is a new file as far as failures go.
    if (TRY(stmt.Step()) && stmt.TextView(1) == revision) attempts = stmt.Int64(0);
  }
  ++attempts;
  auto write = TRY(db_->Prepare(
      "INSERT INTO face_failures(asset_key, model, revision, attempts, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(asset_key) DO UPDATE SET model = excluded.model, revision = excluded.revision, "
      "attempts = excluded.attempts, updated_at = excluded.updated_at"));
  TRY(write.Bind(1, asset_key));
  TRY(write.Bind(2, model));
  TRY(write.Bind(3, revision));
  TRY(write.Bind(4, attempts));
  TRY(write.Bind(5, now));
  TRY(write.Exec());
  // The count is handed out only once it is committed, so a caller never acts on an attempt that
  // was not recorded.
  TRY(tx.Commit());
  return attempts;
}

// Removes the asset's row whatever its model or revision. Clearing an asset that has no failures
// is not an error.
base::Result<void> Store::ClearFaceFailure(std::string_view asset_key) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare("DELETE FROM face_failures WHERE asset_key = ?1"));
  TRY(stmt.Bind(1, asset_key));
  return stmt.Exec();
}

// Lists every asset with a failure row for the model, however few its attempts and whether or not
// the asset has changed since.
base::Result<std::set<std::string>> Store::FaceFailureKeys(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare("SELECT asset_key FROM face_failures WHERE model = ?1"));
  TRY(stmt.Bind(1, model));
  std::set<std::string> keys;
  while (TRY(stmt.Step())) keys.insert(stmt.Text(0));
  return keys;
}

// `model` is the one whose analyses stay. The published index is not touched, so this ends in a
// plain commit without a new generation.
base::Result<void> Store::PurgeFaceAnalysis(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  {
    // Must come before the purges, and in the same transaction: a crash in between would otherwise
    // lose either the detections or the references made from them.
    auto keep = TRY(db_->Prepare(kKeepContinuitySql));
    TRY(keep.Bind(1, model));
    TRY(keep.Exec());
  }
  for (std::string_view sql : kPurgeOtherModelsSql) {
    auto purge = TRY(db_->Prepare(sql));
    TRY(purge.Bind(1, model));
    TRY(purge.Exec());
  }
  // This pass has no model condition, so it also drops rows of the model being kept.
  for (std::string_view sql : kPurgeGoneAssetsSql) TRY(db_->Run(sql));
  return tx.Commit();
}

// Swaps the published index in one transaction, so other connections see either the old faces and
// clusters or the new ones. The order matters: archive the old rows, delete them, insert the new
// ones, then rebuild the references from what was inserted.
base::Result<void> Store::ReplaceFaceIndex(const std::vector<face::Cluster>& clusters,
                                           const std::vector<face::FaceRecord>& faces) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  // Reads the tables that are emptied next. The bound model is kCurrentFaceModel, whatever models
  // the new faces carry.
  for (std::string_view sql : {kArchiveClustersSql, kArchiveFacesSql}) {
    auto archive = TRY(db_->Prepare(sql));
    TRY(archive.Bind(1, kCurrentFaceModel));
    TRY(archive.Exec());
  }
  // Faces are deleted before clusters and inserted after them, so no old face outlasts its cluster
  // and no new one precedes it.
  TRY(db_->Run("DELETE FROM faces"));
  TRY(db_->Run("DELETE FROM face_clusters"));
  for (const face::Cluster& cluster : clusters) TRY(InsertCluster(*db_, cluster));
  for (const face::FaceRecord& face : faces) TRY(InsertFace(*db_, face));
  // Only models present in the new index have their references rebuilt; those of earlier models
  // stay available to FaceContinuityReferences. With an empty `faces` the subquery yields nothing,
  // so every reference is kept.
  TRY(db_->Run(
      "DELETE FROM face_continuity_references WHERE model IN (SELECT DISTINCT model FROM faces)"));
  TRY(db_->Run(kReferenceNewFacesSql));
  TRY(CommitGeneration(tx, "replaceFaceIndex"));
  return {};
}

// Largest clusters come first; the id breaks ties, so equal counts come back in a stable order.
base::Result<std::vector<face::Cluster>> Store::FaceClusters() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare(
      "SELECT cluster_id, centroid, face_count, cover_face_id, model FROM face_clusters "
      "ORDER BY face_count DESC, cluster_id"));
  std::vector<face::Cluster> clusters;
  while (TRY(stmt.Step())) {
    clusters.push_back(face::Cluster{
        .id = stmt.Text(0),
        .centroid = DecodeFloats(stmt.Blob(1)),
        .face_count = stmt.Int64(2),
        .cover_face_id = stmt.Text(3),
        .model = stmt.Text(4),
    });
  }
  return clusters;
}

// Best quality first, without embeddings, which stay empty in the result. An unknown cluster id
// gives an empty list.
base::Result<std::vector<face::FaceRecord>> Store::FacesForCluster(std::string_view cluster_id) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(
      db_->Prepare("SELECT face_id, asset_key, cluster_id, x, y, w, h, quality, model FROM faces "
                   "WHERE cluster_id = ?1 ORDER BY quality DESC, face_id"));
  TRY(stmt.Bind(1, cluster_id));
  return ReadFaces(stmt, /*with_embedding=*/false);
}

base::Result<std::vector<face::FaceRecord>> Store::AllFaces() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare(
      "SELECT face_id, asset_key, cluster_id, x, y, w, h, quality, model, embedding FROM faces "
      "ORDER BY face_id"));
  return ReadFaces(stmt, /*with_embedding=*/true);
}

// Example: an asset is at revision r2, model A has a reference at r2 and model B one at r1. Asked
// for B, the join drops B's stale reference, and as B has none at r2, A's is returned. Once B has
// one at r2, only B's is. Several earlier models may each contribute references for the same
// asset, and the rows come in no set order.
base::Result<std::vector<face::FaceRecord>> Store::FaceContinuityReferences(
    std::string_view model) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Only references at their asset's current revision apply. An asset the
  // model itself published keeps its own; one that only earlier models saw
  // lends theirs.
  auto stmt = TRY(db_->Prepare(R"sql(
SELECT r.face_id, r.asset_key, r.cluster_id, r.x, r.y, r.w, r.h, 0, r.model
FROM face_continuity_references AS r
JOIN assets AS a ON a.asset_key = r.asset_key AND a.revision = r.revision
WHERE r.model = ?1
   OR NOT EXISTS (SELECT 1 FROM face_continuity_references AS c
                  WHERE c.asset_key = r.asset_key AND c.model = ?1 AND c.revision = a.revision)
)sql"));
  // ?1 appears twice in the query, and this one bind serves both places.
  TRY(stmt.Bind(1, model));
  return ReadFaces(stmt, /*with_embedding=*/false);
}

}  // namespace korvalin::state
