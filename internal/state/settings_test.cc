/*
 * Runs the settings, the missing list, the organise records and the capture claims through a
 * Store, while a raw handle on the same database shows or changes the rows underneath. That way
 * the stored text is checked apart from the decoding. Most tests walk a table of cases on one
 * store, and where a case builds on the rows left by the one before, the order of the table
 * matters. Several tests end by checking that the generation is still 0, since of the writes
 * tested here only a changed missing list may raise it.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using fixtures::MakeTempDir;
using fixtures::Must;
using fixtures::OpenStore;
using fixtures::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class SettingsTest : public fixtures::StoreFixture {
 protected:
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked as failed
  // but runs on.
  void SetMeta(std::string_view key, std::string_view value) {
    auto done = store_->SetMeta(key, value);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // Returns the text as stored, without the Store's decoding. The key is pasted into the SQL, so
  // it must not contain a single quote.
  std::string Meta(std::string_view key) {
    return raw_->Text(fmt::format("SELECT v FROM meta WHERE k = '{}'", key));
  }

  // A fresh store is at generation 0, which is why tests of the other setters compare with 0 at
  // the end.
  uint64_t Generation() { return Must(store_->ReadGeneration()); }
};

// Each case replaces the list left by the case before it, so moving or removing one changes what
// the next is compared with.
TEST_F(SettingsTest, ReplaceMissingBumpsOnlyWhenTheSetChanges) {
  struct Case {
    std::string name;
    std::vector<MissingRecord> records;
    bool bumps;
    // Each row is "file_id|path". A record given without an id comes back with its path on both
    // sides.
    std::vector<std::string> want;  // rows by path
  };
  const Case kCases[] = {
      {"first list", {{"f2", "r/b.jpg"}, {"f1", "r/a.jpg"}}, true, {"f1|r/a.jpg", "f2|r/b.jpg"}},
      {"same set in another order",
       {{"f1", "r/a.jpg"}, {"f2", "r/b.jpg"}},
       false,
       {"f1|r/a.jpg", "f2|r/b.jpg"}},
      {"one more",
       {{"f1", "r/a.jpg"}, {"f2", "r/b.jpg"}, {"", "r/c.jpg"}},
       true,
       {"f1|r/a.jpg", "f2|r/b.jpg", "r/c.jpg|r/c.jpg"}},
      {"a path changed",
       {{"f1", "r/a.jpg"}, {"f2", "r/b2.jpg"}, {"", "r/c.jpg"}},
       true,
       {"f1|r/a.jpg", "f2|r/b2.jpg", "r/c.jpg|r/c.jpg"}},
      // Three records, three stored rows, each in place: yet f2 is gone.
      {"a repeated key hides a removal",
       {{"f1", "r/a.jpg"}, {"f1", "r/a.jpg"}, {"", "r/c.jpg"}},
       true,
       {"f1|r/a.jpg", "r/c.jpg|r/c.jpg"}},
      {"a later record with the same key wins",
       {{"f1", "r/old.jpg"}, {"f1", "r/a.jpg"}, {"", "r/c.jpg"}},
       false,
       {"f1|r/a.jpg", "r/c.jpg|r/c.jpg"}},
      {"emptied", {}, true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, since the number keeps growing: five of the seven cases raise it.
    const uint64_t before = Generation();

    auto done = store_->ReplaceMissing(c.records);

    ASSERT_TRUE(done.has_value()) << done.error().Message();
    // Exactly one step, however many rows changed.
    EXPECT_EQ(Generation(), before + (c.bumps ? 1 : 0));
    std::vector<std::string> got;
    for (const MissingRecord& r : Must(store_->ReadMissingRows())) {
      got.push_back(r.file_id + "|" + r.path);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The error must show the stored text twice, once from the reader that names the setting and once
// from the parser, so that a bad row can be found from the message alone.
TEST_F(SettingsTest, NumbersReadBackOrFailWithTheStoredText) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> stored;  // nullopt: absent
    std::optional<int64_t> want;        // nullopt: the error below
    std::string want_error;
  };
  // Picks the reader by key; anything but summary.new goes to ReadGeneratedAt.
  auto read = [&](const std::string& key) {
    return key == "summary.new" ? store_->ReadSummaryNew() : store_->ReadGeneratedAt();
  };
  // The long numbers are the edges of the range: -9223372036854775808 is the smallest int64_t and
  // is accepted, 9223372036854775808 is one above the largest and is not. An empty row is an error
  // where an absent one is 0.
  const Case kCases[] = {
      {"absent count", "summary.new", std::nullopt, 0, ""},
      {"count", "summary.new", "42", 42, ""},
      {"signed count", "summary.new", "+7", 7, ""},
      {"bad count", "summary.new", "4x", std::nullopt,
       R"(state: summary.new 非法 "4x": strconv.Atoi: parsing "4x": invalid syntax)"},
      {"empty count", "summary.new", "", std::nullopt,
       R"(state: summary.new 非法 "": strconv.Atoi: parsing "": invalid syntax)"},
      {"absent time", "generatedAt", std::nullopt, 0, ""},
      {"time", "generatedAt", "1700000000", 1700000000, ""},
      {"negative time", "generatedAt", "-9223372036854775808", INT64_MIN, ""},
      {"time out of range", "generatedAt", "9223372036854775808", std::nullopt,
       R"(state: generatedAt 非法 "9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"blank-padded time", "generatedAt", " 5", std::nullopt,
       R"(state: generatedAt 非法 " 5": strconv.ParseInt: parsing " 5": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored; otherwise an "absent" case would read that value.
    raw_->Exec("DELETE FROM meta WHERE k IN ('summary.new', 'generatedAt')");
    if (c.stored) SetMeta(c.key, *c.stored);

    auto got = read(c.key);

    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  // The setters write plain decimal text, with a minus sign where needed, which is a form the
  // readers above accept.
  ASSERT_TRUE(store_->SetSummaryNew(12).has_value());
  ASSERT_TRUE(store_->SetGeneratedAt(-3).has_value());
  EXPECT_EQ(Meta("summary.new"), "12");
  EXPECT_EQ(Meta("generatedAt"), "-3");
  EXPECT_EQ(Generation(), 0u);
}

TEST_F(SettingsTest, TimeAlgorithmVersionIsEmptyUntilSet) {
  EXPECT_EQ(Must(store_->TimeAlgorithmVersion()), "");
  SetMeta("time.algorithm", "exif-v4");
  EXPECT_EQ(Must(store_->TimeAlgorithmVersion()), "exif-v4");
}

// Compares the stored text byte for byte, so the order of keys and the escaping of < and > are
// fixed too. The second root has no counts and its zeros are left out, unlike the zeros of the
// status itself.
TEST_F(SettingsTest, ScanStatusIsStoredWithItsKeysInOrder) {
  ScanStatus full{
      .phase = "scanning",
      .processed = 12,
      .total = 40,
      .started_at = 1700000000,
      .updated_at = 1700000010,
      .done = true,
      .error = "磁盘 <满>",
      .current_root = "照片",
      .batch = "1/3",
      .roots = {{.name = "照片", .path = "/p", .state = "done", .processed = 3, .total = 4},
                {.name = "b", .path = "/b", .state = "waiting"}},
  };
  ASSERT_TRUE(store_->SetScanStatus(full).has_value());
  EXPECT_EQ(
      Meta("scan.status"),
      R"({"phase":"scanning","processed":12,"total":40,"startedAt":1700000000,)"
      R"("updatedAt":1700000010,"done":true,"error":"磁盘 \u003c满\u003e",)"
      R"("currentRoot":"照片","batch":"1/3","roots":[{"name":"照片","path":"/p",)"
      R"("state":"done","processed":3,"total":4},{"name":"b","path":"/b","state":"waiting"}]})");
  auto got = Must(store_->ScanStatus());
  ASSERT_TRUE(got.has_value());
  // Encoding the decoded status again compares all the written fields at once: a field lost on the
  // way in would be absent from this text.
  base::JSONWriter again;
  WriteJSON(again, *got);
  EXPECT_EQ(again.str(), Meta("scan.status"));

  // With only a phase set, the empty error, currentRoot, batch and roots are left out, while the
  // counts, the times and done are written even when zero or false.
  ScanStatus idle;
  idle.phase = "idle";
  ASSERT_TRUE(store_->SetScanStatus(idle).has_value());
  EXPECT_EQ(Meta("scan.status"),
            R"({"phase":"idle","processed":0,"total":0,"startedAt":0,"updatedAt":0,"done":false})");
  EXPECT_EQ(Generation(), 0u);
}

// Bad content must come back as a success holding no status, not as an error, or one damaged row
// would make every later read fail.
TEST_F(SettingsTest, UnreadableOrEmptyScanStatusIsNoStatus) {
  struct Case {
    std::string name;
    std::string stored;
    bool found;
  };
  // The cases with a wrong type carry a phase, so it is the type alone that makes them unreadable.
  // The last case shows that unknown keys and nulls do no harm.
  const Case kCases[] = {
      {"empty object", "{}", false},
      {"empty phase", R"({"phase":"","processed":3})", false},
      {"not JSON", "{\"phase\":", false},
      {"garbage", "\x01\xff", false},
      {"JSON null", "null", false},
      {"text count", R"({"phase":"x","processed":"3"})", false},
      {"fractional count", R"({"phase":"x","total":1.5})", false},
      {"roots not a list", R"({"phase":"x","roots":{}})", false},
      {"unknown keys and nulls", R"({"phase":"x","extra":[1],"error":null,"roots":null})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetMeta("scan.status", c.stored);

    auto got = store_->ScanStatus();

    // The outer value says that the read worked, the inner one whether there is a status.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.found);
  }
  raw_->Exec("DELETE FROM meta WHERE k = 'scan.status'");
  EXPECT_EQ(Must(store_->ScanStatus()), std::nullopt);
}

TEST_F(SettingsTest, OrganizeRecordsKeyOnTheCleanedDirectory) {
  // Cleans to /photos/2021, the same key that /photos//2021 gives below.
  ASSERT_TRUE(store_->MarkOrganized("/photos/2020/../2021/", 12, 1700000000).has_value());
  ASSERT_TRUE(store_->MarkOrganized("/other", 1, 1600000000).has_value());

  auto got = Must(store_->OrganizeRecord("/photos//2021"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at, 1700000000);
  EXPECT_EQ(got->files, 12);
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(Meta("organize.done"), R"({"/other":{"at":1600000000,"files":1,"version":1},)"
                                   R"("/photos/2021":{"at":1700000000,"files":12,"version":1}})");
  // A parent directory does not count as organised because a directory under it is.
  EXPECT_EQ(Must(store_->OrganizeRecord("/photos")), std::nullopt);

  // An entry of another version is not one of ours; marking again replaces it.
  SetMeta("organize.done", R"({"/p":{"at":5,"files":1,"version":2}})");
  EXPECT_EQ(Must(store_->OrganizeRecord("/p")), std::nullopt);
  // Writes version 1 over the version 2 entry, which makes it visible again. The arguments are the
  // file count 2, then the time 6.
  ASSERT_TRUE(store_->MarkOrganized("/p", 2, 6).has_value());
  EXPECT_EQ(Must(store_->OrganizeRecord("/p"))->files, 2);
  EXPECT_EQ(Generation(), 0u);
}

// Marking has to fail as well, though it is for another directory: going on would replace the
// unreadable map with one that holds only /q.
TEST_F(SettingsTest, UndecodableOrganizeRecordsFailBothWays) {
  SetMeta("organize.done", R"({"/p":{"at":"yesterday"}})");

  auto read = store_->OrganizeRecord("/p");
  auto mark = store_->MarkOrganized("/q", 1, 2);

  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(),
            "json: cannot unmarshal string into Go struct field OrganizeRecord.at of type int64");
  ASSERT_FALSE(mark.has_value());
  // The stored text is untouched, so whatever it held can still be recovered.
  EXPECT_EQ(Meta("organize.done"), R"({"/p":{"at":"yesterday"}})");
}

// Refused claims also return success, so the loop cannot tell them apart; the check is the final
// list. An accepted b or c digest would show up there as an extra entry.
TEST_F(SettingsTest, CaptureClaimsKeepOnlyWellFormedDigestsAndTimes) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    std::string sha256;
    int64_t taken_at;
  };
  // The last two cases meet in one row: 64 times A, trimmed and lower-cased, is the digest of 64
  // times a. The time 1700000500 therefore has to come second to be the one that stays.
  const Case kCases[] = {
      {"63 characters", std::string(63, 'b'), 1700000000},
      {"65 characters", std::string(65, 'b'), 1700000000},
      {"time zero", std::string(64, 'c'), 0},
      {"negative time", std::string(64, 'c'), -5},
      {"accepted, trimmed and lower-cased", " " + std::string(64, 'A') + "\n", 1700000000},
      {"a later claim replaces the time", digest, 1700000500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto done = store_->SaveCaptureClaim(c.sha256, c.taken_at);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
  // A row with no time, from an older writer, is no claim.
  raw_->Exec(fmt::format("INSERT INTO capture_claims(sha256, taken_at) VALUES ('{}', 0)",
                         std::string(64, 'd')));

  EXPECT_THAT(Must(store_->CaptureClaims()), ElementsAre(Pair(digest, 1700000500)));
  // Leaves out the row planted above, which was inserted without a source.
  EXPECT_THAT(raw_->Rows("SELECT source FROM capture_claims WHERE taken_at > 0"),
              ElementsAre("photokit"));
  EXPECT_EQ(Generation(), 0u);
}

}  // namespace
}  // namespace korvalin::state
