/*
 * Checks how file records enter and leave the catalog, and when that raises the generation. Save
 * and Upsert lay down file rows and assets with members as separate halves, so a test can have one
 * without the other; raw SQL then shows what a prune or delete left in each table. Generation is
 * read after the setup, so that setup writes do not count. The last test needs no fixture: it
 * closes a store of its own and tries a wide range of calls on it.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// The time is fixed and the hash empty, so two records built from the same arguments are equal in
// each field, and saving the second must change nothing.
identity::Record File(std::string id, std::string path, int64_t size = 100) {
  return {.file_id = std::move(id),
          .path = std::move(path),
          .size = size,
          .mod_time = 1700000000,
          .content_hash = ""};
}

class FilesTest : public fixtures::StoreFixture {
 protected:
  void Save(const identity::Record& record) {
    auto done = store_->SaveRecord(record);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  void Upsert(const AssetRecord& record) {
    auto done = store_->UpsertAsset(record);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  uint64_t Generation() { return Must(store_->ReadGeneration()); }

  // Leaves out time and hash, which File sets to the same values for each record.
  std::vector<std::string> Files() {
    return raw_->Rows("SELECT file_id, path, size FROM files ORDER BY file_id");
  }
};

TEST_F(FilesTest, SaveRecordBumpsOnlyWhenTheRowChanges) {
  struct Case {
    std::string name;
    identity::Record record;
    bool bumps;
  };
  // The cases build on each other: apart from the exact repeat, each record is the one before with
  // a single field changed, so reordering them changes which ones bump.
  const Case kCases[] = {
      {"new record", File("f1", "r/a.jpg"), true},
      {"same record again", File("f1", "r/a.jpg"), false},
      {"size changed", File("f1", "r/a.jpg", 200), true},
      {"moved", File("f1", "r/b.jpg", 200), true},
      {"content hash learned",
       {.file_id = "f1",
        .path = "r/b.jpg",
        .size = 200,
        .mod_time = 1700000000,
        .content_hash = "abc"},
       true},
      {"modification second changed",
       {.file_id = "f1",
        .path = "r/b.jpg",
        .size = 200,
        .mod_time = 1700000001,
        .content_hash = "abc"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = Generation();

    Save(c.record);

    EXPECT_EQ(Generation(), before + (c.bumps ? 1 : 0));
    if (c.bumps) {
      // The bump must be booked under the label SaveRecord passes to CommitGeneration.
      EXPECT_EQ(store_->GenerationWriteSummary(before, before + 1).by_label["saveRecord"], 1);
    }
  }
  // One row after six saves: the id is the key, and the last value of each field stands.
  EXPECT_THAT(raw_->Rows("SELECT file_id, path, size, mod_time, content_hash FROM files"),
              ElementsAre("f1|r/b.jpg|200|1700000001|abc"));
}

TEST_F(FilesTest, APathHeldByAnotherIDFailsAndWritesNothing) {
  Save(File("f1", "r/a.jpg"));
  Save(File("f2", "r/b.jpg"));
  const uint64_t before = Generation();

  // Two ways to the same clash: f3 is a new row wanting the path of f1, and f2 an existing row
  // moving onto it. The upsert resolves conflicts on file_id only, so both end in an error on
  // path.
  auto taken = store_->SaveRecord(File("f3", "r/a.jpg"));
  auto moved_onto = store_->SaveRecord(File("f2", "r/a.jpg"));

  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "UNIQUE constraint failed: files.path");
  ASSERT_FALSE(moved_onto.has_value());
  EXPECT_EQ(moved_onto.error().Message(), "UNIQUE constraint failed: files.path");
  EXPECT_EQ(Generation(), before);
  EXPECT_THAT(Files(), ElementsAre("f1|r/a.jpg|100", "f2|r/b.jpg|100"));
}

TEST_F(FilesTest, LoadRecordsOrdersByPathBytes) {
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"f1", "b/x.jpg"}, {"f2", "B/x.jpg"}, {"f3", "照片/x.jpg"}, {"f4", "a/x.jpg"}}) {
    Save(File(id, path));
  }

  auto records = Must(store_->LoadRecords());

  std::vector<std::string> got;
  for (const identity::Record& r : records) {
    got.push_back(
        fmt::format("{}={} {} {} {}", r.path, r.file_id, r.size, r.mod_time, r.content_hash));
  }
  // Byte order puts B (0x42) before a (0x61) and b (0x62), and the Chinese name last because its
  // UTF-8 bytes start at 0xE7. Each line ends in a space because the hash is empty.
  EXPECT_THAT(got, ElementsAre("B/x.jpg=f2 100 1700000000 ", "a/x.jpg=f4 100 1700000000 ",
                               "b/x.jpg=f1 100 1700000000 ", "照片/x.jpg=f3 100 1700000000 "));
}

// The compact table a scan reads holds the same rows in the same order,
// without those under the prefix it is told to leave out.
TEST_F(FilesTest, LoadRecordTableHoldsTheRecordsInPathOrder) {
  Save(File("f1", "b/x.jpg", 7));
  Save(File("f2", "a/x.jpg"));
  // A size of zero and a negative time must come through unchanged.
  Save({.file_id = "f3", .path = "bx/y.jpg", .size = 0, .mod_time = -5, .content_hash = "ab"});
  Save(File("f4", "b/y.jpg"));
  const auto lines = [](const identity::RecordTable& table) {
    std::vector<std::string> got;
    for (size_t i = 0; i < table.size(); ++i) {
      const identity::RecordView r = table[i];
      got.push_back(
          fmt::format("{}={} {} {} {}", r.path, r.file_id, r.size, r.mod_time, r.content_hash));
    }
    return got;
  };

  // The slash (0x2F) sorts before x (0x78), so b/y.jpg precedes bx/y.jpg.
  EXPECT_THAT(lines(Must(store_->LoadRecordTable())),
              ElementsAre("a/x.jpg=f2 100 1700000000 ", "b/x.jpg=f1 7 1700000000 ",
                          "b/y.jpg=f4 100 1700000000 ", "bx/y.jpg=f3 0 -5 ab"));
  // The prefix ends in a slash, so bx/y.jpg stays although it also starts with b.
  EXPECT_THAT(lines(Must(store_->LoadRecordTable("b/"))),
              ElementsAre("a/x.jpg=f2 100 1700000000 ", "bx/y.jpg=f3 0 -5 ab"));
}

TEST_F(FilesTest, PruneFilesRemovesRecordsMembersAndEmptiedAssets) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    int64_t want_count;
    bool bumps;
    std::vector<std::string> want_assets;
    std::vector<std::string> want_members;
  };
  // The last case passes three ids and expects a count of 1: f3 is deleted once, nope matches
  // nothing and the second f3 finds its row gone. Pruning only f2 keeps its asset, since f1 is
  // still a member.
  const Case kCases[] = {
      {"no ids", {}, 0, false, {"r/a.heic", "r/b.jpg"}, {"f1", "f2", "f3"}},
      {"unknown ids", {"nope", "gone"}, 0, false, {"r/a.heic", "r/b.jpg"}, {"f1", "f2", "f3"}},
      {"one member of a pair", {"f2"}, 1, true, {"r/a.heic", "r/b.jpg"}, {"f1", "f3"}},
      {"last member, an unknown id and a repeat",
       {"f3", "nope", "f3"},
       1,
       true,
       {"r/a.heic"},
       {"f1", "f2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same three files and two assets, so the cases do not depend on
    // their order.
    raw_->Exec("DELETE FROM files; DELETE FROM members; DELETE FROM assets;");
    Save(File("f1", "r/a.heic"));
    Save(File("f2", "r/a.mov"));
    Save(File("f3", "r/b.jpg"));
    Upsert(Asset("r/a.heic", {Member("f1"), Member("f2", "liveVideo")}));
    Upsert(Asset("r/b.jpg", {Member("f3")}));
    const uint64_t before = Generation();

    auto count = store_->PruneFiles(c.ids);

    ASSERT_TRUE(count.has_value()) << count.error().Message();
    EXPECT_EQ(*count, c.want_count);
    EXPECT_EQ(Generation(), before + (c.bumps ? 1 : 0));
    EXPECT_EQ(raw_->Rows("SELECT asset_key FROM assets ORDER BY asset_key"), c.want_assets);
    EXPECT_EQ(raw_->Rows("SELECT file_id FROM members ORDER BY file_id"), c.want_members);
  }
}

TEST_F(FilesTest, PruningOnlyAMemberCommitsWithoutBumpAndLeavesItsMarkPending) {
  Upsert(Asset("r/a.jpg", {Member("f1")}));  // a member without a file record
  const uint64_t before = Generation();

  // The member goes but no file row does, so the count stays 0 and the transaction is committed
  // without a bump.
  auto count = store_->PruneFiles({"f1"});

  ASSERT_TRUE(count.has_value()) << count.error().Message();
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(Generation(), before);
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM members"), 0);
  // The mark left by the member's delete waits here for the next bump. DISTINCT, because what
  // matters is which file is marked and not how often.
  EXPECT_THAT(raw_->Rows("SELECT DISTINCT file_id FROM content_dirty_pending"), ElementsAre("f1"));
  // The asset without members stays until something prunes with a bump.
  EXPECT_THAT(raw_->Rows("SELECT asset_key FROM assets"), ElementsAre("r/a.jpg"));
}

TEST_F(FilesTest, AFailedPruneRemovesNothing) {
  Save(File("f1", "r/a.jpg"));
  Save(File("f2", "r/b.jpg"));
  Upsert(Asset("r/a.jpg", {Member("f1")}));
  Upsert(Asset("r/b.jpg", {Member("f2")}));
  // Fails the member delete of f2. By then f1 is already gone from both tables, and the file row
  // of f2 too, so the checks below hold only if the whole transaction is rolled back.
  raw_->Exec(
      "CREATE TRIGGER fail_f2 BEFORE DELETE ON members WHEN OLD.file_id = 'f2' "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
  const uint64_t before = Generation();

  auto count = store_->PruneFiles({"f1", "f2"});

  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Message(), "disk on fire");
  EXPECT_EQ(Generation(), before);
  EXPECT_THAT(Files(), ElementsAre("f1|r/a.jpg|100", "f2|r/b.jpg|100"));
  EXPECT_THAT(raw_->Rows("SELECT file_id FROM members ORDER BY file_id"), ElementsAre("f1", "f2"));
}

TEST_F(FilesTest, DeleteFileLeavesTheAssetWithoutMembers) {
  Save(File("f1", "r/a.jpg"));
  Upsert(Asset("r/a.jpg", {Member("f1")}));
  const uint64_t before = Generation();

  auto deleted = store_->DeleteFile("f1");
  // Deleting twice succeeds, but the second call finds neither row and adds no bump, so the two
  // calls together raise the generation by one.
  auto again = store_->DeleteFile("f1");

  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Generation(), before + 1);
  EXPECT_EQ(store_->GenerationWriteSummary(before, before + 1).by_label["deleteFile"], 1);
  EXPECT_THAT(Files(), IsEmpty());
  auto assets = Must(store_->ReadAssets());
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].key, "r/a.jpg");
  EXPECT_THAT(assets[0].members, IsEmpty());
  // Either half alone counts as a deletion.
  Upsert(Asset("r/b.jpg", {Member("m1")}));
  // m1 has a member row and no file row; DeleteFile still bumps, where PruneFiles would not.
  const uint64_t member_only = Generation();
  ASSERT_TRUE(store_->DeleteFile("m1").has_value());
  EXPECT_EQ(Generation(), member_only + 1);
}

TEST(ClosedStoreTest, EveryCallFailsWithErrClosed) {
  auto store = OpenStore(MakeTempDir() + "/state.db");
  ASSERT_NE(store, nullptr);
  // The store object outlives Close, so the calls below reach a live object whose database is
  // closed.
  ASSERT_TRUE(store->Close().has_value());

  // Each call's error, or nothing when it wrongly succeeded.
  std::vector<std::pair<std::string, std::optional<base::Error>>> calls;
  // Takes results with different value types and keeps just the error, so that all calls fit one
  // list.
  auto add = [&](std::string name, const auto& result) {
    calls.emplace_back(std::move(name),
                       result.has_value() ? std::nullopt : std::optional(result.error()));
  };
  add("LoadRecords", store->LoadRecords());
  add("LoadRecordTable", store->LoadRecordTable());
  add("SaveRecord", store->SaveRecord(File("f1", "a")));
  // Needs at least one id: an empty list returns 0 before the closed check.
  add("PruneFiles", store->PruneFiles({"f1"}));
  add("DeleteFile", store->DeleteFile("f1"));
  add("ReadRoots", store->ReadRoots());
  add("SetRoots", store->SetRoots({}));
  add("RenameRoot", store->RenameRoot("a", "b"));
  add("SetSkippedRoots", store->SetSkippedRoots({"a"}));
  add("SkippedRoots", store->SkippedRoots());
  add("CountFilesUnderRoot", store->CountFilesUnderRoot("a"));
  add("ReplaceMissing", store->ReplaceMissing({}));
  add("ReadMissingRows", store->ReadMissingRows());
  add("SetSummaryNew", store->SetSummaryNew(1));
  add("ReadSummaryNew", store->ReadSummaryNew());
  add("SetGeneratedAt", store->SetGeneratedAt(1));
  add("ReadGeneratedAt", store->ReadGeneratedAt());
  add("TimeAlgorithmVersion", store->TimeAlgorithmVersion());
  add("SetScanStatus", store->SetScanStatus({}));
  add("ScanStatus", store->ScanStatus());
  add("MarkOrganized", store->MarkOrganized("/a", 1, 2));
  add("OrganizeRecord", store->OrganizeRecord("/a"));
  add("SaveCaptureClaim", store->SaveCaptureClaim(std::string(64, 'a'), 5));
  add("CaptureClaims", store->CaptureClaims());
  add("ReadCatalogSnapshot", store->ReadCatalogSnapshot());
  add("SaveFaceAnalysis",
      store->SaveFaceAnalysis("m",
                              {FaceAnalysisItem{.asset_key = "a", .revision = "", .faces = {}}}));
  add("FaceAnalysisLedger", store->FaceAnalysisLedger("m"));
  add("FaceDetections", store->FaceDetections("m"));
  add("RecordFaceFailure", store->RecordFaceFailure("m", "a", "r"));
  add("ClearFaceFailure", store->ClearFaceFailure("a"));
  add("FaceFailureKeys", store->FaceFailureKeys("m"));
  add("PurgeFaceAnalysis", store->PurgeFaceAnalysis("m"));
  add("ReplaceFaceIndex", store->ReplaceFaceIndex({}, {}));
  add("FaceClusters", store->FaceClusters());
  add("FacesForCluster", store->FacesForCluster("c"));
  add("AllFaces", store->AllFaces());
  add("FaceContinuityReferences", store->FaceContinuityReferences("m"));

  for (const auto& [name, error] : calls) {
    SCOPED_TRACE(name);
    // Stops at the first call that succeeded, as there is no error to look at; the trace names the
    // call.
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(base::Is(*error, ErrClosed)) << error->Message();
  }
}

}  // namespace
}  // namespace korvalin::state
