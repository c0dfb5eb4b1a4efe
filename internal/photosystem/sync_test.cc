// The import end to end: the real tool over a library the test writes, a
// real catalog, real thumbnails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/log.h"
#include "internal/photosystem/photosystem.h"
#include "internal/state/store.h"
#include "internal/thumbnails/thumbnails.h"
#include "photoskit/photolibrary/photolibrary_testing.h"
#include "testing/file_stamp.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace korvalin::photosystem {
namespace {

using photolibrary::fixtures::Entries;
using photolibrary::fixtures::ImageAsset;
using photolibrary::fixtures::JSON;
using photolibrary::fixtures::LibraryDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::string Tool() { return photolibrary::fixtures::PhotosToolPath(); }

// listed, upserted, thumb_ok, thumb_err, skipped.
std::vector<int64_t> Counts(const SyncResult& result) {
  return {result.listed, result.upserted, result.thumb_ok, result.thumb_err, result.skipped};
}

// Builds the key as the import does, so that tests can look assets up by local identifier.
std::string Key(std::string_view id) { return std::string(kPathPrefix) + EncodeLocalID(id); }

// Each test gets its own temporary directory holding a photo library, a data directory and an open
// catalog. Tests fill library_, run MustSync or Sync with Options(), and then look at the catalog
// and the files left behind.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVALIN_PHOTOS_LIBRARY", library_.Path().c_str(), 1);
    // "3" lets the tool list the library; with "0", as the last test shows, listing fails for want
    // of authorization.
    library_.Authorize("3");
    auto store = state::Store::Open(data_ + "/state.db");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
  }

  // The options point at store_ and capture this, so they must not outlive the test. Staging
  // directory and edge lengths keep their defaults.
  SyncOptions Options() {
    return {
        .store = store_.get(),
        .helper = {.bin = Tool()},
        .thumb_dir = thumbs_,
        .progress = [this](int64_t done, int64_t total) { progress_.emplace_back(done, total); }};
  }

  SyncResult MustSync(const SyncOptions& options) {
    // Cleared so that progress_ holds the calls of the latest run alone.
    progress_.clear();
    SyncResult result = Sync(base::CancelToken(), options);
    EXPECT_TRUE(result.Ok()) << result.error->Message();
    return result;
  }

  std::map<std::string, state::AssetRecord> Assets() {
    std::map<std::string, state::AssetRecord> by_key;
    auto assets = store_->ReadAssets();
    EXPECT_TRUE(assets.has_value());
    for (state::AssetRecord& asset : *assets) by_key[asset.key] = std::move(asset);
    return by_key;
  }

  uint64_t Generation() {
    auto generation = store_->ReadGeneration();
    EXPECT_TRUE(generation.has_value());
    return generation.value_or(0);
  }

  // The tool behind a script that notes each command word in `log`.
  std::string LoggingTool(const std::string& log) const {
    const std::string path = temp_.File("logging-tool");
    // exec hands over to the real tool with all arguments, so its output and exit status reach the
    // caller unchanged. Both paths stand in single quotes and must not contain one.
    thumbnails::fixtures::WriteAll(
        path, "#!/bin/sh\necho \"$1\" >> '" + log + "'\nexec '" + Tool() + "' \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Must stay the first member: the paths below are built from it, and being destroyed last it
  // outlives the open store.
  korvalin::fixtures::ScopedTempDir temp_{"photosync"};
  LibraryDir library_{temp_.File("Photos")};
  std::string data_ = temp_.File("data");
  // Being inside data_, it makes the default staging directory a sibling within data_, where the
  // tests look for leftovers.
  std::string thumbs_ = data_ + "/thumbnails";
  std::unique_ptr<state::Store> store_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(SyncTest, ImportsEachItemAsAOneMemberAsset) {
  // Larger than the default export edge of 1024, so the catalog is expected to hold 1024x512, the
  // size of the rendition, not 1600x800.
  JSON wide = ImageAsset("W/L0/001", library_.Photo("wide.jpg", 1600, 800), 1000, 1600, 800);
  // The fraction is dropped, not rounded: the expected revision is "pk-2000".
  wide["modificationDate"] = 2000.9;
  library_.Add(wide);
  // Without either date the item is still imported, with 0 for both times and the revision "pk-0".
  JSON undated = ImageAsset("U/L0/001", library_.Photo("small.jpg", 300, 200), 0, 300, 200);
  undated.erase("creationDate");
  undated.erase("modificationDate");
  library_.Add(undated);
  ASSERT_EQ(thumbnails::fixtures::RunTool(korvalin::fixtures::FfmpegVideoArgs(
                library_.File("clip.mov"), "1", "160x120", "mov", {})),
            "");
  // The 500 is expected back twice, as taken_at and in the revision "pk-500".
  JSON video = ImageAsset("V/L0/001", "clip.mov", 500, 160, 120);
  video["mediaType"] = "video";
  // Seconds here, milliseconds in the catalog: 1.25 becomes 1250.
  video["duration"] = 1.25;
  video["resources"] = JSON::array({{{"type", 2}, {"file", "clip.mov"}}});
  library_.Add(video);
  // Hidden items do not reach the listing, so this one is missing from listed and is not counted
  // as skipped either.
  JSON hidden = ImageAsset("H/L0/001", "wide.jpg", 3);
  hidden["hidden"] = true;
  library_.Add(hidden);

  const SyncResult result = MustSync(Options());

  EXPECT_THAT(Counts(result), ElementsAre(3, 3, 3, 0, 0));
  EXPECT_THAT(progress_, ElementsAre(Pair(0, 3), Pair(1, 3), Pair(2, 3), Pair(3, 3)));
  // width and height are those of the exported rendition; thumb_width is the longer edge of the
  // thumbnail file on disk.
  struct Want {
    std::string id;
    std::string revision;
    std::string kind;
    int64_t taken_at;
    int64_t width, height, duration_millis;
    int64_t mod_time;
    int thumb_width;
  };
  // Only the first picture is larger than the thumbnail edge, so its thumbnail shrinks to 384
  // while 300 and 160 stay as they are.
  const Want kWants[] = {
      {"U/L0/001", "pk-0", "image", 0, 300, 200, 0, 0, 300},
      {"W/L0/001", "pk-2000", "image", 1000, 1024, 512, 0, 2000, 384},
      {"V/L0/001", "pk-500", "video", 500, 160, 120, 1250, 500, 160},
  };
  std::map<std::string, state::AssetRecord> assets = Assets();
  ASSERT_EQ(assets.size(), 3u);
  auto loaded = store_->LoadRecords();
  ASSERT_TRUE(loaded.has_value());
  std::map<std::string, identity::Record> records;
  for (identity::Record& record : *loaded) records[record.file_id] = record;
  std::vector<std::string> thumbnails;
  for (const Want& want : kWants) {
    SCOPED_TRACE(want.id);
    const std::string key = Key(want.id);
    const std::string file_id = FileID(want.id);
    ASSERT_TRUE(assets.contains(key));
    const state::AssetRecord& asset = assets[key];
    EXPECT_EQ(asset.revision, want.revision);
    EXPECT_EQ(asset.primary_file_id, file_id);
    EXPECT_EQ(asset.kind, want.kind);
    EXPECT_EQ(asset.taken_at, want.taken_at);
    EXPECT_EQ(asset.time_source, "photosystem");
    EXPECT_FALSE(asset.is_live_photo);
    ASSERT_EQ(asset.members.size(), 1u);
    const state::MemberRecord& member = asset.members[0];
    EXPECT_EQ(member.file_id, file_id);
    EXPECT_EQ(member.role, "still");
    EXPECT_EQ(member.sha256.size(), 64u);
    EXPECT_EQ(member.width, want.width);
    EXPECT_EQ(member.height, want.height);
    EXPECT_EQ(member.duration_millis, want.duration_millis);
    EXPECT_EQ(member.thumbnail, thumbnails::StillFilename(file_id, member.sha256));
    // IngestOne puts path, modification time and size in the file record, not in the member, yet
    // they are expected when the asset is read back.
    EXPECT_EQ(member.path, key);
    EXPECT_EQ(member.mod_time, want.mod_time);
    EXPECT_GT(member.size, 0);
    EXPECT_EQ(records[file_id].content_hash, member.sha256);
    const auto thumb = thumbnails::fixtures::DecodeJPEGFile(thumbs_ + "/" + member.thumbnail);
    EXPECT_EQ(std::max(thumb.width, thumb.height), want.thumb_width);
    thumbnails.push_back(member.thumbnail);
  }
  std::sort(thumbnails.begin(), thumbnails.end());
  // An exact match of the directory also shows that no ".tmp.jpg" file was left.
  EXPECT_EQ(Entries(thumbs_), thumbnails);
  // The staging directory is gone; the -shm and -wal files belong to SQLite while the catalog is
  // open.
  EXPECT_THAT(Entries(data_),
              UnorderedElementsAre("state.db", "state.db-shm", "state.db-wal", "thumbnails"));
}

TEST_F(SyncTest, ASecondImportExportsOnlyWhatChanged) {
  // Identifier and creation date stay the same between calls, so the modification date is what
  // makes a revision differ.
  const auto added = [&](std::string id, double modified) {
    JSON asset = ImageAsset(id, library_.Photo(id + ".jpg", 120, 90), 100);
    asset["modificationDate"] = modified;
    return asset;
  };
  library_.Add(added("A", 100));
  library_.Add(added("B", 200));
  const std::string log = temp_.File("calls.log");
  SyncOptions options = Options();
  options.helper.bin = LoggingTool(log);
  ASSERT_EQ(MustSync(options).upserted, 2);
  const uint64_t generation = Generation();
  const std::string thumb_b = thumbs_ + "/" + Assets()[Key("B")].members[0].thumbnail;
  // Taken before the second import, to show that the thumbnail of an unchanged item is not
  // rewritten.
  const korvalin::fixtures::FileStamp stamp_b = korvalin::fixtures::Stamp(thumb_b);

  const SyncResult again = MustSync(options);

  EXPECT_THAT(Counts(again), ElementsAre(2, 0, 0, 0, 2));
  // Skipping every item leaves the generation alone; it rises further down, once B is stored
  // again.
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(korvalin::fixtures::Stamp(thumb_b), stamp_b);

  // A new modification date is a new revision of the same item.
  std::filesystem::remove(library_.File("assets.jsonl"));
  // The listing was removed and is written anew: A returns with its old date and is skipped, while
  // B moves from 200 to 250.
  library_.Add(added("A", 100));
  library_.Add(added("B", 250));
  const SyncResult changed = MustSync(options);

  EXPECT_THAT(Counts(changed), ElementsAre(2, 1, 1, 0, 1));
  EXPECT_GT(Generation(), generation);
  const state::AssetRecord b = Assets()[Key("B")];
  EXPECT_EQ(b.revision, "pk-250");
  EXPECT_EQ(b.primary_file_id, FileID("B"));
  // Each run makes one list call and one export call, however many items it exports. The second
  // run has an export call too, since the session opens before revisions are compared.
  EXPECT_THAT(thumbnails::fixtures::ReadAll(log),
              "list\nexport-jpeg-stream\nlist\nexport-jpeg-stream\nlist\nexport-jpeg-stream\n");
}

TEST_F(SyncTest, CloudItemsAreSkippedAndFailuresCounted) {
  library_.Add(ImageAsset("ok", library_.Photo("ok.jpg", 40, 30), 1));
  // Reuses the picture that "ok" exports without trouble, so the outcome comes from the flag and
  // not from the file.
  JSON cloud = ImageAsset("cloud", "ok.jpg", 2);
  cloud["cloudOnly"] = true;
  library_.Add(cloud);
  JSON broken = ImageAsset("broken", "ok.jpg", 3);
  broken["renderError"] = "the picture is damaged";
  library_.Add(broken);
  // The first "ok" has put its revision in the map Sync keeps in memory, so this one is skipped
  // without a second export.
  library_.Add(ImageAsset("ok", "ok.jpg", 1));  // listed twice
  std::vector<std::string> logged;
  // Guards logged in case a line is written from another thread.
  std::mutex mu;
  base::LogCapture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });

  const SyncResult result = MustSync(Options());

  // Four are listed: the first "ok" is stored, "broken" is the one error, and "cloud" and the
  // repeated "ok" make the two skipped.
  EXPECT_THAT(Counts(result), ElementsAre(4, 1, 1, 1, 2));
  // The exact match also shows that a cloud-only item is skipped without a log line.
  EXPECT_THAT(logged, ElementsAre("photosystem: ingest failed id=broken: photosystem export: the "
                                  "picture is damaged"));
  EXPECT_THAT(Assets(), ElementsAre(Pair(Key("ok"), ::testing::_)));
}

