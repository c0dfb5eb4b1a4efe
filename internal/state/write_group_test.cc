/*
 * Checks that catalog writes batched in a write group end exactly as the same writes made one at a
 * time. The equivalence tests run one list of writes directly on a store and again through groups
 * on a second store, then compare snapshots of both databases, so the single-write path supplies
 * the expected result. Other tests cover the edges of a group's life: a refused write, a lost
 * transaction, a group dropped without a commit, use after a commit, and a closed store. Snapshots
 * go through a separate raw handle on the database file, so they are taken once the group has been
 * committed or has failed.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using fixtures::Asset;
using fixtures::Member;
using fixtures::Must;

// The defaults are fixed values, so two calls with the same arguments give equal records.
// Sequence() relies on this to repeat a save that changes nothing, and passes size 11 instead of
// 10 to make a real change.
identity::Record File(std::string id, std::string path, int64_t size = 10) {
  return {.file_id = std::move(id),
          .path = std::move(path),
          .size = size,
          .mod_time = 60,
          .content_hash = ""};
}

// EXPECT is used because ASSERT macros return void and cannot stand in a function with a result.
// The message is only evaluated when the check fails, so error() is not called on a group that
// opened.
Store::WriteGroup Begin(Store& store) {
  auto group = store.BeginWriteGroup();
  EXPECT_TRUE(group.has_value()) << group.error().Message();
  return std::move(*group);
}

// One write of a sequence, and whether it is expected to fail.
struct Write {
  // The alternative held picks the call: Apply sends an AssetRecord to UpsertAsset and an
  // identity::Record to SaveRecord.
  std::variant<AssetRecord, identity::Record> what;
  bool fails = false;
};

// Everything a phone or a later scan can observe of a catalog's content.
struct Observed {
  std::string generation;
  std::vector<std::string> dirty;
  std::vector<std::string> assets;
  std::vector<std::string> members;
  std::vector<std::string> files;
  // Comes from the store object, not from the tables, so it also shows whether the store's own
  // count of writes agrees with what was committed.
  GenerationWriteCount ring;
};

// The ORDER BY clauses make row lists comparable between databases whatever the insertion order
// was. SELECT * brings every column of the three content tables into the comparison, so a column
// added later is covered without a change here.
Observed Observe(Store& store, const std::string& path) {
  fixtures::RawDb raw(path);
  Observed seen;
  seen.generation = raw.Text("SELECT v FROM meta WHERE k = 'generation'");
  seen.dirty = raw.Rows("SELECT file_id, generation FROM content_dirty ORDER BY file_id");
  seen.assets = raw.Rows("SELECT * FROM assets ORDER BY asset_key");
  seen.members = raw.Rows("SELECT * FROM members ORDER BY file_id");
  seen.files = raw.Rows("SELECT * FROM files ORDER BY file_id");
  seen.ring = store.GenerationWriteSummary(0, 1000);
  return seen;
}

// Every table and count a write touches is as in `want`.
void ExpectSameCatalog(const Observed& got, const Observed& want) {
  EXPECT_EQ(got.generation, want.generation);
  EXPECT_EQ(got.dirty, want.dirty);
  EXPECT_EQ(got.assets, want.assets);
  EXPECT_EQ(got.members, want.members);
  EXPECT_EQ(got.files, want.files);
  EXPECT_EQ(got.ring.total, want.ring.total);
  EXPECT_EQ(got.ring.by_label, want.ring.by_label);
}

// The order matters: f1 must own 2023/a.jpg before f9 asks for the same path, and each variant of
// an asset must follow the one it changes. A new write also shifts the generation that
// GroupsGoThroughTheGenerationsOfSingleWrites expects as a literal.
std::vector<Write> Sequence() {
  AssetRecord a = Asset("2023/a.jpg", {Member("f1")});
  // Each variant differs from the previous state of its asset in one respect: first the thumbnail
  // of a member, then, built on that copy, only the revision. A write that overlooked one of these
  // fields would show up as a generation too few.
  AssetRecord a_rethumbed = a;
  a_rethumbed.members[0].thumbnail = "f1-orientation-v1-bbbb.jpg";
  AssetRecord b = Asset("2023/b.jpg", {Member("f2"), Member("f3", "raw")});
  // Same key as `b` with the raw member left out, so the upsert has to drop f3 from the asset and
  // not just add or update members.
  AssetRecord b_without_raw = Asset("2023/b.jpg", {Member("f2")});
  AssetRecord a_moved_rev = a_rethumbed;
  a_moved_rev.revision = "1-2-";
  AssetRecord bad_groups = Asset("2023/c.jpg", {Member("f4")});
  bad_groups.camera.location = Point{.latitude = 1, .longitude = 2};
  return {
      {File("f1", "2023/a.jpg")},
      {File("f2", "2023/b.jpg")},
      {File("f3", "2023/b.dng")},
      {a},
      {a},  // unchanged: no bump
      {File("f1", "2023/a.jpg")},
      {b},
      {File("f9", "2023/a.jpg"), /*fails=*/true},  // the path is f1's
      {a_rethumbed},
      {b_without_raw},
      {a_moved_rev},
      {File("f1", "2023/a.jpg", 11)},
      {bad_groups},
  };
}

