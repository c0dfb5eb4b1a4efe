/*
 * Runs catalog writes through the store and checks what they leave behind: the stored generation,
 * the claimed marks, the prune floor and the per-handle count of recent bumps. The store does the
 * writes under test, while a raw SQL handle plants rows and looks at the tables directly. Counting
 * starts at 1 in a new database, so the order of the writes in a test decides the generations its
 * expectations name. The number parser is tested apart, without a database.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_internal.h"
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
using ::testing::Pair;

class GenerationTest : public fixtures::StoreFixture {
 protected:
  // One content write: a new asset with one member.
  void Write(const std::string& id) {
    // The id serves as both file id and path stem, so a new id makes a new asset and raises the
    // generation by one. A failed assertion here ends only this helper; the calling test runs on.
    auto done = store_->UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)}));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // Rows come back as text with the columns joined by "|", so "f1|1" is file f1 marked at
  // generation 1. Sorting by id keeps the expected lists independent of write order.
  std::vector<std::string> Dirty() {
    return raw_->Rows("SELECT file_id, generation FROM content_dirty ORDER BY file_id");
  }
};

// Two members in one write share one transaction and one bump, so both marks carry generation 1
// and the pending table ends up empty.
TEST_F(GenerationTest, FirstBumpWritesOneAndClaimsEveryMark) {
  auto done = store_->UpsertAsset(Asset("r/a.jpg", {Member("f1"), Member("f2", "liveVideo")}));

  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(raw_->Text("SELECT v FROM meta WHERE k = 'generation'"), "1");
  EXPECT_THAT(Dirty(), ElementsAre("f1|1", "f2|1"));
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM content_dirty_pending"), 0);
}

TEST_F(GenerationTest, MarksFromSeveralTablesBecomeOneRow) {
  // A write path that touches files, members and assets in one transaction
  // and ends without a bump leaves its marks for the next bump.
  raw_->Exec(
      "BEGIN IMMEDIATE;"
      "INSERT INTO files(file_id, path, size, mod_time) VALUES ('f1', 'r/a.jpg', 1, 2);"
      "INSERT INTO assets(asset_key, revision, kind, taken_at, time_source) "
      "VALUES ('r/a.jpg', 'r1', 'image', 0, 'exif');"
      "INSERT INTO members(file_id, asset_key) VALUES ('f1', 'r/a.jpg');"
      "UPDATE assets SET revision = 'r2';"
      "COMMIT;");
  // The pending table keeps duplicates: one id is marked three times here. The claim's upsert then
  // folds them into one row, since each duplicate sets the same generation again.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM content_dirty_pending WHERE file_id = 'f1'"), 3);

  Write("f2");

  // f1 gets generation 1 although the write that bumped was for f2: a claim takes whatever is
  // pending, not just the marks of its own transaction.
  EXPECT_THAT(Dirty(), ElementsAre("f1|1", "f2|1"));
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM content_dirty_pending"), 0);
}

// The prune runs inside the bump, on the new generation. From 500223 the bump gives 500224 = 977 *
// 512, so the floor is 500224 - 500000 = 224; marks at or below 224 go, and k225 is the oldest
// kept. 499712 = 976 * 512 is a multiple too, but not above 500000, and 500225 is no multiple, so
// neither prunes.
TEST_F(GenerationTest, PruningEvery512GenerationsAbove500000) {
  struct Case {
    std::string name;
    uint64_t start;          // generation before the bump
    std::string floor;       // stored floor before the bump
    std::string want_floor;  // after
    std::vector<std::string> want_kept;
  };
  const Case kCases[] = {
      {"first multiple of 512 above 500000",
       500223,
       "0",
       "224",
       {"k225|225", "k500000|500000", "new|500224"}},
      {"floor never moves down",
       500223,
       "1000",
       "1000",
       {"k225|225", "k500000|500000", "new|500224"}},
      {"multiple of 512 not above 500000",
       499711,
       "0",
       "0",
       {"k1|1", "k224|224", "k225|225", "k500000|500000", "new|499712"}},
      {"not a multiple of 512",
       500224,
       "0",
       "0",
       {"k1|1", "k224|224", "k225|225", "k500000|500000", "new|500225"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh database: the plain INSERT below has no conflict clause and would
    // fail on the unique file_id if the previous case's rows were still there.
    SetUp();
    // SetMeta stores the value without a bump, so the write below is the one that moves the count
    // from start to start + 1.
    ASSERT_TRUE(store_->SetMeta("generation", fmt::format("{}", c.start)).has_value());
    ASSERT_TRUE(store_->SetMeta("content.dirty.floor", c.floor).has_value());
    raw_->Exec(
        "INSERT INTO content_dirty(file_id, generation) VALUES "
        "('k1', 1), ('k224', 224), ('k225', 225), ('k500000', 500000)");

    Write("new");

    EXPECT_EQ(store_->ReadGeneration(), c.start + 1);
    EXPECT_EQ(Dirty(), c.want_kept);
    EXPECT_EQ(Must(store_->ReadMeta("content.dirty.floor")),
              std::optional<std::string>(c.want_floor));
  }
}

// Pages follow the file id, not the generation. Above since = 1 lie e at 2, a at 3 and d at 4,
// which page as a, d and then e, so a later page can hold an older generation. The last id of a
// page is the cursor for the next.
TEST_F(GenerationTest, DeltaPagesByFileID) {
  Write("c");  // generation 1, at or before since
  Write("e");
  Write("a");
  Write("d");  // generation 4

  auto first = store_->ContentDirtyAtGeneration(1, 4, "", 2);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).file_id, "a");
  EXPECT_EQ(first->at(0).generation, 3u);
  EXPECT_EQ(first->at(1).file_id, "d");
  auto second = store_->ContentDirtyAtGeneration(1, 4, "d", 2);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->at(0).file_id, "e");
  EXPECT_EQ(second->at(0).generation, 2u);
  // A limit of 0 gives an empty page once the snapshot checks pass. The fallback holds a row on
  // purpose, so an error would fail the match instead of passing as empty.
  EXPECT_THAT(store_->ContentDirtyAtGeneration(1, 4, "", 0)
                  .value_or(std::vector<ContentDirtyRow>{{"x", 1}}),
              IsEmpty());
}

// The catalog stands at generation 2 with its floor at 1. A page is served only if until equals
// the current generation and since is not below the floor, because marks at or below the floor may
// have been pruned.
TEST_F(GenerationTest, DeltaRefusesAnotherSnapshot) {
  Write("a");
  Write("b");
  ASSERT_TRUE(store_->SetMeta("content.dirty.floor", "1").has_value());

  struct Case {
    std::string name;
    uint64_t since;
    uint64_t until;
  };
  const Case kCases[] = {
      {"until behind the catalog", 1, 1},
      {"until ahead of the catalog", 1, 3},
      {"since below the floor", 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    auto page = store_->ContentDirtyAtGeneration(c.since, c.until, "", 10);

    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(base::Is(page.error(), ErrContentDeltaSnapshotChanged));
    EXPECT_EQ(page.error().Message(), "content delta snapshot changed");
  }
  // since equal to the floor is still answerable: the delta asks for generations above 1, and a
  // prune removes none of those.
  EXPECT_TRUE(store_->ContentDirtyAtGeneration(1, 2, "", 10).has_value());
}

// Reading and bumping treat a damaged generation differently: a read reports it, while a bump
// takes it as 0 and stores 1.
TEST_F(GenerationTest, BadStoredNumbers) {
  ASSERT_TRUE(store_->SetMeta("generation", "abc").has_value());

  auto generation = store_->ReadGeneration();
  // until = 0 is never compared here, as parsing the stored generation fails first.
  auto delta = store_->ContentDirtyAtGeneration(0, 0, "", 10);

  ASSERT_FALSE(generation.has_value());
  EXPECT_EQ(generation.error().Message(),
            "state: generation 非法 \"abc\": strconv.ParseUint: parsing \"abc\": invalid syntax");
  ASSERT_FALSE(delta.has_value());
  EXPECT_EQ(delta.error().Message(), generation.error().Message());

  // The next bump starts the count again.
  Write("f1");
  EXPECT_EQ(raw_->Text("SELECT v FROM meta WHERE k = 'generation'"), "1");
  EXPECT_THAT(Dirty(), ElementsAre("f1|1"));

  // This is one more than the largest uint64_t, so the text is all digits and fails on range, not
  // syntax.
  ASSERT_TRUE(store_->SetMeta("content.dirty.floor", "18446744073709551616").has_value());
  auto floor = store_->ContentDeltaFloor();
  ASSERT_FALSE(floor.has_value());
  EXPECT_EQ(floor.error().Message(),
            "state: content.dirty.floor 非法 \"18446744073709551616\": strconv.ParseUint: parsing "
            "\"18446744073709551616\": value out of range");
  // The delta returns the parser's error as it is.
  auto refused = store_->ContentDirtyAtGeneration(0, 1, "", 10);
  // The generation is 1 after the write above, so until = 1 passes the first check and the floor
  // is what fails.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
}

TEST(ParseUintTest, ReadsLikeGo) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;  // nullopt: invalid syntax or out of range
  };
  // The two long numbers sit on either side of the overflow check. Before the last digit the value
  // is 1844674407370955161; the limit is the same number for a final 5, which passes, and one less
  // for a final 6, which fails.
  const Case kCases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = internal::ParseUint(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST_F(GenerationTest, SummaryCountsThisHandlesRecentBumps) {
  // A second handle on the same file shares the stored generation but has its own ring, so its
  // bump takes number 302 and leaves a gap in this handle's record.
  auto other = OpenStore(path_);
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 300; ++i) Write(fmt::format("a{:03}", i));  // generations 1..300
  AssetRecord emptied = Asset("r/a000.jpg", {});
  emptied.primary_file_id = "a000";
  ASSERT_TRUE(store_->UpsertAsset(emptied).has_value());  // 301: only its member removed
  ASSERT_TRUE(other->UpsertAsset(Asset("r/b.jpg", {Member("b")})).has_value());  // 302
  ASSERT_TRUE(store_->RetireMembers({"a001"}).has_value());                      // 303

  auto all = store_->GenerationWriteSummary(0, 303);
  auto recent = store_->GenerationWriteSummary(299, 303);

  // The ring keeps 256 generations; other handles' bumps are not in it.
  EXPECT_EQ(all.total, 255);                                    // 48..303 without 302
  // The window is counted down from the upper bound, so a bound far ahead of the catalog finds
  // slots that hold older generations and counts none of them.
  EXPECT_EQ(store_->GenerationWriteSummary(0, 1000).total, 0);  // 745..1000: none yet
  EXPECT_EQ(recent.total, 3);
  // The window excludes 299 and includes 303: 300, 301 and 303 count, 302 does not. The map lists
  // labels alphabetically, not by generation.
  EXPECT_THAT(recent.by_label,
              ElementsAre(Pair("retireMembers", 1), Pair("upsertAssetAndMembers", 1),
                          Pair("upsertMembers", 1)));
  EXPECT_EQ(store_->GenerationWriteSummary(10, 10).total, 0);
  EXPECT_THAT(store_->GenerationWriteSummary(10, 10).by_label, IsEmpty());
  EXPECT_EQ(other->GenerationWriteSummary(0, 303).total, 1);
}

}  // namespace
}  // namespace korvalin::state
