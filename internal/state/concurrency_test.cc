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

}  // namespace
}  // namespace korvalin::state