// The two overloads choose the call in the same way and differ only in their target, so a test can
// feed one list to a store and to a group and blame any difference on the grouping.
base::Result<void> Apply(Store& store, const Write& write) {
  if (const auto* asset = std::get_if<AssetRecord>(&write.what)) return store.UpsertAsset(*asset);
  return store.SaveRecord(std::get<identity::Record>(write.what));
}

base::Result<void> Apply(Store::WriteGroup& group, const Write& write) {
  if (const auto* asset = std::get_if<AssetRecord>(&write.what)) return group.UpsertAsset(*asset);
  return group.SaveRecord(std::get<identity::Record>(write.what));
}

// The reference run also checks each result against `fails`, so a list that no longer behaves as
// described is noticed before any group is compared with it.
TEST(WriteGroupTest, GroupsGoThroughTheGenerationsOfSingleWrites) {
  const std::vector<Write> writes = Sequence();
  const std::string single_path = fixtures::MakeTempDir() + "/state.db";
  auto single = fixtures::OpenStore(single_path);
  ASSERT_NE(single, nullptr);
  for (const Write& write : writes) {
    auto done = Apply(*single, write);
    EXPECT_EQ(done.has_value(), !write.fails);
  }
  const Observed want = Observe(*single, single_path);
  // Thirteen writes reach only 10, because a refused write and a repeat that changes nothing take
  // no generation. The literal keeps the comparison from passing when both paths miscount in the
  // same way.
  ASSERT_EQ(want.generation, "10");

  // The sizes move the group borders across the list. The refused write at index 7 is alone in its
  // group at size 1, last of its group at size 2, in the middle of indexes 5 to 9 at size 5, and
  // among all thirteen in the last round.
  for (size_t group_size : {size_t{1}, size_t{2}, size_t{5}, writes.size()}) {
    SCOPED_TRACE(group_size);
    const std::string path = fixtures::MakeTempDir() + "/state.db";
    auto store = fixtures::OpenStore(path);
    ASSERT_NE(store, nullptr);

    for (size_t begin = 0; begin < writes.size(); begin += group_size) {
      auto group = Begin(*store);
      // The bound is cut to the list's length because the last group may be short: with size 5 the
      // groups cover 0 to 4, 5 to 9 and 10 to 12.
      for (size_t i = begin; i < std::min(writes.size(), begin + group_size); ++i) {
        auto done = Apply(group, writes[i]);
        EXPECT_EQ(done.has_value(), !writes[i].fails) << i;
      }
      // The commit must succeed even for a group whose single write was refused, as happens at
      // size 1.
      ASSERT_TRUE(group.Commit().has_value());
    }

    const Observed got = Observe(*store, path);
    ExpectSameCatalog(got, want);
  }
}

// A group reads the stored generation once and stores its own once, at the
// commit; it must count on from whatever was stored as single writes do,
// a value that is no number included.
TEST(WriteGroupTest, GroupsCountOnFromTheStoredGeneration) {
  // The stored values cover a plain number, one with white space around it, text and a negative
  // number. No literal result is given: whatever single writes make of such a value is what the
  // group has to reproduce.
  const std::vector<Write> writes = Sequence();
  for (const char* stored : {"7", " 7\n", "junk", "-3"}) {
    SCOPED_TRACE(stored);
    const std::string single_path = fixtures::MakeTempDir() + "/state.db";
    auto single = fixtures::OpenStore(single_path);
    ASSERT_NE(single, nullptr);
    ASSERT_TRUE(single->SetMeta("generation", stored).has_value());
    // Results are dropped on purpose, since one write of the list is meant to fail and the test
    // above already checks which.
    for (const Write& write : writes) (void)Apply(*single, write);
    const Observed want = Observe(*single, single_path);

    const std::string path = fixtures::MakeTempDir() + "/state.db";
    auto store = fixtures::OpenStore(path);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->SetMeta("generation", stored).has_value());
    auto group = Begin(*store);
    for (const Write& write : writes) (void)Apply(group, write);
    ASSERT_TRUE(group.Commit().has_value());
    const Observed got = Observe(*store, path);
    EXPECT_EQ(got.generation, want.generation);
    EXPECT_EQ(got.dirty, want.dirty);
  }
}

