// What a scan reads of the catalog when the tables are read in ranges of
// rows at once: the same rows in the same order as a read in one go, from
// one view of the catalog.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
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

// Every field a visitor is given, one line per row, in the order the rows
// came (range after range when read in ranges).
class Lines : public ScanBasisVisitor {
 public:
  explicit Lines(size_t ranges) : ranges_(ranges) {}

  size_t Ranges(size_t /*rows*/) override { return ranges_; }
  void Counts(size_t assets, size_t members) override {
    asset_count = assets;
    member_count = members;
  }
  base::Result<void> Asset(const AssetRecord& asset, std::string_view groups,
                           std::string_view software) override {
    assets.push_back(AssetLine(asset, groups, software));
    return {};
  }
  base::Result<void> Member(const MemberRecord& member) override {
    members.push_back(MemberLine(member));
    return {};
  }
  void Split(std::span<const size_t> asset_rows, std::span<const size_t> member_rows) override {
    split_assets.assign(asset_rows.begin(), asset_rows.end());
    split_members.assign(member_rows.begin(), member_rows.end());
    asset_ranges.resize(asset_rows.size());
    member_ranges.resize(member_rows.size());
  }
  base::Result<void> AssetIn(size_t range, const AssetRecord& asset, std::string_view groups,
                             std::string_view software) override {
    NoteThread(range, 0);
    if (on_asset) on_asset(range);
    asset_ranges.at(range).push_back(AssetLine(asset, groups, software));
    return {};
  }
  base::Result<void> MemberIn(size_t range, const MemberRecord& member) override {
    NoteThread(range, 1);
    member_ranges.at(range).push_back(MemberLine(member));
    return {};
  }

  // The ranges' rows one range after the other, once each range held as
  // many rows as Split said.
  void JoinRanges() {
    ASSERT_EQ(asset_ranges.size(), split_assets.size());
    for (size_t r = 0; r < asset_ranges.size(); ++r) {
      EXPECT_EQ(asset_ranges[r].size(), split_assets[r]) << "asset range " << r;
      assets.insert(assets.end(), asset_ranges[r].begin(), asset_ranges[r].end());
    }
    ASSERT_EQ(member_ranges.size(), split_members.size());
    for (size_t r = 0; r < member_ranges.size(); ++r) {
      EXPECT_EQ(member_ranges[r].size(), split_members[r]) << "member range " << r;
      members.insert(members.end(), member_ranges[r].begin(), member_ranges[r].end());
    }
  }

  std::function<void(size_t range)> on_asset;
  size_t asset_count = 0;
  size_t member_count = 0;
  std::vector<size_t> split_assets;
  std::vector<size_t> split_members;
  std::vector<std::vector<std::string>> asset_ranges;
  std::vector<std::vector<std::string>> member_ranges;
  std::vector<std::string> assets;
  std::vector<std::string> members;

 private:
  static std::string AssetLine(const AssetRecord& a, std::string_view groups,
                               std::string_view software) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", a.key, a.revision,
                       a.primary_file_id, a.kind, a.taken_at, a.time_source, a.is_live_photo,
                       groups, a.camera.make, a.camera.model, a.camera.lens, a.camera.software,
                       a.camera.location ? a.camera.location->latitude : -999.0, a.content_kind,
                       a.screen_recording, a.display_issue, software);
  }
  static std::string MemberLine(const MemberRecord& m) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", m.file_id, m.asset_key, m.role,
                       m.sha256, m.width, m.height, m.duration_millis, m.thumbnail, m.thumb_error,
                       m.ahash, m.dhash, m.block_means[7], m.phash_version);
  }

  // Each range's rows come on one thread.
  void NoteThread(size_t range, int table) {
    std::lock_guard lock(mu_);
    const auto [at, added] = threads_.try_emplace({table, range}, std::this_thread::get_id());
    EXPECT_EQ(at->second, std::this_thread::get_id()) << "range " << range << " of " << table;
  }

  size_t ranges_;
  std::mutex mu_;
  std::map<std::pair<int, size_t>, std::thread::id> threads_;
};

// A catalog made row by row over a raw connection, for rowids the store
// never hands out: gaps, negative ones, the largest.
void AddRawAsset(RawDb& raw, int64_t rowid, const std::string& key, const std::string& file_id) {
  raw.Exec(fmt::format(
      "INSERT INTO assets(rowid, asset_key, revision, primary_file_id, kind, taken_at, "
      "time_source, groups_json, camera_make) VALUES ({}, '{}', 'rev-{}', '{}', 'image', {}, "
      "'exif', '[\"g\"]', 'make-{}')",
      rowid, key, key, file_id, rowid % 1000, key));
}
void AddRawMember(RawDb& raw, int64_t rowid, const std::string& file_id, const std::string& key) {
  raw.Exec(fmt::format(
      "INSERT INTO members(rowid, file_id, asset_key, thumbnail, width) VALUES ({}, '{}', '{}', "
      "'t/{}.jpg', {})",
      rowid, file_id, key, file_id, rowid % 997));
}

