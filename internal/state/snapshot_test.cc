/*
 * Checks the two ways of taking a catalog snapshot: whole, with ReadCatalogSnapshot, and asset by
 * asset, with VisitCatalogSnapshot. Tests fill a store through its own methods, or edit the tables
 * through a raw handle to reach states such as orphaned members, then compare a snapshot with the
 * single reads, with the other form or with literal text. The Lines helpers flatten records so
 * that a mismatch prints legibly, and Recorder gathers what a visit hands out. The last test takes
 * snapshots while a second store writes to the same file from another thread.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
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

// Content entries compared field by field.
std::vector<std::string> Lines(const std::vector<ContentEntry>& entries) {
  std::vector<std::string> lines;
  for (const ContentEntry& e : entries) {
    // Four characters of the digest are enough to see that it is there; the expected lines show
    // them as aaaa.
    lines.push_back(fmt::format("{} {} {}x{} {} {} {}", e.remote_asset_id, e.filename, e.width,
                                e.height, e.sha256.substr(0, 4), e.resource_type, e.revision));
  }
  return lines;
}

// One line per asset: key, revision and groups, then file_id:role:path:size for each member, as in
// "B/z.jpg 4096-1700000000-abc [2023] f7:still:B/z.jpg:7". Fields not in the line, such as the
// location or the fingerprints, need checks of their own.
std::vector<std::string> Lines(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> lines;
  for (const AssetRecord& a : assets) {
    std::string line = fmt::format("{} {} [{}]", a.key, a.revision, fmt::join(a.groups, ","));
    for (const MemberRecord& m : a.members) {
      line += fmt::format(" {}:{}:{}:{}", m.file_id, m.role, m.path, m.size);
    }
    lines.push_back(line);
  }
  return lines;
}

// Every test gets a database file of its own. The path is kept so that a test can open a second
// handle, raw or a whole Store, on the same file.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = MakeTempDir() + "/state.db";
    store_ = OpenStore(path_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without
    // checking it.
    ASSERT_NE(store_, nullptr);
  }

  // File records of 7 bytes at time 9.
  void SaveFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    // The path and size that Lines prints for a member come from these records, which is why the
    // expected lines end in 7.
    for (const auto& [id, path] : files) {
      ASSERT_TRUE(
          store_
              ->SaveRecord(
                  {.file_id = id, .path = path, .size = 7, .mod_time = 9, .content_hash = ""})
              .has_value());
    }
  }

  std::string path_;
  std::unique_ptr<Store> store_;
};

// Settings that were never written read as zero or empty; a new database is not an error.
TEST_F(SnapshotTest, EmptyCatalog) {
  auto snapshot = Must(store_->ReadCatalogSnapshot());

  EXPECT_EQ(snapshot.generation, 0u);
  EXPECT_THAT(snapshot.roots, IsEmpty());
  EXPECT_EQ(snapshot.generated_at, 0);
  EXPECT_THAT(snapshot.assets, IsEmpty());
  EXPECT_THAT(snapshot.content_entries, IsEmpty());
  EXPECT_THAT(snapshot.missing, IsEmpty());
  EXPECT_EQ(snapshot.new_files, 0);
}

// The input is put in out of order on purpose, f2 before f1 and B/gone.jpg before A/gone.jpg, so
// that the order in the snapshot is the work of the reads.
TEST_F(SnapshotTest, HoldsWhatTheSingleReadsReturn) {
  ASSERT_TRUE(store_->SetRoots({{"A", "/a"}, {"B", "/b"}}).has_value());
  ASSERT_TRUE(store_->SetGeneratedAt(1700000000).has_value());
  ASSERT_TRUE(store_->SetSummaryNew(3).has_value());
  SaveFiles({{"f1", "A/x/a.heic"}, {"f2", "A/x/a.mov"}, {"f3", "B/b.jpg"}, {"f4", "B/c.jpg"}});
  // f4 has a file record but no digest: its asset stays in the snapshot, but it gets no content
  // entry, so the entries go from f3 to f5.
  MemberRecord undigested = Member("f4");
  undigested.sha256.clear();
  ASSERT_TRUE(store_->UpsertAsset(Asset("A/x/a.heic", {Member("f2", "liveVideo"), Member("f1")}))
                  .has_value());
  // The blank role has to come out as "still" in the content entry.
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/b.jpg", {Member("f3", " ")})).has_value());
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/c.jpg", {undigested})).has_value());
  // A member whose file record is gone still has its entry, named ".".
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/d.jpg", {Member("f5")})).has_value());
  ASSERT_TRUE(store_->ReplaceMissing({{"f9", "B/gone.jpg"}, {"f8", "A/gone.jpg"}}).has_value());

  auto snapshot = Must(store_->ReadCatalogSnapshot());

  EXPECT_EQ(snapshot.generation, Must(store_->ReadGeneration()));
  EXPECT_EQ(snapshot.roots, (RootMap{{"A", "/a"}, {"B", "/b"}}));
  EXPECT_EQ(snapshot.generated_at, 1700000000);
  EXPECT_EQ(snapshot.new_files, 3);
  // Nothing is written between the snapshot and these reads, so both describe the same generation.
  EXPECT_EQ(Lines(snapshot.assets), Lines(Must(store_->ReadAssets())));
  EXPECT_EQ(Lines(snapshot.content_entries), Lines(Must(store_->ReadContentEntries())));
  // Literal lines as well, because the comparison above would pass if both reads were wrong in the
  // same way.
  EXPECT_THAT(Lines(snapshot.content_entries),
              ElementsAre("f1 a.heic 4032x3024 aaaa still 4096-1700000000-abc",
                          "f2 a.mov 4032x3024 aaaa liveVideo 4096-1700000000-abc",
                          "f3 b.jpg 4032x3024 aaaa still 4096-1700000000-abc",
                          "f5 . 4032x3024 aaaa still 4096-1700000000-abc"));
  ASSERT_EQ(snapshot.missing.size(), 2u);
  EXPECT_EQ(snapshot.missing[0].path, "A/gone.jpg");
  EXPECT_EQ(snapshot.missing[1].path, "B/gone.jpg");
}

// Keeps what it is shown, and hands the store back a used record of its own
// each time, as a visitor that swaps records does.
class Recorder : public CatalogSnapshotVisitor {
 public:
  base::Result<void> Head(CatalogSnapshotHead head) override {
    head_ = std::move(head);
    return {};
  }
  // The asset is copied before the swap, since the caller's record is given away. The first call
  // hands back the stale record, each later one the asset of the call before, so the reader must
  // overwrite every field before it shows the record again.
  base::Result<void> Asset(AssetRecord& asset) override {
    // Tested before the asset is kept: with fail_at_ at 1, the second call fails and one asset
    // remains.
    if (fail_at_ == assets_.size()) return base::Fail("visitor stops");
    assets_.push_back(asset);
    std::swap(asset, spare_);
    return {};
  }

  CatalogSnapshotHead head_;
  std::vector<AssetRecord> assets_;
  // No count of assets reaches this value, so by default the visitor does not fail.
  size_t fail_at_ = SIZE_MAX;

 private:
  // Starts full of texts and fingerprints that must all be written over.
  AssetRecord spare_ = [] {
    // Two members, so that an asset without any must drop both. The values below differ from what
    // the stored assets hold, which makes any left-over visible.
    AssetRecord r = fixtures::Asset("stale/key.jpg", {Member("stale1"), Member("stale2", "video")});
    r.groups = {"stale"};
    r.is_live_photo = true;
    r.camera.location = Point{1, 2};
    r.display_issue = "stale";
    r.members[0].ahash = 7;
    r.members[0].phash_version = "stale";
    r.members[0].path = "stale/path";
    return r;
  }();
};

// Both forms must agree even where assets and members do not match up. B/b.jpg comes second and
// has no members by then, so it is the one read into the stale record that Recorder hands back.
TEST_F(SnapshotTest, VisitSeesWhatTheWholeReadHolds) {
  ASSERT_TRUE(store_->SetRoots({{"A", "/a"}, {"B", "/b"}}).has_value());
  ASSERT_TRUE(store_->SetGeneratedAt(1700000000).has_value());
  ASSERT_TRUE(store_->SetSummaryNew(3).has_value());
  SaveFiles({{"f1", "A/x/a.heic"}, {"f2", "A/x/a.mov"}, {"f3", "B/b.jpg"}, {"f7", "B/z.jpg"}});
  AssetRecord live = Asset("A/x/a.heic", {Member("f2", "liveVideo"), Member("f1")});
  live.is_live_photo = true;
  live.groups = {"A", "x"};
  ASSERT_TRUE(store_->UpsertAsset(live).has_value());
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/b.jpg", {Member("f3")})).has_value());
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/c.jpg", {Member("f5")})).has_value());  // no file
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/z.jpg", {Member("f7")})).has_value());
  ASSERT_TRUE(store_->ReplaceMissing({{"f9", "B/gone.jpg"}}).has_value());
  RawDb raw(path_);
  // An asset row without members, and members whose asset row is gone (one
  // sorting before every asset, one among them).
  raw.Exec(
      "INSERT INTO assets (asset_key, revision, kind, taken_at, time_source) "
      "VALUES ('B/empty.jpg', 'r', 'image', 1, 'exif')");
  // B/b.jpg is left without members, and 0-orphan sorts before A/x/a.heic, so a walk over both
  // tables in key order meets a member to skip before its first asset.
  raw.Exec("UPDATE members SET asset_key = '0-orphan' WHERE file_id = 'f3'");
  // The same for B/c.jpg; B/d.jpg falls between it and B/empty.jpg.
  raw.Exec("UPDATE members SET asset_key = 'B/d.jpg' WHERE file_id = 'f5'");

  auto whole = Must(store_->ReadCatalogSnapshot());
  Recorder visit;
  ASSERT_TRUE(store_->VisitCatalogSnapshot(visit).has_value());

  EXPECT_EQ(visit.head_.generation, whole.generation);
  EXPECT_EQ(visit.head_.roots, whole.roots);
  EXPECT_EQ(visit.head_.generated_at, whole.generated_at);
  EXPECT_EQ(visit.head_.new_files, whole.new_files);
  ASSERT_EQ(visit.head_.missing.size(), 1u);
  EXPECT_EQ(visit.head_.missing[0].path, "B/gone.jpg");
  // The counts are of table rows, orphans included, and so are only upper bounds for what is
  // visited: of the five member rows here, f1, f2 and f7 reach an asset.
  EXPECT_GE(visit.head_.asset_rows, whole.assets.size());
  EXPECT_GE(visit.head_.member_rows, size_t{4});
  EXPECT_EQ(Lines(visit.assets_), Lines(whole.assets));
  EXPECT_THAT(
      Lines(visit.assets_),
      ElementsAre("A/x/a.heic 4096-1700000000-abc [A,x] f1:still:A/x/a.heic:7 "
                  "f2:liveVideo:A/x/a.mov:7",
                  "B/b.jpg 4096-1700000000-abc [2023]", "B/c.jpg 4096-1700000000-abc [2023]",
                  "B/empty.jpg r []", "B/z.jpg 4096-1700000000-abc [2023] f7:still:B/z.jpg:7"));
  // Fatal on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(visit.assets_.size(), whole.assets.size());
  for (size_t i = 0; i < whole.assets.size(); ++i) {
    SCOPED_TRACE(whole.assets[i].key);
    const AssetRecord& a = visit.assets_[i];
    const AssetRecord& b = whole.assets[i];
    // From here on, the fields that Lines leaves out. Most of them are ones the stale record
    // fills, so a value carried over from it would show here.
    EXPECT_EQ(a.is_live_photo, b.is_live_photo);
    EXPECT_EQ(a.camera.location.has_value(), b.camera.location.has_value());
    EXPECT_EQ(a.display_issue, b.display_issue);
    ASSERT_EQ(a.members.size(), b.members.size());
    for (size_t m = 0; m < a.members.size(); ++m) {
      EXPECT_EQ(a.members[m].asset_key, b.members[m].asset_key);
      EXPECT_EQ(a.members[m].ahash, b.members[m].ahash);
      EXPECT_EQ(a.members[m].phash_version, b.members[m].phash_version);
      EXPECT_EQ(a.members[m].mod_time, b.members[m].mod_time);
    }
  }
}

// Failure can come from the visitor or from a row that does not decode. Either way the error is
// passed on as it is, and no further asset is shown.
TEST_F(SnapshotTest, AVisitEndsAtTheFirstFailure) {
  ASSERT_TRUE(store_->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  ASSERT_TRUE(store_->UpsertAsset(Asset("r/b.jpg", {Member("f2")})).has_value());
  Recorder visitor;
  visitor.fail_at_ = 1;

  auto visited = store_->VisitCatalogSnapshot(visitor);

  ASSERT_FALSE(visited.has_value());
  EXPECT_EQ(visited.error().Message(), "visitor stops");
  EXPECT_EQ(visitor.assets_.size(), 1u);

  // A number where a text belongs spoils only the second asset in key order.
  RawDb(path_).Exec("UPDATE assets SET groups_json = '[1]' WHERE asset_key = 'r/b.jpg'");
  Recorder again;
  visited = store_->VisitCatalogSnapshot(again);
  ASSERT_FALSE(visited.has_value());
  EXPECT_TRUE(visited.error().Message().starts_with("state: 解析 groups（r/b.jpg）失败: "))
      << visited.error().Message();
  // The first asset had been handed out before the bad row was reached, so a visitor must be ready
  // to discard what it has when the visit fails.
  EXPECT_EQ(again.assets_.size(), 1u);
}

// One broken setting fails the whole snapshot; it is not replaced by a default.
TEST_F(SnapshotTest, AnUnreadableSettingFailsTheSnapshot) {
  struct Case {
    std::string key, value, want;
  };
  const Case kCases[] = {
      {"generation", "x",
       R"(state: generation 非法 "x": strconv.ParseUint: parsing "x": invalid syntax)"},
      {"roots", "[", "state: 解析 roots 失败: "},
      {"generatedAt", "soon",
       R"(state: generatedAt 非法 "soon": strconv.ParseInt: parsing "soon": invalid syntax)"},
      {"summary.new", "many",
       R"(state: summary.new 非法 "many": strconv.Atoi: parsing "many": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    // A new database for each case, or the setting broken by an earlier case could fail first and
    // hide the one under test.
    const std::string path = MakeTempDir() + "/state.db";
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->SetMeta(c.key, c.value).has_value());

    auto snapshot = store->ReadCatalogSnapshot();

    ASSERT_FALSE(snapshot.has_value());
    // Only the start is compared, because the message for roots goes on with the JSON decoder's
    // own text.
    EXPECT_TRUE(snapshot.error().Message().starts_with(c.want)) << snapshot.error().Message();
  }
}

// The scan writes groups in one plain spelling; older writers and hand edits
// may have used any other, and every spelling reads by the JSON rules.
TEST_F(SnapshotTest, GroupsReadTheSameWhateverTheirSpelling) {
  ASSERT_TRUE(store_->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  RawDb raw(path_);
  struct Case {
    std::string stored;
    std::vector<std::string> want;
    std::string want_error;  // empty: no error
  };
  // A null list reads as empty and a null element as an empty text. The comma in "a,b" lies inside
  // a string and does not split it, and a byte that is not valid UTF-8 makes the list unreadable.
  const Case kCases[] = {
      {R"(["2023","Photos"])", {"2023", "Photos"}, ""},
      {R"([ "a" , "b" ])", {"a", "b"}, ""},
      {R"(["\u003c\u0026\"\\"])", {"<&\"\\"}, ""},
      {R"(["照片","a,b"])", {"照片", "a,b"}, ""},
      {"[]", {}, ""},
      {"null", {}, ""},
      {R"(["a",null])", {"a", ""}, ""},
      {R"(["a",1])",
       {},
       "state: 解析 groups（r/a.jpg）失败: json: cannot unmarshal number into Go value of type "
       "string"},
      {R"({"a":1})",
       {},
       "state: 解析 groups（r/a.jpg）失败: json: cannot unmarshal object into Go value of type "
       "[]string"},
      {R"(["a")", {}, "state: 解析 groups（r/a.jpg）失败: "},
      {"[\"\xff\"]", {}, "state: 解析 groups（r/a.jpg）失败: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    // The text is bound, so its quotes and backslashes reach the column unchanged. No WHERE is
    // needed, as the table holds a single asset.
    auto stmt = raw.db().Prepare("UPDATE assets SET groups_json = ?1");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->Bind(1, c.stored).has_value());
    ASSERT_TRUE(stmt->Exec().has_value());

    auto snapshot = store_->ReadCatalogSnapshot();

    if (c.want_error.empty()) {
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
      ASSERT_EQ(snapshot->assets.size(), 1u);
      EXPECT_EQ(snapshot->assets[0].groups, c.want);
    } else {
      ASSERT_FALSE(snapshot.has_value());
      // Compared as a prefix: the cases for the unclosed list and the invalid byte leave the
      // decoder's part open.
      EXPECT_TRUE(snapshot.error().Message().starts_with(c.want_error))
          << snapshot.error().Message();
    }
  }
}

// Another handle commits one new asset per generation while snapshots are
// taken: each snapshot must hold exactly the assets and entries of its own
// generation, never a mix of two commits.
TEST_F(SnapshotTest, ConsistentWithItsGenerationWhileAnotherHandleWrites) {
  constexpr int kUpserts = 1000;
  // A second Store has its own mu_, so the lock does not order these writes against the snapshots;
  // only the read transaction keeps a snapshot whole.
  auto writer = OpenStore(path_);
  ASSERT_NE(writer, nullptr);
  std::atomic<bool> writing = true;
  std::atomic<int> write_failures = 0;

  std::thread write([&] {
    for (int i = 0; i < kUpserts; ++i) {
      // Padding to four digits makes text order equal to number order: f0999 is the last id, and
      // f0010 sorts after f0009.
      const std::string id = fmt::format("f{:04}", i);
      // Counted here and checked after the join, so that the assertion runs on the test's own
      // thread.
      if (!writer->UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)}))) ++write_failures;
    }
    writing = false;
  });
  int snapshots = 0;
  std::vector<uint64_t> seen;
  bool last = false;
  while (!last) {
    // The flag is read before the snapshot. Read afterwards, it could end the loop on a snapshot
    // taken before the final commit, and the check for 1000 below would fail by chance.
    last = !writing;  // one more snapshot after the writer is done
    auto snapshot = store_->ReadCatalogSnapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
    ++snapshots;
    seen.push_back(snapshot->generation);
    // Each upsert adds one asset with one digested member and raises the generation by one, so the
    // three numbers are equal in any whole snapshot. At generation 250 there are 250 assets, the
    // last being r/f0249.jpg.
    ASSERT_EQ(snapshot->assets.size(), snapshot->generation);
    ASSERT_EQ(snapshot->content_entries.size(), snapshot->generation);
    if (!snapshot->assets.empty()) {
      // The writer adds keys in order: the newest asset is the last one.
      EXPECT_EQ(snapshot->assets.back().key, fmt::format("r/f{:04}.jpg", snapshot->generation - 1));
    }
  }
  write.join();

  EXPECT_EQ(write_failures, 0);
  EXPECT_EQ(seen.back(), static_cast<uint64_t>(kUpserts));
  // Later snapshots never show an older generation; repeats are fine, as several may fall between
  // two commits.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Goes into the test report only; the number depends on timing, so nothing is asserted about it.
  RecordProperty("snapshots", snapshots);
}

}  // namespace
}  // namespace korvalin::state