// A group that reaches a generation that prunes old marks: the marks it
// claimed before the prune, among them one for a file whose old mark goes,
// end as claims one by one leave them, and so does the floor.
TEST(WriteGroupTest, MarksClaimedInAGroupMeetThePruneAsSingleWrites) {
  // 501248 prunes, and its floor is 1248.
  const std::vector<Write> writes = {{File("f1", "1.jpg")},
                                     {File("f2", "2.jpg")},
                                     {File("f3", "3.jpg")},
                                     {File("f2", "2.jpg", 11)},
                                     {File("f4", "4.jpg")}};
  // The counter is set so that the third save lands on the pruning generation: 501245 + 3 =
  // 501248. An ASSERT that fails in here leaves only the lambda, not the test.
  auto prepare = [](Store& store, const std::string& path) {
    ASSERT_TRUE(store.SetMeta("generation", "501245").has_value());
    fixtures::RawDb raw(path);
    raw.Exec(
        "INSERT INTO content_dirty(file_id, generation) VALUES ('old', 1000), ('f1', 1000), "
        "('kept', 1249)");
  };
  const std::string single_path = fixtures::MakeTempDir() + "/state.db";
  auto single = fixtures::OpenStore(single_path);
  ASSERT_NE(single, nullptr);
  prepare(*single, single_path);
  for (const Write& write : writes) ASSERT_TRUE(Apply(*single, write).has_value());
  const Observed want = Observe(*single, single_path);
  // Spelled out to prove that the prune really ran. 'old' at 1000 lies below the floor of 1248 and
  // goes, while 'kept' at 1249 lies just above it and stays. f1 was also at 1000 but survives, as
  // its save had already moved it to 501246. f2 shows its second claim, 501249, not 501247.
  ASSERT_EQ(want.dirty, (std::vector<std::string>{"f1|501246", "f2|501249", "f3|501248",
                                                  "f4|501250", "kept|1249"}));

  const std::string path = fixtures::MakeTempDir() + "/state.db";
  auto store = fixtures::OpenStore(path);
  ASSERT_NE(store, nullptr);
  prepare(*store, path);
  auto group = Begin(*store);
  for (const Write& write : writes) ASSERT_TRUE(Apply(group, write).has_value());
  ASSERT_TRUE(group.Commit().has_value());

  const Observed got = Observe(*store, path);
  EXPECT_EQ(got.generation, want.generation);
  EXPECT_EQ(got.dirty, want.dirty);
  fixtures::RawDb raw(path);
  fixtures::RawDb single_raw(single_path);
  // The floor is checked as a literal on the single-write side first, so that two empty answers
  // could not pass as equal.
  const char* floor = "SELECT v FROM meta WHERE k = 'content.dirty.floor'";
  EXPECT_EQ(single_raw.Text(floor), "1248");
  EXPECT_EQ(raw.Text(floor), single_raw.Text(floor));
}

TEST(WriteGroupTest, FailedWriteLeavesNothingAndTheGroupGoesOn) {
  const std::string path = fixtures::MakeTempDir() + "/state.db";
  auto store = fixtures::OpenStore(path);
  ASSERT_NE(store, nullptr);
  auto group = Begin(*store);
  ASSERT_TRUE(group.SaveRecord(File("f1", "a.jpg")).has_value());

  // f1 took a.jpg earlier in the same group and is not yet committed, so the refusal shows that a
  // write sees the group's own pending rows. The result is judged only after the commit.
  auto clash = group.SaveRecord(File("f2", "a.jpg"));
  ASSERT_TRUE(group.SaveRecord(File("f3", "b.jpg")).has_value());
  ASSERT_TRUE(group.Commit().has_value());

  ASSERT_FALSE(clash.has_value());
  fixtures::RawDb raw(path);
  EXPECT_EQ(raw.Rows("SELECT file_id, path FROM files ORDER BY file_id"),
            (std::vector<std::string>{"f1|a.jpg", "f3|b.jpg"}));
  // f3 gets generation 2, not 3: the refused save gives back the number along with its row and its
  // mark, leaving no gap.
  EXPECT_EQ(raw.Text("SELECT v FROM meta WHERE k = 'generation'"), "2");
  EXPECT_EQ(raw.Rows("SELECT file_id, generation FROM content_dirty ORDER BY file_id"),
            (std::vector<std::string>{"f1|1", "f3|2"}));
}