struct Catalog {
  const char* name;
  std::function<void(Store&, RawDb&)> fill;
};

// The reads in ranges, for several counts of ranges, against the read in
// one go of the same catalog.
TEST(ScanBasisTest, RangesGiveTheRowsOfOneReadInItsOrder) {
  const Catalog catalogs[] = {
      {"empty", [](Store&, RawDb&) {}},
      {"one asset",
       [](Store& store, RawDb&) {
         ASSERT_TRUE(store.UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
       }},
      {"fewer rows than ranges",
       [](Store& store, RawDb&) {
         ASSERT_TRUE(store.UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
         ASSERT_TRUE(
             store.UpsertAsset(Asset("r/b.jpg", {Member("f2"), Member("f3", "raw")})).has_value());
       }},
      {"gaps, rewritten rows, members of gone assets and notes",
       [](Store& store, RawDb& raw) {
         for (int i = 0; i < 300; ++i) {
           const std::string id = fmt::format("{:032x}", uint64_t{0x9e3779b97f4a7c15} * (i + 1));
           AssetRecord asset = Asset(fmt::format("r/{:04}.jpg", i), {Member(id)});
           if (i % 5 == 0) asset.members.push_back(Member(id.substr(0, 31) + "z", "liveVideo"));
           ASSERT_TRUE(store.UpsertAsset(asset).has_value());
         }
         // Gaps at the start, in the middle, and rows written again.
         raw.Exec("DELETE FROM assets WHERE rowid <= 40 OR rowid % 7 = 3");
         raw.Exec("DELETE FROM members WHERE rowid BETWEEN 100 AND 180");
         raw.Exec("UPDATE assets SET revision = 'again' WHERE rowid % 11 = 0");
         ASSERT_TRUE(store.UpsertAsset(Asset("r/new.jpg", {Member("a-new")})).has_value());
         // Notes under ids of every kind: hex, upper case, neither.
         raw.Exec(
             "INSERT INTO camera_software_read(file_id, revision) "
             "SELECT primary_file_id, revision FROM assets WHERE rowid % 3 = 0");
         raw.Exec(
             "INSERT INTO camera_software_read(file_id, revision) VALUES "
             "('a-new', 'n1'), ('ZZ', 'n2'), ('', 'n3'), ('FF', 'n4'), ('~', 'n5')");
         raw.Exec("UPDATE assets SET primary_file_id = 'ZZ' WHERE rowid = 50");
         raw.Exec("UPDATE assets SET primary_file_id = 'FF' WHERE rowid = 60");
         raw.Exec("UPDATE assets SET primary_file_id = '~' WHERE rowid = 70");
       }},
      {"rowids far apart and below zero",
       [](Store&, RawDb& raw) {
         const int64_t rowids[] = {INT64_MIN + 1, -5, 0, 7, int64_t{1} << 62, INT64_MAX};
         int n = 0;
         for (int64_t rowid : rowids) {
           const std::string key = fmt::format("k{}", n);
           const std::string id = fmt::format("{:x}id{}", n * 3, n);
           AddRawAsset(raw, rowid, key, id);
           AddRawMember(raw, rowid, id, key);
           ++n;
         }
       }},
  };
  for (const Catalog& catalog : catalogs) {
    SCOPED_TRACE(catalog.name);
    const std::string path = MakeTempDir() + "/state.db";
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    RawDb raw(path);
    catalog.fill(*store, raw);
    if (::testing::Test::HasFatalFailure()) return;

    Lines whole(1);
    ASSERT_TRUE(store->VisitScanBasis(whole).has_value());
    EXPECT_EQ(whole.asset_count, whole.assets.size());
    EXPECT_EQ(whole.member_count, whole.members.size());
    // The catalog holds what the case says: a note met by some asset.
    if (std::string(catalog.name).starts_with("gaps")) {
      EXPECT_TRUE(std::any_of(whole.assets.begin(), whole.assets.end(),
                              [](const std::string& line) { return line.ends_with("|n2"); }));
    }

    for (size_t ranges : {2, 3, 5, 8}) {
      SCOPED_TRACE(fmt::format("{} ranges", ranges));
      Lines parts(ranges);
      ASSERT_TRUE(store->VisitScanBasis(parts).has_value());
      EXPECT_EQ(parts.split_assets.size(), ranges);
      parts.JoinRanges();
      EXPECT_EQ(parts.asset_count, whole.assets.size());
      EXPECT_EQ(parts.member_count, whole.members.size());
      EXPECT_EQ(parts.assets, whole.assets);
      EXPECT_EQ(parts.members, whole.members);
    }
  }
}

// Every member seen belongs to an asset seen and each asset (one member
// apiece here) has its member: all the ranges come from one view.
void ExpectOneView(Lines& seen) {
  seen.JoinRanges();
  std::vector<std::string> keys;
  for (const std::string& a : seen.assets) keys.push_back(a.substr(0, a.find('|')));
  std::vector<std::string> owners;
  for (const std::string& m : seen.members) {
    const size_t at = m.find('|') + 1;
    owners.push_back(m.substr(at, m.find('|', at) - at));
  }
  std::sort(keys.begin(), keys.end());
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, keys);
}

TEST(ScanBasisTest, RangesReadOneViewWhileAnotherHandleWrites) {
  const std::string path = MakeTempDir() + "/state.db";
  auto scan = OpenStore(path);
  auto server = OpenStore(path);
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 400; ++i) {
    const std::string id = fmt::format("f{:04}", i);
    ASSERT_TRUE(scan->UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)})).has_value());
  }

  // A commit while the ranges are read (an asset with its member added, one
  // removed) is seen by none of them.
  Lines seen(4);
  std::once_flag once;
  seen.on_asset = [&](size_t range) {
    if (range != 2) return;
    std::call_once(once, [&] {
      ASSERT_TRUE(server->UpsertAsset(Asset("r/late.jpg", {Member("late")})).has_value());
      ASSERT_TRUE(server->RetireMembers({"f0399", "f0000"}).has_value());
    });
  };
  ASSERT_TRUE(scan->VisitScanBasis(seen).has_value());
  EXPECT_EQ(seen.asset_count, 400u);
  EXPECT_EQ(seen.member_count, 400u);
  ExpectOneView(seen);

  // Nor do commits that keep coming, whenever the reads start.
  std::atomic<bool> reading = true;
  std::thread writer([&] {
    for (int i = 0; reading; ++i) {
      const std::string id = fmt::format("w{:05}", i);
      ASSERT_TRUE(server->UpsertAsset(Asset("w/" + id + ".jpg", {Member(id)})).has_value());
      if (i % 3 == 0) {
        ASSERT_TRUE(server->RetireMembers({fmt::format("w{:05}", i / 2)}).has_value());
      }
    }
  });
  for (int round = 0; round < 20; ++round) {
    Lines again(3);
    ASSERT_TRUE(scan->VisitScanBasis(again).has_value());
    ExpectOneView(again);
    EXPECT_EQ(again.asset_count, again.assets.size());
  }
  reading = false;
  writer.join();
}

