#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
using fixtures::OpenStore;
using fixtures::RawDb;
using ::testing::ElementsAre;

TEST(ConcurrencyTest, HandlesInThreadsGetDistinctGaplessGenerations) {
  const std::string path = MakeTempDir() + "/state.db";
  auto scan = OpenStore(path);
  auto face = OpenStore(path);
  auto server = OpenStore(path);
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(face, nullptr);
  ASSERT_NE(server, nullptr);
  constexpr int kPerWriter = 5000;
  std::atomic<int> failures = 0;
  std::atomic<bool> writing = true;

  auto write = [&](Store& store, std::string prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string id = fmt::format("{}{:05}", prefix, i);
      auto done = store.UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)}));
      if (!done) {
        ADD_FAILURE() << id << ": " << done.error().Message();
        ++failures;
      }
    }
  };
  // A reader on a third handle sees the generation only grow.
  auto read = [&] {
    uint64_t last = 0;
    while (writing) {
      auto generation = server->ReadGeneration();
      if (!generation) {
        ADD_FAILURE() << generation.error().Message();
        ++failures;
        return;
      }
      EXPECT_GE(*generation, last);
      last = *generation;
    }
  };
  std::thread reader(read);
  std::thread a(write, std::ref(*scan), "a");
  std::thread b(write, std::ref(*face), "b");
  a.join();
  b.join();
  writing = false;
  reader.join();

  ASSERT_EQ(failures, 0);
  RawDb raw(path);
  constexpr int kTotal = 2 * kPerWriter;
  EXPECT_EQ(server->ReadGeneration(), static_cast<uint64_t>(kTotal));
  // Each upsert marked exactly its own member: one generation per commit.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM content_dirty"), kTotal);
  EXPECT_EQ(raw.Int("SELECT count(DISTINCT generation) FROM content_dirty"), kTotal);
  EXPECT_EQ(raw.Int("SELECT min(generation) FROM content_dirty"), 1);
  EXPECT_EQ(raw.Int("SELECT max(generation) FROM content_dirty"), kTotal);
  // Each handle's ring holds its own last bumps, and none of the other's.
  const auto from_scan = scan->GenerationWriteSummary(kTotal - 256, kTotal);
  const auto from_face = face->GenerationWriteSummary(kTotal - 256, kTotal);
  EXPECT_EQ(from_scan.total + from_face.total, 256);
}

TEST(ConcurrencyTest, WriteLockHeldPastTheTimeoutFailsCleanly) {
  const std::string path = MakeTempDir() + "/state.db";
  auto store = OpenStore(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  RawDb holder(path);
  holder.Exec(
      "BEGIN IMMEDIATE;"
      "INSERT INTO meta(k, v) VALUES ('held', '1');");

  // The one wait in the suite: 5 s for the lock.
  AssetRecord changed = Asset("r/a.jpg", {Member("f1"), Member("f2")});
  auto done = store->UpsertAsset(changed);

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "database is locked");
  holder.Exec("ROLLBACK");
  EXPECT_EQ(store->ReadGeneration(), 1u);
  EXPECT_THAT(holder.Rows("SELECT file_id FROM members"), ElementsAre("f1"));
  // The handle holds no half-open transaction: the next write goes through.
  ASSERT_TRUE(store->UpsertAsset(changed).has_value());
  EXPECT_EQ(store->ReadGeneration(), 2u);
  EXPECT_THAT(holder.Rows("SELECT file_id FROM members ORDER BY file_id"), ElementsAre("f1", "f2"));
}

// What a scan reads of the catalog, as asset key -> the member ids seen
// with it. Assets and members may arrive on two threads at once.
class Basis : public ScanBasisVisitor {
 public:
  void Counts(size_t assets, size_t members) override {
    asset_rows = assets;
    member_rows = members;
  }
  base::Result<void> Asset(const AssetRecord& asset, std::string_view, std::string_view) override {
    if (on_asset) on_asset();
    assets.push_back(asset.key);
    return {};
  }
  base::Result<void> Member(const MemberRecord& member) override {
    members.push_back(member.asset_key + "|" + member.file_id);
    return {};
  }

  std::function<void()> on_asset;
  size_t asset_rows = 0;
  size_t member_rows = 0;
  std::vector<std::string> assets;
  std::vector<std::string> members;
};

// Every member seen belongs to an asset seen and each asset (one member
// apiece here) has its member: the two tables come from one view.
void ExpectOneView(Basis& seen) {
  EXPECT_EQ(seen.assets.size(), seen.asset_rows);
  EXPECT_EQ(seen.members.size(), seen.member_rows);
  std::vector<std::string> owners;
  for (const std::string& m : seen.members) owners.push_back(m.substr(0, m.find('|')));
  std::sort(owners.begin(), owners.end());
  std::sort(seen.assets.begin(), seen.assets.end());
  EXPECT_EQ(owners, seen.assets);
}

TEST(ConcurrencyTest, ScanBasisIsOneViewWhileAnotherHandleWrites) {
  const std::string path = MakeTempDir() + "/state.db";
  auto scan = OpenStore(path);
  auto server = OpenStore(path);
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("f{:04}", i);
    ASSERT_TRUE(scan->UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)})).has_value());
  }

  // A commit while the rows are read is seen by neither table.
  Basis seen;
  seen.on_asset = [&] {
    if (!seen.assets.empty()) return;
    ASSERT_TRUE(server->UpsertAsset(Asset("r/late.jpg", {Member("late")})).has_value());
  };
  ASSERT_TRUE(scan->VisitScanBasis(seen).has_value());
  EXPECT_EQ(seen.asset_rows, 300u);
  ExpectOneView(seen);

  // Nor do commits that keep coming, whenever the reads start.
  std::atomic<bool> reading = true;
  std::thread writer([&] {
    for (int i = 0; reading; ++i) {
      const std::string id = fmt::format("w{:05}", i);
      ASSERT_TRUE(server->UpsertAsset(Asset("w/" + id + ".jpg", {Member(id)})).has_value());
    }
  });
  for (int round = 0; round < 20; ++round) {
    Basis again;
    ASSERT_TRUE(scan->VisitScanBasis(again).has_value());
    ExpectOneView(again);
  }
  reading = false;
  writer.join();
}

TEST(ConcurrencyTest, ScanBasisReadsAloneWhenTheWriteLockIsHeld) {
  const std::string path = MakeTempDir() + "/state.db";
  auto store = OpenStore(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  ASSERT_TRUE(store->UpsertAsset(Asset("r/b.jpg", {Member("f2")})).has_value());
  RawDb holder(path);
  holder.Exec(
      "BEGIN IMMEDIATE;"
      "INSERT INTO meta(k, v) VALUES ('held', '1');");

  Basis seen;
  ASSERT_TRUE(store->VisitScanBasis(seen).has_value());

  EXPECT_THAT(seen.assets, ElementsAre("r/a.jpg", "r/b.jpg"));
  EXPECT_THAT(seen.members, ElementsAre("r/a.jpg|f1", "r/b.jpg|f2"));
  holder.Exec("ROLLBACK");
}

}  // namespace
}  // namespace korvalin::state