// Refusals the catalog never makes on its own, added by hand: a member that
// fails after its asset's row was written, which the write must take back
// with it, and one on which SQLite gives up the whole transaction.
void AddRefusals(const std::string& path) {
  // The members table must exist before triggers can be attached, so this runs after OpenStore.
  // RAISE(ABORT) undoes only the statement at hand and keeps the transaction open with the rows
  // inserted before it. RAISE(ROLLBACK) ends the transaction, and everything pending in it is
  // lost.
  fixtures::RawDb raw(path);
  raw.Exec(
      "CREATE TRIGGER refuse_member BEFORE INSERT ON members WHEN NEW.file_id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'member refused'); END;"
      "CREATE TRIGGER lose_transaction BEFORE INSERT ON members WHEN NEW.file_id = 'doomed' "
      "BEGIN SELECT RAISE(ROLLBACK, 'transaction lost'); END;");
}

// Turning a result into text lets whole runs be compared as vectors, error messages included, and
// lets the successes be counted as "ok".
std::string Outcome(const base::Result<void>& done) { return done ? "ok" : done.error().Message(); }

// However many writes came before or after it in the group, a failing write
// fails alone, with the error it has on its own, and leaves the catalog as
// single writes leave it.
TEST(WriteGroupTest, FailingWritesEndAsTheyWouldOnTheirOwn) {
  // The entries are asset numbers, not write indexes. They place a failure first, in the middle,
  // last, twice with a success between, and on every asset, so that a group is tried with and
  // without successes on either side of a failure.
  const std::vector<std::vector<size_t>> failing_at = {{0}, {2}, {5}, {1, 3}, {0, 1, 2, 3, 4, 5}};
  for (const std::vector<size_t>& failing : failing_at) {
    SCOPED_TRACE(::testing::PrintToString(failing));
    std::vector<Write> writes;
    for (size_t i = 0; i < 6; ++i) {
      const std::string id = fmt::format("f{}", i);
      const bool fails = std::ranges::find(failing, i) != failing.end();
      // Each round adds a file and then its asset. The refused member comes second in the asset,
      // after the ordinary one, so the failing write has already got partway when the trigger
      // stops it.
      writes.push_back({File(id, fmt::format("2023/{}.jpg", i))});
      writes.push_back({Asset(fmt::format("2023/{}.jpg", i),
                              {Member(id), Member(fails ? "refused" : id + "-raw", "raw")})});
    }
    // The asset at `i` is the write at 2i+1.
    const std::string single_path = fixtures::MakeTempDir() + "/state.db";
    auto single = fixtures::OpenStore(single_path);
    ASSERT_NE(single, nullptr);
    AddRefusals(single_path);
    std::vector<std::string> want_outcomes;
    for (const Write& write : writes) want_outcomes.push_back(Outcome(Apply(*single, write)));
    const Observed want = Observe(*single, single_path);
    // Confirms that the trigger fired as often as planned. With failing assets 1 and 3, writes 3
    // and 7 fail and 10 of the 12 report "ok".
    ASSERT_EQ(std::ranges::count(want_outcomes, "ok"), 12 - static_cast<int>(failing.size()));

    const std::string path = fixtures::MakeTempDir() + "/state.db";
    auto store = fixtures::OpenStore(path);
    ASSERT_NE(store, nullptr);
    AddRefusals(path);
    auto group = Begin(*store);
    std::vector<std::string> outcomes;
    for (const Write& write : writes) outcomes.push_back(Outcome(Apply(group, write)));
    ASSERT_TRUE(group.Commit().has_value());

    EXPECT_EQ(outcomes, want_outcomes);
    const Observed got = Observe(*store, path);
    ExpectSameCatalog(got, want);
  }
}

