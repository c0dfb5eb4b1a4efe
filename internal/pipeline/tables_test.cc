#include "internal/pipeline/tables.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::pipeline {
namespace {

using state::fixtures::Asset;
using state::fixtures::MakeTempDir;
using state::fixtures::Member;
using state::fixtures::Must;
using state::fixtures::OpenStore;
using state::fixtures::RawDb;

std::string Line(const StoredAsset& a) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", a.key, a.revision,
                     a.primary_file_id, a.kind, a.time_source, a.make, a.model, a.lens, a.software,
                     a.content_kind, a.display_issue, a.taken_at,
                     a.location ? a.location->latitude : -999.0, a.is_live_photo,
                     a.screen_recording, a.groups_empty, a.software_read, a.first, a.count);
}

std::string Line(const StoredMember& m) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", m.file_id, m.role, m.sha256,
                     m.thumbnail, m.thumb_error, m.phash_version, m.width, m.height,
                     m.duration_millis, m.ahash, m.dhash, m.block_means[3], m.asset);
}

// Every row, every asset's members and every lookup, as the run reads them.
std::vector<std::string> Everything(const StoredCatalog& catalog, size_t assets, size_t members) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < assets; ++i) {
    const StoredAsset asset = catalog.asset(i);
    lines.push_back(Line(asset));
    for (uint32_t m : catalog.MembersOf(asset)) lines.push_back(fmt::format("  {}", m));
    const auto found = catalog.FindAsset(asset.key);
    lines.push_back(found ? Line(*found) : "not found");
  }
  for (uint32_t i = 0; i < members; ++i) {
    const StoredMember member = catalog.member(i);
    lines.push_back(Line(member));
    const auto found = catalog.FindMember(member.file_id);
    lines.push_back(found ? Line(*found) : "not found");
  }
  return lines;
}

// The catalog read in ranges of rows is the catalog read in one go: the same
// rows at the same places, the same members per asset and lookups, also with
// gaps in the rows, members of assets that are gone, more ranges than rows,
// and texts filling more than one block of an arena per range.
TEST(StoredCatalogTest, ReadInRangesIsTheCatalogReadInOneGo) {
  const std::string path = MakeTempDir() + "/state.db";
  auto store = OpenStore(path);
  ASSERT_NE(store, nullptr);
  RawDb raw(path);
  const auto read = [&store](size_t ranges) {
    return Must(StoredCatalog::Read(*store, nullptr, ranges));
  };
  const auto expect_same = [&](size_t assets, size_t members) {
    const auto one_go = read(1);
    ASSERT_NE(one_go, nullptr);
    const std::vector<std::string> whole = Everything(*one_go, assets, members);
    for (size_t ranges : {2, 3, 7}) {
      SCOPED_TRACE(fmt::format("{} ranges", ranges));
      const auto in_ranges = read(ranges);
      ASSERT_NE(in_ranges, nullptr);
      EXPECT_EQ(Everything(*in_ranges, assets, members), whole);
    }
  };

  expect_same(0, 0);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(store->UpsertAsset(Asset("r/one.jpg", {Member("f-one")})).has_value());
  expect_same(1, 1);

  // Several members an asset, their ids out of order; long texts, so that
  // each range's arena takes several blocks.
  const std::string long_text(300000, 'x');
  for (int i = 0; i < 120; ++i) {
    state::AssetRecord asset = Asset(fmt::format("r/{:03}.heic", i), {});
    asset.camera.lens = fmt::format("{}{}", i, long_text);
    asset.members.push_back(Member(fmt::format("{:x}-b", i * 7919)));
    if (i % 3 == 0) asset.members.push_back(Member(fmt::format("{:x}-a", i * 7919), "liveVideo"));
    asset.primary_file_id = asset.members.front().file_id;
    ASSERT_TRUE(store->UpsertAsset(asset).has_value());
  }
  raw.Exec("DELETE FROM assets WHERE rowid % 9 = 4");  // their members stay
  raw.Exec("DELETE FROM members WHERE rowid BETWEEN 30 AND 45");
  raw.Exec(
      "INSERT INTO camera_software_read(file_id, revision) "
      "SELECT primary_file_id, revision FROM assets WHERE rowid % 2 = 0");
  const size_t assets = static_cast<size_t>(raw.Int("SELECT count(*) FROM assets"));
  const size_t members = static_cast<size_t>(raw.Int("SELECT count(*) FROM members"));
  expect_same(assets, members);
}

}  // namespace
}  // namespace korvalin::pipeline
