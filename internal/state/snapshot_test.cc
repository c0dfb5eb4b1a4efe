#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using testing::Asset;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeTempDir;
using testing::Member;
using testing::Must;
using testing::OpenStore;
using testing::RawDb;

// Content entries compared field by field.
std::vector<std::string> Lines(const std::vector<ContentEntry>& entries) {
  std::vector<std::string> lines;
  for (const ContentEntry& e : entries) {
    lines.push_back(fmt::format("{} {} {}x{} {} {} {}", e.remote_asset_id, e.filename, e.width,
                                e.height, e.sha256.substr(0, 4), e.resource_type, e.revision));
  }
  return lines;
}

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

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = MakeTempDir() + "/state.db";
    store_ = OpenStore(path_);
    ASSERT_NE(store_, nullptr);
  }

  std::string path_;
  std::unique_ptr<Store> store_;
};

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

TEST_F(SnapshotTest, HoldsWhatTheSingleReadsReturn) {
  ASSERT_TRUE(store_->SetRoots({{"A", "/a"}, {"B", "/b"}}).has_value());
  ASSERT_TRUE(store_->SetGeneratedAt(1700000000).has_value());
  ASSERT_TRUE(store_->SetSummaryNew(3).has_value());
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"f1", "A/x/a.heic"}, {"f2", "A/x/a.mov"}, {"f3", "B/b.jpg"}, {"f4", "B/c.jpg"}}) {
    ASSERT_TRUE(store_
                    ->SaveRecord(
                        {.file_id = id, .path = path, .size = 7, .mod_time = 9, .content_hash = ""})
                    .has_value());
  }
  MemberRecord undigested = Member("f4");
  undigested.sha256.clear();
  ASSERT_TRUE(store_->UpsertAsset(Asset("A/x/a.heic", {Member("f2", "liveVideo"), Member("f1")}))
                  .has_value());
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
  EXPECT_EQ(Lines(snapshot.assets), Lines(Must(store_->ReadAssets())));
  EXPECT_EQ(Lines(snapshot.content_entries), Lines(Must(store_->ReadContentEntries())));
  EXPECT_THAT(Lines(snapshot.content_entries),
              ElementsAre("f1 a.heic 4032x3024 aaaa still 4096-1700000000-abc",
                          "f2 a.mov 4032x3024 aaaa liveVideo 4096-1700000000-abc",
                          "f3 b.jpg 4032x3024 aaaa still 4096-1700000000-abc",
                          "f5 . 4032x3024 aaaa still 4096-1700000000-abc"));
  ASSERT_EQ(snapshot.missing.size(), 2u);
  EXPECT_EQ(snapshot.missing[0].path, "A/gone.jpg");
  EXPECT_EQ(snapshot.missing[1].path, "B/gone.jpg");
}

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
    const std::string path = MakeTempDir() + "/state.db";
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->SetMeta(c.key, c.value).has_value());

    auto snapshot = store->ReadCatalogSnapshot();

    ASSERT_FALSE(snapshot.has_value());
    EXPECT_TRUE(snapshot.error().Message().starts_with(c.want)) << snapshot.error().Message();
  }
}

// The scan writes groups in one plain spelling, which is read without the
// JSON parser; every other spelling must read the same as the parser has it.
TEST_F(SnapshotTest, GroupsReadTheSameWhateverTheirSpelling) {
  ASSERT_TRUE(store_->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  RawDb raw(path_);
  struct Case {
    std::string stored;
    std::vector<std::string> want;
    std::string want_error;  // empty: no error
  };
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
  auto writer = OpenStore(path_);
  ASSERT_NE(writer, nullptr);
  std::atomic<bool> writing = true;
  std::atomic<int> write_failures = 0;

  std::thread write([&] {
    for (int i = 0; i < kUpserts; ++i) {
      const std::string id = fmt::format("f{:04}", i);
      if (!writer->UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)}))) ++write_failures;
    }
    writing = false;
  });
  int snapshots = 0;
  std::vector<uint64_t> seen;
  bool last = false;
  while (!last) {
    last = !writing;  // one more snapshot after the writer is done
    auto snapshot = store_->ReadCatalogSnapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
    ++snapshots;
    seen.push_back(snapshot->generation);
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
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  RecordProperty("snapshots", snapshots);
}

}  // namespace
}  // namespace korvalin::state
