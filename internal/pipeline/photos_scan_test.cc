// A scan beside imported Photos items: the items are never walked, and a
// scan must leave them to the Photos import.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/cancel.h"
#include "internal/photosystem/photosystem.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/run_test_support.h"
#include "internal/state/store.h"
#include "photoskit/photolibrary/photolibrary_testing.h"

namespace korvalin::pipeline {
namespace {

using ::testing::IsEmpty;

// Runs import, scan, import, scan, and holds most checks until the end. The second import shows
// whether the first scan disturbed the items, and the second scan repeats the test on a catalog
// that has been through both.
TEST(PhotosScanTest, AScanLeavesImportedPhotosItemsAlone) {
  fixtures::Tree tree;
  tree.JPEG("2023/a.jpg", "2023:07:01 12:30:00");
  photolibrary::fixtures::LibraryDir library(tree.Base() + "/Photos");
  library.Authorize("3");
  for (const char* id : {"P1/L0/001", "P2/L0/001"}) {
    library.Add(photolibrary::fixtures::ImageAsset(id, library.Photo("p.jpg", 90, 60), 100));
  }
  ::setenv("KORVALIN_PHOTOS_LIBRARY", library.Path().c_str(), 1);
  // This one connection stays open across the scans and serves both imports and the later reads,
  // so the checks see what the runs left in state.db.
  auto store = state::Store::Open(tree.StatePath());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  const photosystem::SyncOptions options = {
      .store = store->get(),
      .helper = {.bin = photolibrary::fixtures::PhotosToolPath()},
      .thumb_dir = tree.Data() + "/thumbnails"};
  const photosystem::SyncResult imported = photosystem::Sync(base::CancelToken(), options);
  ASSERT_TRUE(imported.Ok()) << imported.error->Message();
  // Both items must really be in the catalog first, or the zero counts checked later would prove
  // nothing.
  ASSERT_EQ(imported.upserted, 2);

  auto scanned = pipeline::Run(tree.Anonymous());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
  // Read after the first scan and compared after the last one, so a single equality covers both
  // the repeated import and the unchanged rescan.
  const uint64_t generation = *(*store)->ReadGeneration();
  const photosystem::SyncResult again = photosystem::Sync(base::CancelToken(), options);
  auto rescanned = pipeline::Run(tree.Anonymous());
  ASSERT_TRUE(rescanned.has_value()) << rescanned.error().Message();

  EXPECT_THAT(scanned->missing, IsEmpty());
  EXPECT_THAT(rescanned->missing, IsEmpty());
  EXPECT_THAT(*(*store)->ReadMissingRows(), IsEmpty());
  ASSERT_TRUE(again.Ok()) << again.error->Message();
  // Of the two items, 0 written and 2 skipped: the import still finds both as it stored them.
  EXPECT_EQ(again.upserted, 0);
  EXPECT_EQ(again.skipped, 2);
  EXPECT_EQ(*(*store)->ReadGeneration(), generation);
  auto assets = (*store)->ReadAssets();
  ASSERT_TRUE(assets.has_value());
  int photos_items = 0;
  for (const state::AssetRecord& asset : *assets) {
    // Passes over the asset of the walked 2023/a.jpg, which has no such prefix.
    if (!asset.key.starts_with(photosystem::kPathPrefix)) continue;
    ++photos_items;
    // Fatal on purpose, since the next line indexes the first member.
    ASSERT_EQ(asset.members.size(), 1u) << asset.key;
    EXPECT_EQ(asset.members[0].path, asset.key);
  }
  // Without this count the loop would also pass on a catalog that had lost both items.
  EXPECT_EQ(photos_items, 2);
}

// A walked file that looks like a Photos item to the identity rules (same
// size and second, path not walked) must not take over the item's id.
TEST(PhotosScanTest, AWalkedFileNeverTakesAPhotosItemsID) {
  fixtures::Tree tree;
  photolibrary::fixtures::LibraryDir library(tree.Base() + "/Photos");
  library.Authorize("3");
  library.Add(photolibrary::fixtures::ImageAsset("P1/L0/001", library.Photo("p.jpg", 90, 60), 100));
  ::setenv("KORVALIN_PHOTOS_LIBRARY", library.Path().c_str(), 1);
  auto store = state::Store::Open(tree.StatePath());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  const photosystem::SyncResult imported = photosystem::Sync(
      base::CancelToken(), {.store = store->get(),
                            .helper = {.bin = photolibrary::fixtures::PhotosToolPath()},
                            .thumb_dir = tree.Data() + "/thumbnails"});
  ASSERT_TRUE(imported.Ok()) << imported.error->Message();
  auto records = (*store)->LoadRecords();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  // A copy, not a reference: `records` is assigned anew after the scan, which would leave a
  // reference dangling.
  const identity::Record item = records->front();
  // Only the length matters here; the bytes are filler, not a JPEG.
  tree.Write("2023/look-alike.jpg", std::string(static_cast<size_t>(item.size), 'x'));
  // Must follow the write, which sets the modification time to now.
  tree.SetMtime("2023/look-alike.jpg", item.mod_time);

  auto scanned = pipeline::Run(tree.Anonymous());

  ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
  records = (*store)->LoadRecords();
  ASSERT_TRUE(records.has_value());
  // One record each for the item and the file; a takeover that moved the item's record to the new
  // path would leave just one.
  ASSERT_EQ(records->size(), 2u);
  for (const identity::Record& record : *records) {
    if (record.path == item.path) {
      EXPECT_EQ(record.file_id, item.file_id);
    } else {
      EXPECT_EQ(record.path, "2023/look-alike.jpg");
      EXPECT_NE(record.file_id, item.file_id);
    }
  }
}

}  // namespace
}  // namespace korvalin::pipeline