// Without the write lock to line the views up, the tables are read in one
// go on the store's own connection.
TEST(ScanBasisTest, ReadsInOneGoWhenTheWriteLockIsHeld) {
  const std::string path = MakeTempDir() + "/state.db";
  auto store = OpenStore(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->UpsertAsset(Asset("r/a.jpg", {Member("f1")})).has_value());
  ASSERT_TRUE(store->UpsertAsset(Asset("r/b.jpg", {Member("f2")})).has_value());
  RawDb holder(path);
  holder.Exec("BEGIN IMMEDIATE; INSERT INTO meta(k, v) VALUES ('held', '1');");

  Lines seen(4);
  ASSERT_TRUE(store->VisitScanBasis(seen).has_value());
  EXPECT_TRUE(seen.split_assets.empty());
  EXPECT_EQ(seen.assets.size(), 2u);
  EXPECT_EQ(seen.members.size(), 2u);
  holder.Exec("ROLLBACK");
}

// A failure a row's visit returns ends every range's read and is the result.
TEST(ScanBasisTest, AFailedRowEndsTheRead) {
  const std::string path = MakeTempDir() + "/state.db";
  auto store = OpenStore(path);
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 50; ++i) {
    const std::string id = fmt::format("f{:04}", i);
    ASSERT_TRUE(store->UpsertAsset(Asset("r/" + id + ".jpg", {Member(id)})).has_value());
  }
  class Failing : public Lines {
   public:
    Failing() : Lines(3) {}
    base::Result<void> MemberIn(size_t range, const MemberRecord& member) override {
      if (range == 1) return std::unexpected(base::Error::New("visit failed"));
      return Lines::MemberIn(range, member);
    }
  } failing;
  auto read = store->VisitScanBasis(failing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "visit failed");
}

}  // namespace
}  // namespace korvalin::state
