/*
 * Checks what opening a store does to the database on disk: the tables, indexes, triggers and
 * settings it leaves, how older catalogs are extended, and which errors come back when it cannot
 * open or is already closed. The tests act through Store and look at the result through RawDb, a
 * separate connection to the same path, which also builds the older catalogs by hand. Each test
 * works in a temporary directory of its own. Names, counts and messages are compared exactly, so a
 * change to the schema has to be matched here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using fixtures::Asset;
using fixtures::MakeTempDir;
using fixtures::Member;
using fixtures::Must;
using fixtures::OpenStore;
using fixtures::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Tries to open for reading, so a file without read permission counts as absent too.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The whole schema as SQLite keeps it, for before/after comparisons.
std::vector<std::string> SchemaDump(RawDb& raw) {
  // The sql column holds the CREATE text, so a changed definition shows up as well as a new or
  // dropped name. The ordering makes two dumps comparable element by element.
  return raw.Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

TEST(SchemaTest, FreshOpenCreatesTheWholeSchema) {
  // Neither data nor nested is made by the test, so the open has to create the parent directories.
  const std::string path = MakeTempDir() + "/data/nested/state.db";

  auto store = OpenStore(path);

  ASSERT_NE(store, nullptr);
  RawDb raw(path);
  EXPECT_THAT(raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("assets", "camera_software_read", "capture_claims", "content_dirty",
                          "content_dirty_pending", "face_analysis", "face_clusters",
                          "face_clusters_history", "face_continuity_references", "face_detections",
                          "face_failures", "faces", "faces_history", "files", "members", "meta",
                          "missing"));
  // Named indexes only: SQLite's own key indexes carry no SQL.
  EXPECT_THAT(raw.Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                       "ORDER BY name"),
              ElementsAre("idx_content_dirty_generation", "idx_face_analysis_model",
                          "idx_face_continuity_asset", "idx_face_detections_asset",
                          "idx_face_failures_model", "idx_faces_asset", "idx_faces_cluster",
                          "idx_files_path", "idx_members_asset", "idx_members_sha256"));
  EXPECT_THAT(raw.Rows("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAre("trg_content_dirty_assets_del", "trg_content_dirty_assets_upd",
                          "trg_content_dirty_files_del", "trg_content_dirty_files_ins",
                          "trg_content_dirty_files_upd", "trg_content_dirty_members_del",
                          "trg_content_dirty_members_ins", "trg_content_dirty_members_upd"));
  // A first open writes only the floor. There is no generation row yet, and ReadGeneration gives 0
  // for such a store, as the last test shows.
  EXPECT_THAT(raw.Rows("SELECT k, v FROM meta"), ElementsAre("content.dirty.floor|0"));
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
}

TEST(SchemaTest, EveryConnectionRunsWithTheCatalogSettings) {
  const std::string path = MakeTempDir() + "/state.db";
  auto store = OpenStore(path);

  // The store's connections are opened by the same code as this one.
  RawDb raw(path);

  // busy_timeout, in milliseconds, and synchronous belong to a connection and are not kept in the
  // database, so each open must set them. WAL mode is stored in the database itself.
  EXPECT_EQ(raw.Int("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(raw.Int("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
}

TEST(SchemaTest, ReopeningChangesNothing) {
  const std::string path = MakeTempDir() + "/state.db";
  {
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    // Leaves rows, a generation of 1 and fired triggers behind, so the reopening has something it
    // could disturb.
    ASSERT_TRUE(store->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  }
  RawDb raw(path);
  const auto schema = SchemaDump(raw);
  const auto meta = raw.Rows("SELECT k, v FROM meta ORDER BY k");

  // Twice in a row, and two handles at once.
  auto first = OpenStore(path);
  auto second = OpenStore(path);

  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(SchemaDump(raw), schema);
  EXPECT_EQ(raw.Rows("SELECT k, v FROM meta ORDER BY k"), meta);
  EXPECT_EQ(first->ReadGeneration(), 1u);
  // The marks made by the triggers were claimed during the upsert, and opening again added no new
  // ones.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM content_dirty_pending"), 0);
}

TEST(SchemaTest, PathInTheCurrentDirectoryOpens) {
  const std::string dir = MakeTempDir();
  std::string cwd(4096, '\0');
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);

  auto store = Store::Open("state.db");

  // Restored before the assertion below can leave the test, because the working directory belongs
  // to the whole process and later tests would inherit it.
  EXPECT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE(Exists(dir + "/state.db"));
}

// A catalog as an earlier version left it: no later columns, no delta tables.
struct OldCatalog {
  std::string name;
  // Has no leading comma, because the CREATE text before it ends in one.
  std::string members_columns;  // after file_id, asset_key, role, sha256, width, height
  // Starts with its own comma, so it may be empty.
  std::string assets_columns;   // after the eight first columns
};

TEST(SchemaTest, OldCatalogIsCompletedInPlace) {
  const OldCatalog kCases[] = {
      {"oldest", "thumbnail TEXT NOT NULL DEFAULT '', thumb_error TEXT NOT NULL DEFAULT ''", ""},
      {"members with durations, assets with camera",
       "duration_millis INTEGER NOT NULL DEFAULT 0, thumbnail TEXT NOT NULL DEFAULT '', "
       "thumb_error TEXT NOT NULL DEFAULT ''",
       ", camera_make TEXT NOT NULL DEFAULT '', camera_model TEXT NOT NULL DEFAULT ''"},
  };
  for (const OldCatalog& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeTempDir() + "/state.db";
    {
      RawDb raw(path);
      // Written out in full instead of built from the current schema, which would already hold the
      // columns to be added.
      raw.Exec(
          "CREATE TABLE files (file_id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
          "size INTEGER NOT NULL, mod_time INTEGER NOT NULL, content_hash TEXT NOT NULL "
          "DEFAULT '');"
          "CREATE TABLE members (file_id TEXT PRIMARY KEY, asset_key TEXT NOT NULL, "
          "role TEXT NOT NULL DEFAULT 'still', sha256 TEXT NOT NULL DEFAULT '', "
          "width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0, " +
          c.members_columns +
          ");"
          "CREATE TABLE assets (asset_key TEXT PRIMARY KEY, revision TEXT NOT NULL, "
          "primary_file_id TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL, taken_at INTEGER NOT "
          "NULL, time_source TEXT NOT NULL, is_live INTEGER NOT NULL DEFAULT 0, "
          "groups_json TEXT NOT NULL DEFAULT '[]'" +
          c.assets_columns +
          ");"
          "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
          "INSERT INTO meta(k, v) VALUES ('generation', '42');"
          "INSERT INTO files(file_id, path, size, mod_time) VALUES ('f1', 'r/a.jpg', 10, 20);"
          "INSERT INTO assets(asset_key, revision, primary_file_id, kind, taken_at, "
          "time_source, is_live, groups_json) VALUES ('r/a.jpg', 'rev', 'f1', 'image', 5, "
          "'exif', 0, '[\"g\"]');"
          "INSERT INTO members(file_id, asset_key, role, sha256, width, height, thumbnail) "
          "VALUES ('f1', 'r/a.jpg', 'still', 'abc', 3, 4, 't.jpg');");
    }

    auto store = OpenStore(path);

    ASSERT_NE(store, nullptr);
    RawDb raw(path);
    // Added columns come last, in the order later versions added them.
    EXPECT_THAT(raw.Rows("SELECT name FROM pragma_table_info('members') WHERE cid >= 9"),
                ElementsAre("ahash", "dhash", "block_means", "phash_version"));
    EXPECT_EQ(raw.Rows("SELECT name FROM pragma_table_info('assets')").back(),
              "is_screen_recording");
    // Eight first columns plus the nine of kAssetColumns; in the second case two of the nine are
    // there already and seven are added. For members it is 8 + 5 or 9 + 4, which makes 13.
    EXPECT_EQ(raw.Int("SELECT count(*) FROM pragma_table_info('assets')"), 17);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM pragma_table_info('members')"), 13);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 8);
    // Rows and generation kept; no delta from before the upgrade.
    EXPECT_EQ(store->ReadGeneration(), 42u);
    // The triggers did not exist for the generations up to 42, so their changes cannot be listed
    // and the floor starts there.
    EXPECT_EQ(store->ContentDeltaFloor(), 42u);
    auto assets = store->ReadAssets();
    ASSERT_TRUE(assets.has_value()) << assets.error().Message();
    ASSERT_EQ(assets->size(), 1u);
    const AssetRecord& asset = assets->front();
    EXPECT_THAT(asset.groups, ElementsAre("g"));
    EXPECT_FALSE(asset.camera.location.has_value());
    EXPECT_EQ(asset.camera.make, "");
    ASSERT_EQ(asset.members.size(), 1u);
    const MemberRecord& member = asset.members.front();
    EXPECT_EQ(member.path, "r/a.jpg");
    EXPECT_EQ(member.thumbnail, "t.jpg");
    // The column default is an empty string, and reading it gives 0.
    EXPECT_EQ(member.ahash, 0u);
    EXPECT_EQ(member.duration_millis, 0);
    EXPECT_EQ(member.block_means, BlockMeans{});
    // The added column holds NULL, not an empty blob, and the store reads that as a default
    // BlockMeans.
    EXPECT_EQ(raw.Text("SELECT block_means FROM members"), "<null>");
  }
}

// Starts from nothing but a meta table, so the open creates the rest and sets the floor to 7. The
// upsert then makes generation 8.
TEST(SchemaTest, MigratedCatalogKeepsCountingGenerations) {
  const std::string path = MakeTempDir() + "/state.db";
  {
    RawDb raw(path);
    raw.Exec(
        "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
        "INSERT INTO meta(k, v) VALUES ('generation', '7');");
  }
  auto store = OpenStore(path);
  ASSERT_NE(store, nullptr);

  ASSERT_TRUE(store->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());

  EXPECT_EQ(store->ReadGeneration(), 8u);
  auto page = store->ContentDirtyAtGeneration(7, 8, "", 10);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().generation, 8u);
  // 7 equals the floor and is answered above; 6 lies below it, so the store returns an error
  // instead of an incomplete list.
  auto before_floor = store->ContentDirtyAtGeneration(6, 8, "", 10);
  ASSERT_FALSE(before_floor.has_value());
  EXPECT_TRUE(base::Is(before_floor.error(), ErrContentDeltaSnapshotChanged));
}

TEST(SchemaTest, FileThatIsNotADatabaseIsLeftAlone) {
  const std::string path = MakeTempDir() + "/state.db";
  // Must not be empty, since SQLite takes a zero-length file for a new database.
  const std::string content(4096, 'x');
  std::ofstream(path, std::ios::binary) << content;

  auto store = Store::Open(path);

  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message(), "file is not a database");
  EXPECT_EQ(ReadBytes(path), content);
  EXPECT_FALSE(Exists(path + "-wal"));
}

TEST(SchemaTest, ParentThatIsAFileFails) {
  const std::string dir = MakeTempDir();
  std::ofstream(dir + "/plain") << "x";

  auto store = Store::Open(dir + "/plain/state.db");

  ASSERT_FALSE(store.has_value());
  // The path runs through a plain file, so the system refuses it with ENOTDIR, and the error must
  // still carry that number.
  EXPECT_EQ(store.error().Errno(), ENOTDIR) << store.error().Message();
}

TEST(SchemaTest, SchemaFailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::string setup;
    std::string want;
  };
  // CREATE TABLE IF NOT EXISTS accepts a view of the same name as existing, so the failure comes
  // only at the CREATE INDEX after it. The second case keeps asset_key and sha256 in members,
  // because the catalog's indexes need them before the column step is reached.
  const Case kCases[] = {
      {"files is a view", "CREATE VIEW files AS SELECT 1 AS path",
       "init schema: views may not be indexed"},
      // Column names match exactly: a column spelled in other letters is not
      // the one we add, and SQLite refuses the twin.
      {"column in other letters",
       "CREATE TABLE members (file_id TEXT PRIMARY KEY, asset_key TEXT NOT NULL, "
       "sha256 TEXT NOT NULL DEFAULT '', AHash TEXT)",
       "init catalog schema: state: 补列 members.ahash: duplicate column name: ahash"},
      {"faces is a view", "CREATE VIEW faces AS SELECT 1 AS asset_key, 2 AS cluster_id",
       "init faces schema: views may not be indexed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeTempDir() + "/state.db";
    // The unnamed connection is destroyed at the end of the statement, so it is gone before the
    // store opens.
    RawDb(path).Exec(c.setup);

    auto store = Store::Open(path);

    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(), c.want);
  }
}

TEST(SchemaTest, ClosedStoreRefusesEveryCall) {
  auto store = OpenStore(MakeTempDir() + "/state.db");
  ASSERT_NE(store, nullptr);

  ASSERT_TRUE(store->Close().has_value());

  EXPECT_TRUE(store->Close().has_value());  // a second Close is fine
  const base::Error errors[] = {
      store->SetMeta("k", "v").error(),
      store->ReadMeta("k").error(),
      store->ReadGeneration().error(),
      store->ContentDeltaFloor().error(),
      store->ContentDirtyAtGeneration(0, 0, "", 1).error(),
      store->UpsertAsset(Asset("r/a.jpg", {})).error(),
      store->ReadAssets().error(),
      store->AssetFacts().error(),
      store->ProcessedMembers().error(),
      store->PerceptualEntries().error(),
      store->ReadContentEntries().error(),
      store->FileIDBySHA256("abc").error(),
      store->RetireMembers({"f1"}).error(),
  };
  for (const base::Error& err : errors) {
    EXPECT_TRUE(base::Is(err, ErrClosed)) << err.Message();
    EXPECT_EQ(err.Message(), "database is closed");
  }
  // This call returns a plain summary with no room for an error, so a closed store shows as a
  // total of 0.
  EXPECT_EQ(store->GenerationWriteSummary(0, 10).total, 0);
}

TEST(SchemaTest, MetaIsReadAndWrittenWithoutBumping) {
  auto store = OpenStore(MakeTempDir() + "/state.db");
  ASSERT_NE(store, nullptr);

  ASSERT_TRUE(store->SetMeta("time.algorithm", "exif-v3").has_value());
  ASSERT_TRUE(store->SetMeta("time.algorithm", "exif-v4").has_value());

  EXPECT_EQ(Must(store->ReadMeta("time.algorithm")), std::optional<std::string>("exif-v4"));
  // An absent key is a success with no value, not an error.
  EXPECT_EQ(Must(store->ReadMeta("absent")), std::nullopt);
  EXPECT_EQ(store->ReadGeneration(), 0u);
  EXPECT_THAT(store->GenerationWriteSummary(0, 10).by_label, IsEmpty());
}

}  // namespace
}  // namespace korvalin::state