TEST_F(SyncTest, StillsOnlyLeavesVideosOutBeforeAnyExport) {
  for (const char* id : {"V1", "V2"}) {
    // The test never creates v.mov; that goes unnoticed because nothing tries to export it.
    JSON video = ImageAsset(id, "v.mov", 1);
    video["mediaType"] = "video";
    library_.Add(video);
  }
  const std::string log = temp_.File("calls.log");
  SyncOptions options = Options();
  options.helper.bin = LoggingTool(log);
  options.stills_only = true;

  const SyncResult result = MustSync(options);

  EXPECT_THAT(Counts(result), ElementsAre(2, 0, 0, 0, 2));
  // The total counts what is left after videos are dropped, so the single call reports 0 of 0.
  EXPECT_THAT(progress_, ElementsAre(Pair(0, 0)));
  // No export command appears, because Sync returns before opening a session.
  EXPECT_EQ(thumbnails::fixtures::ReadAll(log), "list\n");
  EXPECT_THAT(Assets(), IsEmpty());
}

TEST_F(SyncTest, FailuresEndTheImportAndLeaveNoStaging) {
  library_.Add(ImageAsset("A", library_.Photo("a.jpg", 40, 30), 1));
  library_.Add(ImageAsset("B", "a.jpg", 2));
  // A plain file where a directory is needed makes creating the thumbnail directory below it fail.
  thumbnails::fixtures::WriteAll(temp_.File("file"), "");
  // Shared by all cases and never reset, so the case that cancels must stay last in the table.
  base::CancelSource cancel;
  struct Case {
    const char* name;
    SyncOptions options;
    std::string want;
    int64_t upserted = 0;
    std::string authorization = "3";
  };
  SyncOptions no_store = Options();
  no_store.store = nullptr;
  SyncOptions no_thumbs = Options();
  no_thumbs.thumb_dir = "";
  SyncOptions blocked = Options();
  blocked.thumb_dir = temp_.File("file/thumbnails");
  SyncOptions cancelling = Options();
  cancelling.staging_dir = temp_.File("own-staging");
  // Fires once A is done, so Sync stops at its check before B, with one asset stored.
  cancelling.progress = [&](int64_t done, int64_t) {
    if (done == 1) cancel.Cancel();
  };
  // The first three cases fail before staging exists; the last two fail after it was made and so
  // exercise its removal.
  const Case kCases[] = {
      {"no store", no_store, "photosystem: store nil"},
      {"no thumbnail directory", no_thumbs, "photosystem: thumb dir empty"},
      {"thumbnail directory blocked", blocked, "mkdir " + temp_.File("file") + ": not a directory"},
      {"not authorized", Options(),
       "photosystem list: exit status 3 (photos authorization required (status=0))", 0, "0"},
      {"cancelled", cancelling, "context canceled", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set for every case, as the library keeps the value of the case before.
    library_.Authorize(c.authorization);

    const SyncResult result = Sync(cancel.Token(), c.options);

    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.error->Message(), c.want);
    EXPECT_EQ(base::Is(*result.error, ErrCanceled), c.want == "context canceled");
    // A failed import still reports what it stored before it stopped.
    EXPECT_EQ(result.upserted, c.upserted);
    EXPECT_THAT(Entries(data_), ::testing::Not(::testing::Contains("photosystem-staging")));
    // A staging directory named by the caller is removed just like the default one.
    EXPECT_FALSE(std::filesystem::exists(temp_.File("own-staging")));
  }
}

}  // namespace
}  // namespace korvalin::photosystem
