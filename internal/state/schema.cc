// The catalog's schema and the column migrations of older catalogs. The
// table, column, index and trigger names are the on-disk format of state.db.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/state/store_internal.h"

namespace korvalin::state::internal {
namespace {

// First, because the catalog triggers refer to files.
constexpr std::string_view kFilesSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  file_id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mod_time INTEGER NOT NULL,
  content_hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);
)sql";

// content_dirty_pending has no key on purpose: one change marks the same id
// from several triggers, and a trigger body ignores the outer statement's
// conflict policy, so a unique key would fail the write. Claiming the marks
// removes the duplicates.
constexpr std::string_view kCatalogSchema = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  asset_key TEXT PRIMARY KEY,
  revision TEXT NOT NULL,
  primary_file_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  taken_at INTEGER NOT NULL,
  time_source TEXT NOT NULL,
  is_live INTEGER NOT NULL DEFAULT 0,
  groups_json TEXT NOT NULL DEFAULT '[]',
  camera_make TEXT NOT NULL DEFAULT '',
  camera_model TEXT NOT NULL DEFAULT '',
  camera_lens TEXT NOT NULL DEFAULT '',
  latitude REAL,
  longitude REAL,
  display_issue TEXT NOT NULL DEFAULT '',
  camera_software TEXT NOT NULL DEFAULT '',
  content_kind TEXT NOT NULL DEFAULT '',
  is_screen_recording INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  file_id TEXT PRIMARY KEY,
  asset_key TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'still',
  sha256 TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  duration_millis INTEGER NOT NULL DEFAULT 0,
  thumbnail TEXT NOT NULL DEFAULT '',
  thumb_error TEXT NOT NULL DEFAULT '',
  ahash TEXT NOT NULL DEFAULT '',
  dhash TEXT NOT NULL DEFAULT '',
  block_means BLOB,
  phash_version TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_members_asset ON members(asset_key);