// When SQLite gives up the transaction, the writes the group had already
// reported are gone: the group takes no more, its commit fails and keeps
// nothing, and the next group starts from the catalog as it was.
TEST(WriteGroupTest, ALostTransactionFailsTheWholeGroup) {
  // The second round puts a write that fails alone ahead of the fatal one, to show that recovering
  // from the first does not hide the loss of the transaction later.
  for (const bool refused_first : {false, true}) {
    SCOPED_TRACE(refused_first);
    const std::string path = fixtures::MakeTempDir() + "/state.db";
    auto store = fixtures::OpenStore(path);
    ASSERT_NE(store, nullptr);
    AddRefusals(path);
    ASSERT_TRUE(store->SaveRecord(File("f0", "0.jpg")).has_value());
    // Taken after f0 is committed, so the snapshot has content the lost group must leave
    // untouched, and a generation of 1 to fall back to.
    const Observed before = Observe(*store, path);

    auto group = Begin(*store);
    ASSERT_TRUE(group.SaveRecord(File("f1", "1.jpg")).has_value());
    if (refused_first) {
      EXPECT_FALSE(group.UpsertAsset(Asset("r.jpg", {Member("refused")})).has_value());
    }
    ASSERT_TRUE(group.UpsertAsset(Asset("1.jpg", {Member("f1")})).has_value());
    auto lost = group.UpsertAsset(Asset("d.jpg", {Member("doomed")}));
    ASSERT_FALSE(lost.has_value());
    EXPECT_THAT(lost.error().Message(), ::testing::HasSubstr("transaction lost"));
    // The group remembers the error that ended it: this save is valid in itself, yet it and the
    // commit both report the message of the write that lost the transaction.
    auto after = group.SaveRecord(File("f2", "2.jpg"));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Message(), lost.error().Message());
    auto committed = group.Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().Message(), lost.error().Message());

    const Observed got = Observe(*store, path);
    ExpectSameCatalog(got, before);

    // The new group opens while the failed one is still in scope, so a failed commit must already
    // have let go of the store. f1 then gets generation 2, which shows counting resumed from the
    // stored 1 and not from numbers claimed by the lost group.
    auto next = Begin(*store);
    ASSERT_TRUE(next.SaveRecord(File("f1", "1.jpg")).has_value());
    ASSERT_TRUE(next.Commit().has_value());
    fixtures::RawDb raw(path);
    EXPECT_EQ(raw.Rows("SELECT file_id, generation FROM content_dirty ORDER BY file_id"),
              (std::vector<std::string>{"f0|1", "f1|2"}));
  }
}

TEST(WriteGroupTest, UncommittedGroupLeavesNothingAndFreesTheHandle) {
  const std::string path = fixtures::MakeTempDir() + "/state.db";
  auto store = fixtures::OpenStore(path);
  ASSERT_NE(store, nullptr);
  {
    // The braces end the group's life without a commit, so its destructor has to undo both writes
    // and release the store.
    auto group = Begin(*store);
    ASSERT_TRUE(group.SaveRecord(File("f1", "a.jpg")).has_value());
    ASSERT_TRUE(group.UpsertAsset(Asset("a.jpg", {Member("f1")})).has_value());
  }

  EXPECT_EQ(Must(store->ReadGeneration()), 0u);
  EXPECT_TRUE(Must(store->LoadRecords()).empty());
  // Claims of the abandoned group must not remain in the store's own count either, and the save
  // that follows has to start from generation 1.
  EXPECT_EQ(store->GenerationWriteSummary(0, 10).total, 0);
  ASSERT_TRUE(store->SaveRecord(File("f1", "a.jpg")).has_value());
  EXPECT_EQ(Must(store->ReadGeneration()), 1u);
}

TEST(WriteGroupTest, CommittedGroupTakesNoMoreWrites) {
  const std::string path = fixtures::MakeTempDir() + "/state.db";
  auto store = fixtures::OpenStore(path);
  ASSERT_NE(store, nullptr);
  auto group = Begin(*store);
  // A group with no writes commits successfully; the same commit also closes it, so the later save
  // and the second commit must both fail.
  ASSERT_TRUE(group.Commit().has_value());

  auto late = group.SaveRecord(File("f1", "a.jpg"));

  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrClosed));
  EXPECT_FALSE(group.Commit().has_value());
  // Only the group is closed. The store still takes single writes although the spent group object
  // is in scope.
  EXPECT_TRUE(store->SaveRecord(File("f1", "a.jpg")).has_value());
}

