/*
 * Checks the asset operations of the store against a real SQLite database. Most tests write
 * through store_ and then compare what its reads return with what raw_ sees in the tables, and
 * raw_ also plants rows that the store's own writes would not produce. A recurring check is the
 * generation: a write that changes something raises it by one under a label and marks the file ids
 * concerned in content_dirty, while a write that changes nothing leaves it alone. Expected values
 * lean on the defaults of the Asset and Member fixtures, so changing those defaults breaks tests
 * here.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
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

class AssetsTest : public fixtures::StoreFixture {
 protected:
  // ASSERT_TRUE leaves only this helper, not the calling test, so a test runs on after a failed
  // write and may report follow-up failures.
  void Upsert(const AssetRecord& record) {
    auto done = store_->UpsertAsset(record);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // A function that returns a value cannot use ASSERT_TRUE, so a failed read is recorded and an
  // empty list returned. Callers that index the result check its size first or use at().
  std::vector<AssetRecord> ReadAll() {
    auto assets = store_->ReadAssets();
    EXPECT_TRUE(assets.has_value()) << assets.error().Message();
    return assets.value_or(std::vector<AssetRecord>{});
  }

  // A files row, which the file-record writes own; here only as a fixture.
  void AddFile(const std::string& id, const std::string& path) {
    // The values are pasted into the SQL text, so an id or path with a single quote would break
    // the statement. Size 1234 and time 1700000001 are what ReadAssetsJoinsMembersAndFiles expects
    // back.
    raw_->Exec(fmt::format(
        "INSERT INTO files(file_id, path, size, mod_time) VALUES ('{}', '{}', 1234, 1700000001)",
        id, path));
  }
};

AssetRecord Pair2() { return Asset("r/a.heic", {Member("f1"), Member("f2", "liveVideo")}); }

// Each case stores the same two-member asset, changes one copy of the record and stores it again.
// The second write must raise the generation, name the kind of change and mark file ids exactly as
// listed.
TEST_F(AssetsTest, UpsertBumpsOnlyWhenSomethingChanged) {
  struct Case {
    std::string name;
    std::function<void(AssetRecord&)> change;
    std::optional<std::string> want_label;  // nullopt: no bump
    std::vector<std::string> want_marked;   // ids given the new generation
  };
  // A change to an asset field marks both members, f1 and f2, while a change to one member marks
  // that member alone, also when it is new or was dropped. Latitude is compared exactly, so a
  // shift of 1e-9 counts. A blank role is stored as "still", which f1 already has, so that case
  // changes nothing.
  const Case kCases[] = {
      {"same record again", [](AssetRecord&) {}, std::nullopt, {}},
      {"only a member's thumbnail",
       [](AssetRecord& r) { r.members[1].thumbnail = "new.jpg"; },
       "upsertMembers",
       {"f2"}},
      {"only the revision", [](AssetRecord& r) { r.revision = "r2"; }, "upsertAsset", {"f1", "f2"}},
      {"revision and a member",
       [](AssetRecord& r) {
         r.revision = "r2";
         r.members[0].sha256 = std::string(64, 'b');
       },
       "upsertAssetAndMembers",
       {"f1", "f2"}},
      {"a member no longer listed",
       [](AssetRecord& r) { r.members.pop_back(); },
       "upsertMembers",
       {"f2"}},
      {"location dropped",
       [](AssetRecord& r) { r.camera.location.reset(); },
       "upsertAsset",
       {"f1", "f2"}},
      {"location moved",
       [](AssetRecord& r) { r.camera.location->latitude += 1e-9; },
       "upsertAsset",
       {"f1", "f2"}},
      {"groups", [](AssetRecord& r) { r.groups.push_back("trip"); }, "upsertAsset", {"f1", "f2"}},
      {"block means",
       [](AssetRecord& r) { r.members[0].block_means[63] = 0; },
       "upsertMembers",
       {"f1"}},
      {"role blank is still", [](AssetRecord& r) { r.members[0].role = " "; }, std::nullopt, {}},
      {"a new member",
       [](AssetRecord& r) { r.members.push_back(Member("f0", "raw")); },
       "upsertMembers",
       {"f0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once; running it again gives each case an empty
    // store. Without it the generation would go on climbing and the fixed numbers 1 and 2 below
    // would fit the first case at most.
    SetUp();
    Upsert(Pair2());
    // Pair2 builds a new record on each call, so a case's change cannot leak into the next one.
    AssetRecord changed = Pair2();
    c.change(changed);

    Upsert(changed);

    if (!c.want_label) {
      // Generation 1 comes from the first Upsert. The summary from 1 to 2 counts only writes after
      // generation 1, so it leaves that first write out.
      EXPECT_EQ(store_->ReadGeneration(), 1u);
      EXPECT_EQ(store_->GenerationWriteSummary(1, 2).total, 0);
      continue;
    }
    EXPECT_EQ(store_->ReadGeneration(), 2u);
    EXPECT_THAT(store_->GenerationWriteSummary(1, 2).by_label, ElementsAre(Pair(*c.want_label, 1)));
    // The rows are sorted by id, so want_marked has to be in id order too. A dropped member still
    // shows up here although its row in members is gone.
    EXPECT_EQ(raw_->Rows("SELECT file_id FROM content_dirty WHERE generation = 2 ORDER BY file_id"),
              c.want_marked);
    auto assets = ReadAll();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].members.size(), changed.members.size());
  }
}

// Some records do not come back from the database as they went in. Writing such a record a second
// time must still count as no change, or each rescan would raise the generation.
TEST_F(AssetsTest, OddRecordsWrittenTwiceBumpOnce) {
  AssetRecord nan_location = Asset("r/nan.jpg", {Member("n1")});
  nan_location.camera.location->latitude = std::nan("");  // SQLite stores NULL
  // The same id twice can leave only one member row, so comparing the listed count with the stored
  // count would see a difference on each write.
  AssetRecord listed_twice = Asset("r/twice.jpg", {Member("t1"), Member("t1")});
  AssetRecord no_members = Asset("r/none.jpg", {});
  no_members.groups.clear();
  AssetRecord moved = Asset("r/moved.jpg", {Member("n1")});  // takes n1 from r/nan.jpg
  // The order matters: r/nan.jpg must be stored before r/moved.jpg so that n1 has an owner to be
  // taken from.
  const AssetRecord kRecords[] = {nan_location, listed_twice, no_members, moved};
  for (const AssetRecord& record : kRecords) {
    SCOPED_TRACE(record.key);
    // The four records share one store, so the starting generation is read afresh for each of
    // them.
    const uint64_t before = Must(store_->ReadGeneration());

    Upsert(record);
    Upsert(record);

    EXPECT_EQ(store_->ReadGeneration(), before + 1);
  }
  // A file id has one member row, so the last asset to list n1 owns it.
  EXPECT_EQ(raw_->Text("SELECT asset_key FROM members WHERE file_id = 'n1'"), "r/moved.jpg");
}

// With no earlier rows, both the asset row and its member rows are new, which gives the combined
// label.
TEST_F(AssetsTest, FirstWriteOfAnAssetBumpsBoth) {
  Upsert(Pair2());

  EXPECT_THAT(store_->GenerationWriteSummary(0, 1).by_label,
              ElementsAre(Pair("upsertAssetAndMembers", 1)));
}

// Writing r/b.jpg with f2 changes the owner of the existing row. r/a.jpg is not written again, yet
// it reads back with f1 alone because membership is held in the member row.
TEST_F(AssetsTest, MemberMovingBetweenAssetsIsUpdatedInPlace) {
  Upsert(Asset("r/a.jpg", {Member("f1"), Member("f2")}));

  Upsert(Asset("r/b.jpg", {Member("f2")}));

  auto assets = ReadAll();
  ASSERT_EQ(assets.size(), 2u);
  ASSERT_EQ(assets[0].members.size(), 1u);  // the asset it left is not touched
  EXPECT_EQ(assets[0].members[0].file_id, "f1");
  ASSERT_EQ(assets[1].members.size(), 1u);
  EXPECT_EQ(assets[1].members[0].asset_key, "r/b.jpg");
}

// Only a wholly blank role becomes "still"; " raw" keeps its leading space. A hash of 0 is stored
// as an empty text and 0xab is padded to 16 digits. Without a phash_version the block means are
// stored as NULL, even though the record carries them.
TEST_F(AssetsTest, StoredForms) {
  MemberRecord blank_role = Member("f1", " \t");
  MemberRecord spaced_raw = Member("f2", " raw");
  spaced_raw.ahash = 0;
  spaced_raw.dhash = 0xab;
  MemberRecord unversioned = Member("f3");
  unversioned.phash_version = "";
  Upsert(Asset("r/a.jpg", {blank_role, spaced_raw, unversioned}));

  EXPECT_THAT(
      raw_->Rows("SELECT file_id, role, ahash, dhash, length(block_means) FROM members "
                 "ORDER BY file_id"),
      ElementsAre("f1|still|0123456789abcdef|fedcba9876543210|64", "f2| raw||00000000000000ab|64",
                  "f3|still|0123456789abcdef|fedcba9876543210|<null>"));
  auto assets = ReadAll();
  ASSERT_EQ(assets.size(), 1u);
  ASSERT_EQ(assets[0].members.size(), 3u);
  EXPECT_EQ(assets[0].members[1].ahash, 0u);
  EXPECT_EQ(assets[0].members[1].dhash, 0xabu);
  // The Member fixture gives each member the same block means, so another record can serve as the
  // expected value.
  EXPECT_EQ(assets[0].members[1].block_means, blank_role.block_means);
  // A NULL blob reads back as an array of zeros.
  EXPECT_EQ(assets[0].members[2].block_means, BlockMeans{});
}

// Zero and the empty text stand for each other. The parser takes hex digits in either case and
// does not need the padding, but the whole text must be a number that fits 64 bits; anything else
// gives 0.
TEST(HashTextTest, FormatAndParse) {
  EXPECT_EQ(internal::FormatHash(0), "");
  EXPECT_EQ(internal::FormatHash(1), "0000000000000001");
  EXPECT_EQ(internal::FormatHash(UINT64_MAX), "ffffffffffffffff");
  struct Case {
    std::string text;
    uint64_t want;
  };
  // A prefix, a sign or a trailing space must be refused, although the C function strtoull in base
  // 16 would accept them. The text with 17 digits is 2^64, one more than fits, and must give 0
  // instead of wrapping or stopping at the maximum.
  const Case kCases[] = {
      {"", 0},
      {"0000000000000001", 1},
      {"ABCDEF", 0xabcdef},
      {"zz", 0},
      {"0x10", 0},
      {"-1", 0},
      {"1 ", 0},
      {"10000000000000000", 0},
      {"ffffffffffffffff", UINT64_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseHash(c.text), c.want);
  }
}

// Covers the full read: assets come in key order, members in file id order, and path, size and
// time come from the files table when it has a row for the member.
TEST_F(AssetsTest, ReadAssetsJoinsMembersAndFiles) {
  AddFile("f2", "r/sub/b.mov");
  Upsert(Asset("r/b.jpg", {Member("f3")}));
  // f2 is listed before f1 on purpose: the read has to return f1 first. Until then members[0] in
  // this record means f2.
  AssetRecord a = Asset("r/a.jpg", {Member("f2", "liveVideo"), Member("f1")});
  a.is_live_photo = true;
  a.screen_recording = true;
  a.groups = {"x", "<y>"};
  a.display_issue = "hdr";
  a.members[0].duration_millis = 2500;
  Upsert(a);
  Upsert(Asset("r/c.jpg", {Member("f4")}));
  // f4 is the only member of r/c.jpg, so the asset goes with it and must be missing from the three
  // assets read below.
  ASSERT_TRUE(store_->RetireMembers({"f4"}).has_value());
  // r/empty.jpg has to be inserted after RetireMembers, which deletes assets without members. The
  // orphan row names an asset that does not exist and must not appear in the result. The blob of
  // two bytes and the text that is not hex must read as zeros without failing the read.
  raw_->Exec(
      "INSERT INTO assets(asset_key, revision, kind, taken_at, time_source) "
      "VALUES ('r/empty.jpg', 'r', 'image', 0, 'exif');"
      "UPDATE members SET block_means = x'0102' WHERE file_id = 'f3';"
      "UPDATE members SET ahash = 'not hex' WHERE file_id = 'f3';"
      "INSERT INTO members(file_id, asset_key) VALUES ('orphan', 'r/gone.jpg');");

  auto assets = ReadAll();

  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].key, "r/a.jpg");
  EXPECT_TRUE(assets[0].is_live_photo);
  EXPECT_TRUE(assets[0].screen_recording);
  EXPECT_THAT(assets[0].groups, ElementsAre("x", "<y>"));
  EXPECT_EQ(assets[0].display_issue, "hdr");
  ASSERT_TRUE(assets[0].camera.location.has_value());
  EXPECT_EQ(assets[0].camera.location->latitude, 48.8584);
  ASSERT_EQ(assets[0].members.size(), 2u);
  const MemberRecord& f1 = assets[0].members[0];
  EXPECT_EQ(f1.file_id, "f1");
  // Only f2 was given a files row, so f1 keeps an empty path and size 0 and is still listed.
  EXPECT_EQ(f1.path, "");  // no file record
  EXPECT_EQ(f1.size, 0);
  const MemberRecord& f2 = assets[0].members[1];
  EXPECT_EQ(f2.asset_key, "r/a.jpg");
  EXPECT_EQ(f2.role, "liveVideo");
  EXPECT_EQ(f2.duration_millis, 2500);
  EXPECT_EQ(f2.path, "r/sub/b.mov");
  EXPECT_EQ(f2.size, 1234);
  EXPECT_EQ(f2.mod_time, 1700000001);
  EXPECT_EQ(assets[1].key, "r/b.jpg");
  EXPECT_EQ(assets[1].members[0].block_means, BlockMeans{});  // not 64 bytes
  EXPECT_EQ(assets[1].members[0].ahash, 0u);
  EXPECT_EQ(assets[2].key, "r/empty.jpg");
  EXPECT_THAT(assets[2].members, IsEmpty());
  EXPECT_THAT(assets[2].groups, IsEmpty());
}

// One row whose groups are not a JSON list of texts makes ReadAssets return an error instead of
// leaving that asset out, and the message names the asset's key.
TEST_F(AssetsTest, BadGroupsFailTheWholeRead) {
  Upsert(Asset("r/a.jpg", {Member("f1")}));
  const std::string kBad[] = {"{\"a\":1}", "[1]", "not json"};
  for (const std::string& bad : kBad) {
    SCOPED_TRACE(bad);
    raw_->Exec(fmt::format("UPDATE assets SET groups_json = '{}'", bad));

    auto assets = store_->ReadAssets();

    ASSERT_FALSE(assets.has_value());
    EXPECT_THAT(assets.error().Message(),
                ::testing::StartsWith("state: 解析 groups（r/a.jpg）失败: "));
  }
  // With several bad rows, the first in key order is named.
  Upsert(Asset("r/0.jpg", {Member("f0")}));
  // r/a.jpg still holds "not json" from the last round of the loop, so two rows are bad now.
  // "r/0.jpg" sorts before "r/a.jpg" and must be the one named, although it was written later.
  raw_->Exec("UPDATE assets SET groups_json = '{' WHERE asset_key = 'r/0.jpg'");
  auto assets = store_->ReadAssets();
  ASSERT_FALSE(assets.has_value());
  EXPECT_THAT(assets.error().Message(),
              ::testing::StartsWith("state: 解析 groups（r/0.jpg）失败: "));
  raw_->Exec("DELETE FROM assets WHERE asset_key = 'r/0.jpg'");
  // JSON null is the accepted exception: it reads as an empty list. r/0.jpg was deleted first
  // because its row was bad as well.
  raw_->Exec("UPDATE assets SET groups_json = 'null'");
  EXPECT_THAT(ReadAll().at(0).groups, IsEmpty());
}

// Of four members two give an entry. f2 has no hash and f0 names an asset that does not exist, so
// both are left out.
TEST_F(AssetsTest, ContentEntries) {
  AddFile("f1", "r/2023/IMG_1.HEIC");
  AssetRecord a = Asset("r/2023/IMG_1.HEIC", {Member("f1"), Member("f2", "liveVideo")});
  a.members[1].sha256 = "";  // not hashed yet: no entry
  a.members[0].width = 0;
  Upsert(a);
  Upsert(Asset("r/b.jpg", {Member("f3")}));
  // The blank role has to be set with raw SQL, because UpsertAsset would have stored "still" in
  // its place.
  raw_->Exec(
      "UPDATE members SET role = '  ' WHERE file_id = 'f3';"
      "UPDATE assets SET revision = '' WHERE asset_key = 'r/b.jpg';"
      "INSERT INTO members(file_id, asset_key, sha256) VALUES ('f0', 'r/gone.jpg', 'dd');");

  auto entries = store_->ReadContentEntries();

  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  base::JSONWriter out;
  out.BeginArray();
  for (const ContentEntry& e : *entries) WriteJSON(out, e);
  out.EndArray();
  const std::string digest(64, 'a');
  // A width of 0 and an empty revision are left out of the JSON instead of being written as empty
  // values. f3 has no file record, so its filename comes out as ".", and its blank role is written
  // as "still".
  EXPECT_EQ(out.str(),
            "[{\"remoteAssetID\":\"f1\",\"filename\":\"IMG_1.HEIC\",\"height\":3024,"
            "\"sha256\":\"" +
                digest +
                "\",\"resourceType\":\"still\",\"revision\":\"4096-1700000000-abc\"},"
                "{\"remoteAssetID\":\"f3\",\"filename\":\".\",\"width\":4032,"
                "\"height\":3024,\"sha256\":\"" +
                digest + "\",\"resourceType\":\"still\"}]");
}

TEST_F(AssetsTest, PerceptualEntriesOnlyForSingleStills) {
  struct Case {
    std::string key;
    std::function<void(AssetRecord&)> change;
    bool listed;
  };
  // Each case that is not listed changes one thing about a record that would pass, so it tests one
  // condition of the query. In r/pair.jpg the still member meets the other conditions and is
  // dropped only because its asset has two members.
  const Case kCases[] = {
      {"r/ok.jpg", [](AssetRecord&) {}, true},
      {"r/guess.jpg", [](AssetRecord& r) { r.time_source = "mtime-guess"; }, true},
      {"r/pair.jpg", [](AssetRecord& r) { r.members.push_back(Member("pair-raw", "raw")); }, false},
      {"r/live.jpg", [](AssetRecord& r) { r.is_live_photo = true; }, false},
      {"r/video.mov", [](AssetRecord& r) { r.kind = "video"; }, false},
      {"r/issue.jpg", [](AssetRecord& r) { r.display_issue = "unsupported"; }, false},
      {"r/raw.dng", [](AssetRecord& r) { r.members[0].role = "raw"; }, false},
      {"r/unversioned.jpg", [](AssetRecord& r) { r.members[0].phash_version = ""; }, false},
      {"r/noahash.jpg", [](AssetRecord& r) { r.members[0].ahash = 0; }, false},
  };
  for (const Case& c : kCases) {
    // The member id is the key plus "#1", so a test can tell an asset_id taken from the file id
    // from one taken from the key.
    AssetRecord record = Asset(c.key, {Member(c.key + "#1")});
    c.change(record);
    Upsert(record);
  }
  // Only r/ok.jpg gets a files row; r/guess.jpg shows that an entry without one is kept with an
  // empty path.
  AddFile("r/ok.jpg#1", "r/ok.jpg");

  auto entries = store_->PerceptualEntries();

  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  // Entries are ordered by file id, which puts "r/guess.jpg#1" before "r/ok.jpg#1".
  const PerceptualEntry& guess = entries->at(0);
  EXPECT_EQ(guess.file_id, "r/guess.jpg#1");
  // The guessed time gives no capture key, while the same taken_at from a real source gives
  // "1700000000" below.
  EXPECT_EQ(guess.capture_key, "");
  EXPECT_EQ(guess.path, "");
  const PerceptualEntry& ok = entries->at(1);
  EXPECT_EQ(ok.asset_id, "r/ok.jpg#1");
  EXPECT_EQ(ok.path, "r/ok.jpg");
  EXPECT_EQ(ok.capture_key, "1700000000");
  EXPECT_EQ(ok.ahash, 0x0123456789abcdefu);
  EXPECT_EQ(ok.dhash, 0xfedcba9876543210u);
  EXPECT_EQ(ok.block_means[5], 5);
  EXPECT_EQ(ok.version, "v3");
  EXPECT_EQ(ok.width, 4032);
}

TEST_F(AssetsTest, FileIDBySHA256MatchesExactly) {
  MemberRecord hashed = Member("f1");
  hashed.sha256 = "ab" + std::string(62, '0');
  MemberRecord unhashed = Member("f2");
  unhashed.sha256 = "";
  Upsert(Asset("r/a.jpg", {hashed, unhashed}));

  EXPECT_EQ(Must(store_->FileIDBySHA256(hashed.sha256)), std::optional<std::string>("f1"));
  // The same digits in upper case must not match, since the hash is compared as text.
  EXPECT_EQ(Must(store_->FileIDBySHA256("AB" + std::string(62, '0'))), std::nullopt);
  // f2 is stored with an empty hash, so this would return f2 if an empty argument were looked up
  // like any other.
  EXPECT_EQ(Must(store_->FileIDBySHA256("")), std::nullopt);
  EXPECT_EQ(Must(store_->FileIDBySHA256(std::string(64, 'c'))), std::nullopt);
  // The SQL is a copy of the query in FileIDBySHA256 with a literal in place of the parameter.
  // Keep the two alike, or this checks the plan of a query the store does not run.
  EXPECT_THAT(raw_->Rows("EXPLAIN QUERY PLAN SELECT file_id FROM members "
                         "WHERE sha256 = 'x' AND sha256 <> '' LIMIT 1"),
              ElementsAre(::testing::HasSubstr("idx_members_sha256")));
}

// Two assets with three members are stored, and the retired ids empty one asset but only thin out
// the other.
TEST_F(AssetsTest, RetireMembers) {
  AddFile("f1", "r/a.jpg");
  Upsert(Asset("r/a.jpg", {Member("f1")}));
  Upsert(Asset("r/b.jpg", {Member("f2"), Member("f3")}));

  ASSERT_TRUE(store_->RetireMembers({}).has_value());
  ASSERT_TRUE(store_->RetireMembers({"unknown"}).has_value());
  // The two Upserts made generation 2; an empty list and an unknown id add nothing to it.
  EXPECT_EQ(store_->ReadGeneration(), 2u);

  // An unknown id among known ones is passed over and does not fail the call. r/a.jpg loses its
  // only member and goes, while r/b.jpg keeps f3 and stays.
  ASSERT_TRUE(store_->RetireMembers({"f1", "f2", "unknown"}).has_value());

  EXPECT_EQ(store_->ReadGeneration(), 3u);
  EXPECT_THAT(store_->GenerationWriteSummary(2, 3).by_label, ElementsAre(Pair("retireMembers", 1)));
  EXPECT_THAT(raw_->Rows("SELECT asset_key FROM assets"), ElementsAre("r/b.jpg"));
  EXPECT_THAT(raw_->Rows("SELECT file_id FROM members"), ElementsAre("f3"));
  // Retiring leaves the files table alone, so the record of f1 outlives its member.
  EXPECT_THAT(raw_->Rows("SELECT file_id FROM files"), ElementsAre("f1"));
  // Removed members are marked under the new generation; the id that had no row is not.
  EXPECT_THAT(raw_->Rows("SELECT file_id FROM content_dirty WHERE generation = 3 ORDER BY file_id"),
              ElementsAre("f1", "f2"));
}

// Covers the two maps read back for reuse: facts keyed by asset key and processed results keyed by
// file id.
TEST_F(AssetsTest, ReuseMaps) {
  AssetRecord a = Asset("r/a.jpg", {Member("f1")});
  a.screen_recording = true;
  a.members[0].thumb_error = "decode failed";
  a.members[0].duration_millis = 7;
  Upsert(a);
  // The same record is turned into a second asset. Replacing members[0] also clears the thumbnail
  // error and the duration set for f1.
  a.key = "r/b.jpg";
  a.camera.location.reset();
  a.members[0] = Member("f2");
  a.members[0].phash_version = "";
  Upsert(a);

  auto facts = store_->AssetFacts();
  auto processed = store_->ProcessedMembers();

  ASSERT_TRUE(facts.has_value()) << facts.error().Message();
  ASSERT_EQ(facts->size(), 2u);
  const state::AssetFacts& fa = facts->at("r/a.jpg");
  EXPECT_EQ(fa.taken_at, 1700000000);
  EXPECT_EQ(fa.time_source, "exif");
  EXPECT_EQ(fa.camera.make, "Canon");
  EXPECT_EQ(fa.camera.software, "1.0");
  ASSERT_TRUE(fa.camera.location.has_value());
  EXPECT_EQ(fa.camera.location->longitude, 2.2945);
  EXPECT_EQ(fa.content_kind, "photo");
  EXPECT_TRUE(fa.screen_recording);
  // A dropped location is stored as NULL coordinates, which must read back as no location and not
  // as the point 0, 0.
  EXPECT_FALSE(facts->at("r/b.jpg").camera.location.has_value());
  ASSERT_TRUE(processed.has_value()) << processed.error().Message();
  ASSERT_EQ(processed->size(), 2u);
  const ProcessedMember& p1 = processed->at("f1");
  EXPECT_EQ(p1.thumb_error, "decode failed");
  EXPECT_EQ(p1.duration_millis, 7);
  EXPECT_EQ(p1.ahash, 0x0123456789abcdefu);
  EXPECT_EQ(p1.block_means[63], 63);
  // f2 has no phash_version, so its block means were not stored and read as zeros.
  EXPECT_EQ(processed->at("f2").block_means, BlockMeans{});
}

// An upsert that fails halfway must leave the asset row, the members and the generation as they
// were.
TEST_F(AssetsTest, FailedWriteLeavesNothing) {
  Upsert(Asset("r/a.jpg", {Member("f1")}));
  // A refusal in the middle of the write, after the asset row and one member.
  raw_->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON members WHEN NEW.file_id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger belongs to the database, so it also fires for writes made through store_. The
  // changed revision and f2 are there to show up below if part of the write survived.
  AssetRecord record = Asset("r/a.jpg", {Member("f1"), Member("f2"), Member("boom")});
  record.revision = "r2";

  auto done = store_->UpsertAsset(record);

  ASSERT_FALSE(done.has_value());
  // The text of the trigger's RAISE must reach the caller unchanged.
  EXPECT_EQ(done.error().Message(), "refused");
  EXPECT_EQ(store_->ReadGeneration(), 1u);
  EXPECT_THAT(raw_->Rows("SELECT asset_key, revision FROM assets"),
              ElementsAre("r/a.jpg|4096-1700000000-abc"));
  EXPECT_THAT(raw_->Rows("SELECT file_id FROM members"), ElementsAre("f1"));
  // Marks collected during the failed write must be undone as well, or a later generation would
  // take them over.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM content_dirty_pending"), 0);
  EXPECT_EQ(store_->GenerationWriteSummary(1, 2).total, 0);
}

}  // namespace
}  // namespace korvalin::state