CREATE INDEX IF NOT EXISTS idx_members_sha256 ON members(sha256) WHERE sha256 <> '';
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS missing (
  file_id TEXT PRIMARY KEY,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS content_dirty (
  file_id TEXT PRIMARY KEY,
  generation INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_content_dirty_generation ON content_dirty(generation, file_id);
CREATE TABLE IF NOT EXISTS content_dirty_pending (
  file_id TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_files_ins AFTER INSERT ON files BEGIN
  INSERT INTO content_dirty_pending(file_id) VALUES (NEW.file_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_files_upd AFTER UPDATE ON files BEGIN
  INSERT INTO content_dirty_pending(file_id) VALUES (OLD.file_id);
  INSERT INTO content_dirty_pending(file_id) VALUES (NEW.file_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_files_del AFTER DELETE ON files BEGIN
  INSERT INTO content_dirty_pending(file_id) VALUES (OLD.file_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_members_ins AFTER INSERT ON members BEGIN
  INSERT INTO content_dirty_pending(file_id) VALUES (NEW.file_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_members_upd AFTER UPDATE ON members BEGIN
  INSERT INTO content_dirty_pending(file_id) VALUES (OLD.file_id);
  INSERT INTO content_dirty_pending(file_id) VALUES (NEW.file_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_members_del AFTER DELETE ON members BEGIN
  INSERT INTO content_dirty_pending(file_id) VALUES (OLD.file_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_assets_upd AFTER UPDATE ON assets BEGIN
  INSERT INTO content_dirty_pending(file_id)
    SELECT file_id FROM members WHERE asset_key IN (OLD.asset_key, NEW.asset_key);
END;
CREATE TRIGGER IF NOT EXISTS trg_content_dirty_assets_del AFTER DELETE ON assets BEGIN
  INSERT INTO content_dirty_pending(file_id)
    SELECT file_id FROM members WHERE asset_key = OLD.asset_key;
END;
)sql";

// No trigger watches the face tables, so writing to them leaves content_dirty_pending alone. The
// two history tables and face_continuity_references are keyed by model plus id, so rows of several
// models can stand side by side. The faces, face_clusters and face_detections tables are keyed by
// the id alone, and face_analysis and face_failures by the asset: a row for a second model has to
// replace the first.
constexpr std::string_view kFacesSchema = R"sql(
CREATE TABLE IF NOT EXISTS face_clusters_history (
  model TEXT NOT NULL,
  cluster_id TEXT NOT NULL,
  centroid BLOB NOT NULL,
  face_count INTEGER NOT NULL,
  cover_face_id TEXT NOT NULL,
  PRIMARY KEY(model, cluster_id)
);
CREATE TABLE IF NOT EXISTS faces_history (
  model TEXT NOT NULL,
  face_id TEXT NOT NULL,
  asset_key TEXT NOT NULL,
  cluster_id TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  w REAL NOT NULL,
  h REAL NOT NULL,
  quality REAL NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY(model, face_id)
);
CREATE TABLE IF NOT EXISTS face_continuity_references (
  face_id TEXT NOT NULL,
  asset_key TEXT NOT NULL,
  cluster_id TEXT NOT NULL,
  revision TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  w REAL NOT NULL,
  h REAL NOT NULL,
  model TEXT NOT NULL,
  PRIMARY KEY(model, face_id)
);
CREATE INDEX IF NOT EXISTS idx_face_continuity_asset
  ON face_continuity_references(asset_key, model, revision);
CREATE TABLE IF NOT EXISTS faces (
  face_id TEXT PRIMARY KEY,
  asset_key TEXT NOT NULL,
  cluster_id TEXT NOT NULL DEFAULT '',
  x REAL NOT NULL,
  y REAL NOT NULL,
  w REAL NOT NULL,
  h REAL NOT NULL,
  quality REAL NOT NULL DEFAULT 0,
  embedding BLOB NOT NULL,
  model TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_faces_asset ON faces(asset_key);
CREATE INDEX IF NOT EXISTS idx_faces_cluster ON faces(cluster_id);
CREATE TABLE IF NOT EXISTS face_clusters (
  cluster_id TEXT PRIMARY KEY,
  centroid BLOB NOT NULL,
  face_count INTEGER NOT NULL DEFAULT 0,
  cover_face_id TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS face_analysis (
  asset_key TEXT PRIMARY KEY,
  model TEXT NOT NULL,
  revision TEXT NOT NULL DEFAULT '',
  analyzed_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_face_analysis_model ON face_analysis(model);
CREATE TABLE IF NOT EXISTS face_detections (
  face_id TEXT PRIMARY KEY,
  asset_key TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  w REAL NOT NULL,
  h REAL NOT NULL,
  quality REAL NOT NULL DEFAULT 0,
  embedding BLOB NOT NULL,
  model TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_face_detections_asset ON face_detections(asset_key);
CREATE TABLE IF NOT EXISTS face_failures (
  asset_key TEXT PRIMARY KEY,
  model TEXT NOT NULL,
  revision TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_face_failures_model ON face_failures(model);
)sql";

// Keyed by hash, not by file_id, so a claim has no tie to a path or to a row in files. The key
// allows one taken_at per hash, whatever its source.
constexpr std::string_view kCaptureClaimsSchema = R"sql(
CREATE TABLE IF NOT EXISTS capture_claims (
  sha256 TEXT PRIMARY KEY,
  taken_at INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'photokit'
);
)sql";

// Files a scan read for camera software and found none in, at the revision
// they had: an unchanged one is not read again. Never part of the catalog's
// content: nothing here raises the generation or marks the content delta.
constexpr std::string_view kSoftwareReadSchema = R"sql(
CREATE TABLE IF NOT EXISTS camera_software_read (
  file_id TEXT PRIMARY KEY,
  revision TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// One column that an existing table may lack. Both texts are pasted unquoted into an ALTER TABLE
// statement, so they must be constants. They must also agree with kCatalogSchema: a new catalog
// gets the column from there, an older one from here.
struct ColumnMigration {
  std::string_view column;
  // SQLite adds a NOT NULL column only with a non-null default, and refuses PRIMARY KEY or UNIQUE
  // here. Existing rows take the default, or NULL where none is given.
  std::string_view definition;
};

// Columns later versions added, in the order they are added.
constexpr ColumnMigration kMemberColumns[] = {
    {"duration_millis", "INTEGER NOT NULL DEFAULT 0"},
    {"ahash", "TEXT NOT NULL DEFAULT ''"},
    {"dhash", "TEXT NOT NULL DEFAULT ''"},
    {"block_means", "BLOB"},
    {"phash_version", "TEXT NOT NULL DEFAULT ''"},
};

// latitude and longitude are nullable, so a row from before these columns reads as having no
// location instead of the point 0,0. Add new entries at the end, because each ALTER appends its
// column in this order.
constexpr ColumnMigration kAssetColumns[] = {
    {"camera_make", "TEXT NOT NULL DEFAULT ''"},
    {"camera_model", "TEXT NOT NULL DEFAULT ''"},
    {"camera_lens", "TEXT NOT NULL DEFAULT ''"},
    {"latitude", "REAL"},
    {"longitude", "REAL"},
    {"display_issue", "TEXT NOT NULL DEFAULT ''"},
    {"camera_software", "TEXT NOT NULL DEFAULT ''"},
    {"content_kind", "TEXT NOT NULL DEFAULT ''"},
    {"is_screen_recording", "INTEGER NOT NULL DEFAULT 0"},
};

// Compares names with case, although SQLite itself treats ahash and AHash as one name. A table
// holding AHash is thus reported as lacking ahash, and the ALTER that follows fails as a
// duplicate. A table that does not exist gives no rows and also returns false.
base::Result<bool> ColumnExists(sqlite::Db& db, std::string_view table, std::string_view column) {
  // The table name is one of ours, never outside input; a pragma takes no
  // bound parameter in this form.
  auto stmt = TRY(db.Prepare(fmt::format("PRAGMA table_info({})", table)));
  while (TRY(stmt.Step())) {
    // Columns of table_info: cid, name, type, notnull, dflt_value, pk.
    if (stmt.TextView(1) == column) return true;
  }
  return false;
}

// Adds only what is absent, so running it again, or on a partly extended table, adds no column
// twice. The check and the ALTER are separate statements, so the caller must hold the write lock
// across the whole call.
base::Result<void> EnsureColumns(sqlite::Db& db, std::string_view table,
                                 std::span<const ColumnMigration> columns) {
  for (const ColumnMigration& migration : columns) {
    if (TRY(ColumnExists(db, table, migration.column))) continue;
    // ADD COLUMN puts the column last, so an upgraded table can be ordered differently from a new
    // one: duration_millis may follow thumb_error there, but precedes thumbnail in kCatalogSchema.
    // Statements that rely on column position would break. Adding a column fires no row triggers,
    // so it marks no content as changed.
    TRY_WRAP(db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, migration.column,
                                 migration.definition)),
             "state: 补列 {}.{}", table, migration.column);
  }
  return {};
}

base::Result<void> InitCatalog(sqlite::Db& db) {
  // Must come first, since the steps below need the members, assets and meta tables. On an older
  // catalog IF NOT EXISTS keeps a short table as it is, so the indexes in this text may use only
  // columns the oldest tables have. An index on ahash would fail here, before that column is
  // added.
  TRY(db.Exec(kCatalogSchema));
  // Checks and additions under the write lock, so two handles opening an
  // older catalog at once cannot both add the same column.
  auto tx = TRY(sqlite::Tx::BeginImmediate(db));
  TRY(EnsureColumns(db, "members", kMemberColumns));
  TRY(EnsureColumns(db, "assets", kAssetColumns));
  // Shares the transaction, so the floor and the columns are committed together. The tests show
  // its effect: 0 in a new catalog, 42 in an older one whose generation is 42, and no change on a
  // later open.
  TRY(EnsureContentDeltaFloor(db));
  return tx.Commit();
}

}  // namespace

// Can run on each open, since its steps skip what exists. They are not one transaction: if a later
// step fails, the earlier ones stay and the next run goes on from there. Call it outside a
// transaction, because InitCatalog begins its own.
base::Result<void> InitSchema(sqlite::Db& db) {
  TRY_WRAP(db.Exec(kFilesSchema), "init schema");
  TRY_WRAP(InitCatalog(db), "init catalog schema");
  // Neither this step nor those below call EnsureColumns: a column added to their CREATE texts
  // would not reach a table that already exists.
  TRY_WRAP(db.Exec(kFacesSchema), "init faces schema");
  TRY_WRAP(db.Exec(kCaptureClaimsSchema), "init capture claims schema");
  TRY_WRAP(db.Exec(kSoftwareReadSchema), "init software schema");
  return {};
}

}  // namespace korvalin::state::internal