// What a scan reads back of the catalog: asset keys with the revision at
// which their primary was found without camera software, member ids with
// their asset keys.
class BasisSeen : public ScanBasisVisitor {
 public:
  // The announced counts are kept apart from the rows collected below, so a test can check one
  // against the other.
  void Counts(size_t assets, size_t members) override {
    asset_rows = assets;
    member_rows = members;
  }
  base::Result<void> Asset(const AssetRecord& asset, std::string_view groups_json,
                           std::string_view software_read) override {
    // Formatting copies the views into a string the visitor owns, so the result does not depend on
    // how long the visited data lasts. An asset with no software read ends in a bare "|".
    assets.push_back(fmt::format("{}|{}|{}", asset.key, groups_json, software_read));
    return {};
  }
  base::Result<void> Member(const MemberRecord& member) override {
    members.push_back(member.file_id + "|" + member.asset_key);
    return {};
  }

  size_t asset_rows = 0;
  size_t member_rows = 0;
  std::vector<std::string> assets;
  std::vector<std::string> members;
};

// The visitor collects into a local that is returned by value, so each call gives a fresh picture
// and nothing adds up across visits.
BasisSeen VisitBasis(Store& store) {
  BasisSeen seen;
  EXPECT_TRUE(store.VisitScanBasis(seen).has_value());
  return seen;
}

TEST(WriteGroupTest, SoftwareReadsAreNoContentAndLeaveWithTheirFile) {
  const std::string path = fixtures::MakeTempDir() + "/state.db";
  auto store = fixtures::OpenStore(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->SaveRecord(File("f1", "a.jpg")).has_value());
  ASSERT_TRUE(store->SaveRecord(File("f2", "b.jpg")).has_value());
  ASSERT_TRUE(store->UpsertAsset(Asset("a", {Member("f1")})).has_value());
  ASSERT_TRUE(store->UpsertAsset(Asset("b", {Member("f2")})).has_value());
  const Observed before = Observe(*store, path);

  auto group = Begin(*store);
  // f1 is marked twice with different revisions, and the later one must be what the scan reads
  // back.
  ASSERT_TRUE(group.MarkSoftwareRead("f1", "1-2-").has_value());
  ASSERT_TRUE(group.MarkSoftwareRead("f1", "4096-1700000000-abc").has_value());
  ASSERT_TRUE(group.MarkSoftwareRead("f2", "4096-1700000000-abc").has_value());
  ASSERT_TRUE(group.Commit().has_value());

  // Nothing a phone sees moves.
  const Observed after = Observe(*store, path);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.dirty, before.dirty);
  EXPECT_EQ(after.ring.total, before.ring.total);
  BasisSeen seen = VisitBasis(*store);
  EXPECT_EQ(seen.asset_rows, 2u);
  EXPECT_EQ(seen.member_rows, 2u);
  EXPECT_EQ(seen.assets, (std::vector<std::string>{"a|[\"2023\"]|4096-1700000000-abc",
                                                   "b|[\"2023\"]|4096-1700000000-abc"}));
  EXPECT_EQ(seen.members, (std::vector<std::string>{"f1|a", "f2|b"}));

  // Each way a file leaves the catalog takes what was read of it along.
  ASSERT_TRUE(store->DeleteFile("f1").has_value());
  // f1 and f2 leave by different calls and are then put back under their old assets. A mark that
  // had outlived its file would reappear here as the text after the last "|".
  ASSERT_TRUE(store->UpsertAsset(Asset("a", {Member("f3")})).has_value());
  ASSERT_TRUE(store->RetireMembers({"f2"}).has_value());
  ASSERT_TRUE(store->UpsertAsset(Asset("a", {Member("f1")})).has_value());
  ASSERT_TRUE(store->UpsertAsset(Asset("b", {Member("f2")})).has_value());
  seen = VisitBasis(*store);
  EXPECT_EQ(seen.assets, (std::vector<std::string>{"a|[\"2023\"]|", "b|[\"2023\"]|"}));
  fixtures::RawDb raw(path);
  // Counting the table itself also finds marks that belong to no current asset, which the scan
  // would not show.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM camera_software_read"), 0);
}

TEST(WriteGroupTest, ClosedStoreRefusesAGroup) {
  const std::string path = fixtures::MakeTempDir() + "/state.db";
  auto store = fixtures::OpenStore(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Close().has_value());

  // Calls the store directly because Begin() expects success. The refusal carries ErrClosed, the
  // same error a committed group gives for a late write.
  auto group = store->BeginWriteGroup();

  ASSERT_FALSE(group.has_value());
  EXPECT_TRUE(base::Is(group.error(), ErrClosed));
}

}  // namespace
}  // namespace korvalin::state
