/*
 * Runs the scan driver over small generated photo trees and compares the returned manifest,
 * manifest.json, the thumbnails and the rows of the state database. A test builds files in its
 * temporary tree, takes a Config from it, runs it once or several times and then reopens the store
 * to see what was kept. Hooks supply a clock, cancel at a chosen task or move a root away in
 * mid-run, while a log of capture-time reads shows which files a rescan built again. Two further
 * tests check, without a run, how walked files are matched with their earlier records.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/cancel.h"
#include "internal/base/log.h"
#include "internal/capturetime/capturetime.h"
#include "internal/catalog/catalog.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/run_internal.h"
#include "internal/pipeline/run_test_support.h"
#include "internal/pipeline/tables.h"
#include "internal/state/store.h"
#include "internal/state/store_test_support.h"
#include "testing/file_stamp.h"
#include "testing/temp_dir.h"

namespace korvalin::pipeline {
namespace {

using fixtures::Tree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// 2023-07-01 12:30:00 +08:00.
constexpr int64_t kExifTime = 1688185800;

// The caller owns the store. Tests that run the driver again drop it first, with reset() or by
// using it as a temporary, so that their own connection is not open during the run. The streamed
// message is evaluated on failure alone, so error() is not called on a result that holds a store.
std::unique_ptr<state::Store> OpenStore(const Tree& tree) {
  auto store = state::Store::Open(tree.StatePath());
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return std::move(*store);
}

// Runs one task at a time and cancels the run as its fourth task starts.
base::Result<manifest::Manifest> RunCancelledAtTheFourthTask(Config config) {
  // Lives on this frame, which is enough: RunWithHooks returns before the source and the hooks
  // that refer to it go away.
  base::CancelSource cancel;
  // One worker makes the point of cancellation exact: tasks 0, 1 and 2 have ended when index 3
  // starts. With more workers, the number of stored assets and the files left to read, which the
  // callers check, would vary from run to run.
  config.workers = 1;
  config.cancel = cancel.Token();
  RunHooks hooks;
  hooks.task_started = [&](int, size_t index) {
    if (index == 3) cancel.Cancel();
  };
  return RunWithHooks(config, hooks);
}

// The files runs read for their capture time, by path below the photos.
struct ReadLog {
  // Asset tasks may read capture times at the same time, so an insert needs the lock. Tests clear
  // and compare the set between runs, when no task is left, and take no lock for it.
  std::mutex mu;
  // A multiset, so that a file read twice in one run counts twice and breaks an equality check
  // that a plain set would pass.
  std::multiset<std::string> reads;  // guarded by mu while a run reads

  // Puts a recorder in front of the real capture function, whose result is passed on unchanged.
  // The callback keeps a pointer to this log, so the log must outlive the runs made with the
  // config, copies of it included; the photos path is copied into the callback.
  void Watch(Config& config, const std::string& photos) {
    config.capture = [this, photos](const std::string& path) {
      {
        // The inner block gives the lock up before Capture runs, so the recorder does not make
        // parallel tasks wait for one another's file reads.
        std::lock_guard lock(mu);
        // Assumes that the path lies below the photos directory and cuts that prefix with its
        // slash: with photos "/photos", 7 characters long, "/photos/a/x.png" is cut at 8 and
        // leaves "a/x.png".
        reads.insert(path.substr(photos.size() + 1));
      }
      return capturetime::Capture(path);
    };
  }
};

// The config is copied into the run, so a test can use one const Config for several runs. A failed
// run is recorded as a test failure and gives an empty manifest; the test goes on, and its later
// checks of the assets then fail as well.
manifest::Manifest MustRun(const Config& config, const RunHooks& hooks = {}) {
  auto got = RunWithHooks(config, hooks);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? std::move(*got) : manifest::Manifest{};
}

// The pointer leads into the given manifest and stays good as long as that manifest lives
// unchanged. Null means that no asset has the key, which most callers assert before they look
// further when the asset's presence is itself in question.
const manifest::Asset* FindAsset(const manifest::Manifest& m, std::string_view key) {
  for (const manifest::Asset& a : m.assets) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

// Since a map is ordered by its keys, walking the result visits the ids in byte order of their
// paths; the test of fresh ids relies on this.
std::map<std::string, std::string> IDsByPath(state::Store& store) {
  std::map<std::string, std::string> ids;
  // Named rather than put into the loop head: before C++23 a range-for does not keep alive the
  // temporary result that the dereferenced vector lives in.
  const std::vector<identity::Record> records = *store.LoadRecords();
  for (const identity::Record& r : records) ids[r.path] = r.file_id;
  return ids;
}

using korvalin::fixtures::FileStamp;
using korvalin::fixtures::Stamp;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Pins the local time zone for the length of each test, since capture times without an offset are
// read in it. GoogleTest makes a new fixture object for each test, so no test sees another's tree.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned. No value
    // records that TZ was not set at all, a state TearDown must bring back with unsetenv, because
    // an empty TZ does not mean the same as none.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Runs after a failed assertion too, so a zone set by a test, as CaptureTimeSources does, does
  // not leak into the next one. The closing tzset makes the C library take up the restored value.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  Tree tree_;
  std::optional<std::string> saved_tz_;
};

TEST_F(RunTest, AnonymousRootWritesCatalogAndManifest) {
  tree_.JPEG("2023/IMG_1.JPG", "2023:07:01 12:30:00", "+08:00");
  tree_.PNG("2023/b.png");
  std::vector<std::string> log;
  // In place before the run, so that it also sees what is logged at the start; it stays until the
  // test ends, and the count of the face line below covers the whole run.
  base::LogCapture capture([&](std::string_view line) { log.emplace_back(line); });

  manifest::Manifest m = MustRun(tree_.Anonymous());

  EXPECT_EQ(m.root, tree_.Photos());
  EXPECT_THAT(m.roots, IsEmpty());
  EXPECT_EQ(m.device_id, "test-device");
  ASSERT_EQ(m.assets.size(), 2u);
  const manifest::Asset& jpeg = m.assets[0];
  EXPECT_EQ(jpeg.key, "2023/IMG_1");
  EXPECT_EQ(jpeg.kind, "image");
  // 12:30:00 at +08:00 is 04:30:00 UTC. That day starts at 1688169600, and 4.5 hours are 16200
  // seconds, which gives 1688185800.
  EXPECT_EQ(jpeg.time, kExifTime);
  EXPECT_EQ(jpeg.time_source, "exif");
  ASSERT_TRUE(jpeg.camera.has_value());
  EXPECT_EQ(jpeg.camera->make, "Canon");
  EXPECT_EQ(jpeg.content_kind, "memoryPhoto");
  ASSERT_EQ(jpeg.members.size(), 1u);
  const manifest::Member& member = jpeg.members[0];
  EXPECT_THAT(member.file_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The asset is referred to by the file id of its primary member; here that is its single one.
  EXPECT_EQ(jpeg.ref.source_item_id, member.file_id);
  EXPECT_EQ(jpeg.ref.source_id, "test-device");
  EXPECT_EQ(member.role, "still");
  // The content hash is part of the thumbnail's name, so changed content leads to a different
  // name, and a rescan has to remove the file under the old one.
  EXPECT_EQ(member.thumbnail,
            "thumbnails/" + member.file_id + "-orientation-v1-" + member.content_sha256 + ".jpg");
  EXPECT_EQ(member.thumbnail_revision, "orientation-v1-" + member.content_sha256);
  EXPECT_EQ(member.content_sha256, thumbnails::fixtures::SHA256Of(tree_.Path("2023/IMG_1.JPG")));
  EXPECT_EQ(member.width, 64);
  EXPECT_TRUE(Exists(tree_.Data() + "/" + member.thumbnail));
  EXPECT_EQ(m.summary.total, 2);
  EXPECT_EQ(m.summary.images, 2);
  EXPECT_EQ(m.summary.thumbnails, 2);
  EXPECT_EQ(m.summary.new_files, 2);

  const std::string written = thumbnails::fixtures::ReadAll(tree_.Data() + "/manifest.json");
  // Compared byte for byte: the file is the indented encoding of the returned manifest followed by
  // one newline.
  EXPECT_EQ(written, *manifest::EncodeManifest(m, true) + "\n");
  auto store = OpenStore(tree_);
  auto assets = *store->ReadAssets();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].members[0].phash_version, "phash-v1");
  EXPECT_EQ(*store->ReadRoots(), (state::RootMap{{"", tree_.Photos()}}));
  EXPECT_EQ(*store->ReadSummaryNew(), 2);
  EXPECT_EQ(*store->ReadGeneratedAt(), m.generated_at);
  EXPECT_EQ(*store->TimeAlgorithmVersion(), "exif-v4");
  // The call yields a result that holds an optional. One dereference takes the result and leaves
  // the optional to be checked; later tests use two at once, where the record is known to exist.
  auto status = *store->ScanStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, "done");
  EXPECT_TRUE(status->done);
  // Progress counts assets, and each of the two files is an asset of its own.
  EXPECT_EQ(status->processed, 2);
  EXPECT_EQ(status->total, 2);
  // No face engine here: the face phase only says so.
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "人脸：引擎不可用，跳过（设置 KV_FACE_MODELS + ORT_SHARED_LIBRARY，并以 "
                       "-tags faceonnx 构建）"),
            1);
}

TEST_F(RunTest, NamedRootsPrefixKeysAndListRoots) {
  tree_.JPEG("trips/a/IMG_1.JPG", "2023:07:01 12:30:00", "+08:00");
  tree_.PNG("home/x.png");

  // Trips is configured before Home, yet the manifest lists Home first: roots and assets come out
  // in order of name, not in the order of the configuration.
  manifest::Manifest m =
      MustRun(tree_.Configure({{"Trips", tree_.Path("trips")}, {"Home", tree_.Path("home")}}));

  EXPECT_EQ(m.root, "");
  ASSERT_EQ(m.roots.size(), 2u);
  EXPECT_EQ(m.roots[0].name, "Home");
  EXPECT_EQ(m.roots[1].name, "Trips");
  EXPECT_EQ(m.roots[1].path, tree_.Photos() + "/trips");
  ASSERT_EQ(m.assets.size(), 2u);
  EXPECT_EQ(m.assets[0].key, "Home/x");
  // An asset's key is the root's name, a slash and the path below the root without the extension;
  // the member's path, checked next, keeps the extension.
  EXPECT_EQ(m.assets[1].key, "Trips/a/IMG_1");
  EXPECT_EQ(m.assets[1].members[0].path, "Trips/a/IMG_1.JPG");
  EXPECT_FALSE(m.assets[1].members[0].thumbnail.empty());
}

// Each case takes the same valid configuration with one root and breaks one thing in it. The run
// has to refuse before it creates anything on disk, so a check moved behind the opening of the
// store would show up here.
TEST_F(RunTest, RunFailsBeforeOpeningAnything) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no device id", [](Config& c) { c.device_id = ""; }, "DeviceID 不能为空"},
      {"all roots missing",
       [this](Config& c) {
         // With several roots a missing one is merely skipped; the run fails when none is left,
         // and the message then names each of them.
         c.roots = {{"A", tree_.Base() + "/nowhere-a"}, {"B", tree_.Base() + "/nowhere-b"}};
       },
       "全部扫描根都不可用（2 个）：A, B"},
      {"the unnamed root missing",
       [this](Config& c) {
         c.roots = {};
         c.root = tree_.Base() + "/nowhere";
       },
       "全部扫描根都不可用（1 个）：" + tree_.Base() + "/nowhere"},
      {"only roots without overlap", [](Config& c) { c.only_roots = {"X"}; },
       "OnlyRoots 与可用根无交集：[X]"},
      {"cancelled before the start",
       [](Config& c) {
         // Static, so that the source is still there when the run asks its token, after this
         // lambda has returned.
         static base::CancelSource source;
         source.Cancel();
         c.cancel = source.Token();
       },
       "scan cancelled"},
  };
  tree_.PNG("a.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = tree_.Configure({{"A", tree_.Photos()}});
    c.change(config);

    auto got = pipeline::Run(config);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    // The cases share one tree, so a case that created the database or the data directory would
    // make the later ones fail here as well.
    EXPECT_FALSE(Exists(tree_.StatePath()));
    EXPECT_FALSE(Exists(tree_.Data()));
  }
}

// Every file below `dir` with its stamp.
std::map<std::string, FileStamp> StampTree(const std::string& dir) {
  std::map<std::string, FileStamp> stamps;
  // The iterator also yields subdirectories, so a directory that appeared or vanished shows in the
  // comparison too; `dir` itself is not among the entries.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    stamps[entry.path().string()] = Stamp(entry.path().string());
  }
  return stamps;
}

// While another scan holds the data directory's lock, a run fails at once
// and leaves every file of the data directory as it was, the first scan's
// as well as a rescan's; once the lock is free the same run goes through.
TEST_F(RunTest, RunWhileAnotherHoldsTheScanLockChangesNothing) {
  tree_.JPEG("a.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  const Config config = tree_.Anonymous();
  const std::string want_message =
      "另一个扫描正在使用同一数据目录 \"" + tree_.Data() + "\"，请等它结束后再试";
  // The first pass meets a data directory that no scan has filled; the second, one with a finished
  // catalog and a new photo waiting. In both, the refused run must leave no mark.
  for (bool rescan : {false, true}) {
    SCOPED_TRACE(rescan ? "rescan" : "first scan");
    if (rescan) {
      MustRun(config);
      tree_.JPEG("b.jpg", "2023:07:01 12:30:00", "+08:00", 2);
    }
    // Held until the end of the loop body, so the full run at the start of the second pass, and
    // the one after the loop, find the lock free again.
    auto held = ScanLock::Acquire(config.state_path);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    // Taken after the lock is acquired, so whatever acquiring it put into the directory belongs to
    // the state before the run.
    const std::map<std::string, FileStamp> before = StampTree(tree_.Data());

    auto got = pipeline::Run(config);

    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrScanRunning));
    EXPECT_EQ(got.error().Message(), want_message);
    EXPECT_EQ(StampTree(tree_.Data()), before);
  }

  manifest::Manifest after = MustRun(config);

  // Both photos are there: b.jpg, which the refused rescan did not take in, is picked up once the
  // lock is free.
  EXPECT_EQ(after.assets.size(), 2u);
}

// A caller that holds the lock across several runs hands it to each run,
// which then goes through and leaves the lock held; a lock of another data
// directory is no such handover.
TEST_F(RunTest, RunWithTheLockItsCallerHolds) {
  tree_.JPEG("a.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  Config config = tree_.Anonymous();
  auto held = ScanLock::Acquire(config.state_path);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // The config shares ownership of the lock from here on, so the lock stays held until the test
  // ends, however many runs copy the config.
  config.scan_lock = std::make_shared<const ScanLock>(std::move(*held));

  EXPECT_EQ(MustRun(config).assets.size(), 1u);
  // A second attempt fails even within the same process, which shows that the run before it did
  // not release the lock it was handed.
  auto again = ScanLock::Acquire(config.state_path);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrScanRunning));

  const std::string elsewhere = korvalin::fixtures::MakeTempDirUntilExit("other-data");
  auto foreign = ScanLock::Acquire(elsewhere + "/state.db");
  ASSERT_TRUE(foreign.has_value()) << foreign.error().Message();
  Config handed_wrong = tree_.Anonymous();
  // A valid lock, but of another data directory. This tree's own lock is still held through
  // `config`, so the run must end as it would for a competitor that brought no lock at all.
  handed_wrong.scan_lock = std::make_shared<const ScanLock>(std::move(*foreign));
  auto got = pipeline::Run(handed_wrong);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrScanRunning));
}

// A killed run leaves its thumbnail temporaries behind; the next run, which
// holds the lock and so knows no writer owns them, removes them before it
// writes, and leaves finished thumbnails and foreign files alone. The log
// says so before any line of the walk.
TEST_F(RunTest, TemporariesOfAKilledRunAreRemoved) {
  tree_.JPEG("a.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  tree_.PNG("b\\c.png");  // skipped by the walk, which logs it
  const Config config = tree_.Anonymous();
  manifest::Manifest first = MustRun(config);
  const std::string thumbs = tree_.Data() + "/thumbnails/";
  // The photo with the backslash in its name is skipped, so a.jpg is the single asset. The
  // reference leads into `first`, which lives to the end of the test.
  const std::string& id = first.assets[0].members[0].file_id;
  const std::vector<std::string> debris = {
      "." + id + ".jpg.0123456789abcdef.still.fedcba9876543210.tmp",
      id + ".jpg.0123456789abcdef.still",
      id + "-sdr-v2.0123456789abcdef.tmp.jpg",
  };
  for (const std::string& name : debris) thumbnails::fixtures::WriteAll(thumbs + name, "partial");
  thumbnails::fixtures::WriteAll(thumbs + "README.txt", "mine");
  // Stamped between the runs: an equal stamp at the end shows that the finished thumbnail was
  // neither removed nor written again.
  const FileStamp thumbnail = Stamp(tree_.Data() + "/" + first.assets[0].members[0].thumbnail);
  std::vector<std::string> log;
  base::LogCapture capture([&](std::string_view line) { log.emplace_back(line); });

  manifest::Manifest second = MustRun(config);

  // Gives the first log line with this beginning, or end(). Both results must be checked against
  // end() before their positions are compared, or a line that is absent would pass for one that
  // came last.
  const auto line_of = [&log](std::string_view start) {
    return std::find_if(log.begin(), log.end(),
                        [start](const std::string& line) { return line.starts_with(start); });
  };
  const auto removal = line_of("缩略图目录：已清理中断扫描留下的 3 个临时文件");
  const auto walk = line_of("跳过名称含反斜杠的条目");
  ASSERT_NE(removal, log.end());
  ASSERT_NE(walk, log.end());
  EXPECT_LT(removal, walk);
  for (const std::string& name : debris) EXPECT_FALSE(Exists(thumbs + name)) << name;
  EXPECT_TRUE(Exists(thumbs + "README.txt"));
  EXPECT_EQ(second.assets[0].members[0].thumbnail, first.assets[0].members[0].thumbnail);
  EXPECT_EQ(Stamp(tree_.Data() + "/" + second.assets[0].members[0].thumbnail), thumbnail);
}

// One root within the allowed ones does not save the run: a single root outside them fails it as a
// whole, unlike a root that is merely missing, which is skipped.
TEST_F(RunTest, RootOutsideTheAllowedRootsFailsTheRun) {
  tree_.PNG("a/x.png");
  tree_.PNG("b/y.png");
  Config config = tree_.Configure({{"A", tree_.Path("a")}, {"B", tree_.Path("b")}});
  config.allowed_roots = {tree_.Photos() + "/a"};

  auto got = pipeline::Run(config);

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), access::ErrOutsideAllowed));
}

// A volume that is away says nothing about its files, so they must not be reported missing. The
// run covers the remaining root and leaves the other one's catalog rows as they are.
TEST_F(RunTest, UnpluggedRootIsSkippedAndProtected) {
  tree_.PNG("a/x.png");
  tree_.PNG("b/y.png", 9, 9);
  const Config config = tree_.Configure({{"A", tree_.Path("a")}, {"B", tree_.Path("b")}});
  MustRun(config);
  const std::string unplugged = tree_.Base() + "/b-away";
  // Moving the whole directory out of the tree makes the root unavailable, which differs from a
  // root that is there and empty.
  std::filesystem::rename(tree_.Photos() + "/b", unplugged);
  // Read before the run and compared after it. The same generation shows that skipping B did not
  // count as a change to the catalog.
  uint64_t generation = *OpenStore(tree_)->ReadGeneration();

  manifest::Manifest m = MustRun(config);

  // The returned manifest holds what was scanned, so one asset here, while the catalog below still
  // has two.
  ASSERT_EQ(m.assets.size(), 1u);
  EXPECT_EQ(m.assets[0].key, "A/x");
  EXPECT_THAT(m.missing, IsEmpty());
  auto store = OpenStore(tree_);
  EXPECT_THAT(*store->SkippedRoots(), ElementsAre("B"));
  EXPECT_THAT(*store->ReadMissingRows(), IsEmpty());
  EXPECT_EQ(store->ReadAssets()->size(), 2u);  // B's asset is kept
  EXPECT_EQ(*store->ReadGeneration(), generation);
  // The skipped root keeps its configured directory.
  EXPECT_EQ((*store->ReadRoots())["B"], tree_.Photos() + "/b");
}

// A scan of chosen roots may judge those roots alone. It clears the missing entry of a file that
// is back in B, but has no say over A, whose entry must survive.
TEST_F(RunTest, PartialScanKeepsOtherRootsMissingEntries) {
  tree_.PNG("a/x.png");
  tree_.PNG("b/y.png", 9, 9);
  Config config = tree_.Configure({{"A", tree_.Path("a")}, {"B", tree_.Path("b")}});
  MustRun(config);
  std::filesystem::remove(tree_.Path("a/x.png"));
  std::filesystem::remove(tree_.Path("b/y.png"));
  // A full run with both files gone records one missing row for each root; these rows are the
  // starting point for the partial scan.
  MustRun(config);
  auto store = OpenStore(tree_);
  ASSERT_EQ(store->ReadMissingRows()->size(), 2u);
  store.reset();
  tree_.PNG("b/y.png", 9, 9);  // back again: it keeps its record
  tree_.PNG("b/z.png", 3, 3);
  config.only_roots = {"B"};
  config.status_current_root = "B";
  config.status_roots = {{.name = "A", .path = "", .state = "done"},
                         {.name = "B", .path = "", .state = "running"}};

  manifest::Manifest m = MustRun(config);

  // Only z.png counts as new. y.png is back at its recorded path and keeps its id, although it was
  // listed as missing.
  EXPECT_EQ(m.summary.new_files, 1);
  store = OpenStore(tree_);
  auto missing = *store->ReadMissingRows();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].path, "A/x.png");
  // The stored count is still that of the second full run, which found nothing new; the 1 of the
  // partial scan appears in its returned manifest alone.
  EXPECT_EQ(*store->ReadSummaryNew(), 0);  // a partial scan leaves it
  auto status = **store->ScanStatus();
  ASSERT_EQ(status.roots.size(), 2u);
  // The status entry of the current root, B, receives the run's counts: two assets, y and z.
  EXPECT_EQ(status.roots[1].processed, 2);
  EXPECT_EQ(status.roots[1].total, 2);
}

// The two pairs have the same capture times and the movie one second after the still; they differ
// in the movie's length. The 2.5 second movie joins its still as a live photo, the 6 second one
// becomes an asset of its own.
TEST_F(RunTest, LivePhotoPairAndSplit) {
  tree_.JPEG("IMG_1.JPG", "2023:07:01 12:30:00", "+08:00", 1);
  ASSERT_EQ(tree_.Video("IMG_1.MOV", 2.5, "2023-07-01T04:30:01Z"), "");
  tree_.JPEG("IMG_2.JPG", "2023:07:01 12:30:00", "+08:00", 2);
  ASSERT_EQ(tree_.Video("IMG_2.MOV", 6, "2023-07-01T04:30:01Z"), "");

  manifest::Manifest m = MustRun(tree_.Anonymous());

  const manifest::Asset* live = FindAsset(m, "IMG_1");
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->is_live_photo);
  ASSERT_EQ(live->members.size(), 2u);
  EXPECT_EQ(live->members[0].role, "still");
  EXPECT_EQ(live->members[1].role, "liveVideo");
  EXPECT_EQ(live->members[1].thumbnail, "");
  EXPECT_EQ(live->members[1].content_sha256,
            thumbnails::fixtures::SHA256Of(tree_.Path("IMG_1.MOV")));
  // The movie of a live photo carries no duration in the manifest, so durations and the figures
  // made from them concern videos in their own right.
  EXPECT_EQ(live->members[1].duration_millis, 0);

  const manifest::Asset* still = FindAsset(m, "IMG_2");
  // The still already has the key "IMG_2", so the movie split off from it keeps its extension in
  // the key. A video without such a neighbour drops it, as "clip" from clip.mp4 does in another
  // test.
  const manifest::Asset* video = FindAsset(m, "IMG_2.MOV");
  ASSERT_NE(still, nullptr);
  ASSERT_NE(video, nullptr);
  EXPECT_FALSE(still->is_live_photo);
  ASSERT_EQ(still->members.size(), 1u);
  EXPECT_FALSE(video->is_live_photo);
  EXPECT_EQ(video->kind, "video");
  EXPECT_EQ(video->time_source, "container");
  // The container says 04:30:01 UTC, one second after the still's 12:30:00 at +08:00.
  EXPECT_EQ(video->time, kExifTime + 1);
  ASSERT_EQ(video->members.size(), 1u);
  EXPECT_EQ(video->members[0].role, "video");
  EXPECT_EQ(video->members[0].thumbnail, "thumbnails/" + video->members[0].file_id + "-sdr-v2.jpg");
  EXPECT_EQ(video->members[0].thumbnail_revision, "sdr-v2");
  // The length comes from an encoded file and need not be exactly six seconds, hence the tolerance
  // of 100 ms.
  EXPECT_NEAR(video->members[0].duration_millis, 6000, 100);
  EXPECT_EQ(m.summary.videos, 1);
}

TEST_F(RunTest, RawBesideJPEGIsOneAsset) {
  tree_.JPEG("IMG_3.JPG", "2023:07:01 12:30:00", "+08:00", 3);
  // JPEG bytes under a raw file's name: the role checked below follows the name, not the content.
  tree_.Write("IMG_3.DNG", fixtures::JPEGBytes(64, 48, {}, "", 4));

  manifest::Manifest m = MustRun(tree_.Anonymous());

  ASSERT_EQ(m.assets.size(), 1u);
  const manifest::Asset& a = m.assets[0];
  EXPECT_EQ(a.key, "IMG_3");
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_EQ(a.members[0].path, "IMG_3.DNG");
  EXPECT_EQ(a.members[0].role, "raw");
  EXPECT_EQ(a.members[1].role, "still");
  // The order of the members does not tell which one is primary: the raw file comes first, but the
  // asset refers to the still.
  EXPECT_EQ(a.ref.source_item_id, a.members[1].file_id);  // the JPEG is primary
  auto records = *OpenStore(tree_)->ReadAssets();
  ASSERT_EQ(records.size(), 1u);
  for (const state::MemberRecord& r : records[0].members) {
    // RAW content is not decoded: the member keeps the decoder's reason.
    const bool still = r.role == "still";
    EXPECT_EQ(r.thumbnail.empty(), !still) << r.role;
    EXPECT_EQ(r.thumb_error.empty(), still) << r.role;
    EXPECT_EQ(r.phash_version, still ? "phash-v1" : "") << r.role;
  }
  EXPECT_EQ(records[0].display_issue, "");
}

// Three runs over one tree: the first fills the catalog, the second must change nothing, and the
// third meets one file moved, one changed and one deleted beside one left alone.
TEST_F(RunTest, RescansKeepIdentityAndThumbnails) {
  tree_.JPEG("a/keep.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  tree_.JPEG("a/move.jpg", "2023:07:01 12:30:00", "+08:00", 2);
  tree_.JPEG("a/change.jpg", "2023:07:01 12:30:00", "+08:00", 3);
  tree_.JPEG("a/gone.jpg", "2023:07:01 12:30:00", "+08:00", 4);
  // Each file gets a modification time of its own. A move is recognised by size and time when the
  // path is new, so equal values could match a moved file with the wrong record.
  tree_.SetMtime("a/keep.jpg", 1600000001);
  tree_.SetMtime("a/move.jpg", 1600000002);
  tree_.SetMtime("a/change.jpg", 1600000003);
  tree_.SetMtime("a/gone.jpg", 1600000004);
  const Config config = tree_.Anonymous();
  manifest::Manifest first = MustRun(config);
  auto store = OpenStore(tree_);
  const uint64_t generation = *store->ReadGeneration();
  const auto ids = IDsByPath(*store);
  std::map<std::string, FileStamp> stamps;
  for (const manifest::Asset& a : first.assets) {
    // Keyed by asset, to show after the second run that each thumbnail is still the same file and
    // was not made again.
    stamps[a.key] = Stamp(tree_.Data() + "/" + a.members[0].thumbnail);
  }
  store.reset();

  // Unchanged: nothing moves.
  manifest::Manifest second = MustRun(config);

  store = OpenStore(tree_);
  EXPECT_EQ(*store->ReadGeneration(), generation);
  EXPECT_EQ(IDsByPath(*store), ids);
  EXPECT_EQ(second.summary.new_files, 0);
  for (const manifest::Asset& a : second.assets) {
    EXPECT_EQ(Stamp(tree_.Data() + "/" + a.members[0].thumbnail), stamps[a.key]) << a.key;
    EXPECT_EQ(a.time_source, "exif");
  }
  store.reset();

  // Moved, changed and deleted.
  std::filesystem::create_directories(tree_.Photos() + "/b");
  // A rename keeps size and modification time, which is what ties b/moved.jpg to the record of
  // a/move.jpg.
  std::filesystem::rename(tree_.Path("a/move.jpg"), tree_.Path("b/moved.jpg"));
  // New content and a new time at the old path: the path keeps the file id, while revision,
  // content hash and thumbnail name change.
  tree_.JPEG("a/change.jpg", "2023:07:01 12:30:00", "+08:00", 30);
  tree_.SetMtime("a/change.jpg", 1600000033);
  std::filesystem::remove(tree_.Path("a/gone.jpg"));
  const manifest::Asset* old_change = FindAsset(first, "a/change");
  const std::string old_thumbnail = tree_.Data() + "/" + old_change->members[0].thumbnail;

  manifest::Manifest third = MustRun(config);

  store = OpenStore(tree_);
  auto now = IDsByPath(*store);
  EXPECT_EQ(now["b/moved.jpg"], ids.at("a/move.jpg"));
  EXPECT_EQ(now["a/change.jpg"], ids.at("a/change.jpg"));
  const manifest::Asset* changed = FindAsset(third, "a/change");
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed->ref.revision, old_change->ref.revision);
  EXPECT_NE(changed->members[0].content_sha256, old_change->members[0].content_sha256);
  EXPECT_TRUE(Exists(tree_.Data() + "/" + changed->members[0].thumbnail));
  // The changed file's new thumbnail has a different name, so the old one would stay behind if the
  // run did not remove it.
  EXPECT_FALSE(Exists(old_thumbnail));
  ASSERT_EQ(third.missing.size(), 1u);
  EXPECT_EQ(third.missing[0].path, "a/gone.jpg");
  EXPECT_EQ(third.missing[0].file_id, ids.at("a/gone.jpg"));
  EXPECT_EQ(third.summary.missing, 1);
  auto missing = *store->ReadMissingRows();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].file_id, ids.at("a/gone.jpg"));
  std::set<std::string> keys;
  const std::vector<state::AssetRecord> assets = *store->ReadAssets();
  for (const state::AssetRecord& a : assets) keys.insert(a.key);
  // The deleted file's asset has left the catalog; what remains of it is the missing row with its
  // old id.
  EXPECT_THAT(keys, UnorderedElementsAre("a/keep", "a/change", "b/moved"));
}

// The ids of one run's new files ascend in path order, so that the indexes
// keyed by file id grow at their end while the run writes in path order.
TEST_F(RunTest, NewFilesTakeTheRunsFreshIDsInPathOrder) {
  const std::vector<std::string> first_paths = {"a/1.png", "a/3.png", "a/5.png",
                                                "b/2.png", "b/4.png", "c/9.png"};
  int64_t mtime = 1600000000;
  for (const std::string& rel : first_paths) {
    tree_.PNG(rel);
    tree_.SetMtime(rel, ++mtime);  // no two alike: nothing is taken for a move
  }
  const Config config = tree_.Anonymous();
  EXPECT_EQ(MustRun(config).summary.new_files, 6);
  auto store = OpenStore(tree_);
  const std::map<std::string, std::string> first = IDsByPath(*store);
  store.reset();
  std::vector<std::string> ids;
  for (const auto& [path, id] : first) ids.push_back(id);
  // The ids were gathered in path order, so sorted ids mean that they ascend with the paths.
  // is_sorted lets equal neighbours pass, which is why the next check counts the distinct ones.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << testing::PrintToString(first);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  // New files between the old ones, and one moved: the old ids stay, the
  // new ones ascend among themselves.
  const std::vector<std::string> added = {"a/0.png", "a/4.png", "b/3.png", "d/1.png"};
  for (const std::string& rel : added) {
    tree_.PNG(rel);
    tree_.SetMtime(rel, ++mtime);
  }
  std::filesystem::create_directories(tree_.Photos() + "/e");
  std::filesystem::rename(tree_.Path("c/9.png"), tree_.Path("e/9.png"));
  // Four, not five: e/9.png is known as the moved c/9.png and keeps its id.
  EXPECT_EQ(MustRun(config).summary.new_files, 4);
  store = OpenStore(tree_);
  std::map<std::string, std::string> second = IDsByPath(*store);
  EXPECT_EQ(second.at("e/9.png"), first.at("c/9.png"));
  std::vector<std::string> fresh;
  // `added` is itself in path order, so the ids picked here must ascend. They are compared with
  // one another and not with the older ids between which their paths lie.
  for (const std::string& rel : added) fresh.push_back(second.at(rel));
  EXPECT_TRUE(std::is_sorted(fresh.begin(), fresh.end())) << testing::PrintToString(second);
  for (const std::string& rel : first_paths) {
    // Moved away, so it no longer has an entry at this path; its id was checked at the new path
    // above.
    if (rel == "c/9.png") continue;
    EXPECT_EQ(second.at(rel), first.at(rel)) << rel;
  }
}

// Wall time stands still; monotonic time moves a second at every reading,
// so every progress step of a run is due a status record.
class TickingClock : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    // A fixed wall time gives each run the same generation time, without which manifests of
    // different runs could not be compared byte for byte.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
  std::chrono::steady_clock::time_point Steady() const override {
    // fetch_add gives the value before the increment, so the readings are 1 s, 2 s, 3 s and so on,
    // no two alike even when threads ask at the same time.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks_.fetch_add(1) + 1));
  }

 private:
  // Mutable because reading the clock is const in the interface, and atomic so that readings from
  // several threads do not race.
  mutable std::atomic<int64_t> ticks_{0};
};

// Every row of the catalog but the scan status record, table by table.
std::vector<std::string> CatalogRows(const Tree& tree) {
  state::fixtures::RawDb raw(tree.StatePath());
  std::vector<std::string> rows;
  for (const std::string& table :
       raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // Sorted by the first column, so that two dumps of equal tables are equal as lists; without an
    // order SQLite may return the rows in another sequence.
    for (std::string& row : raw.Rows(fmt::format("SELECT * FROM \"{}\" ORDER BY 1", table))) {
      // A row is its columns joined by "|". The bar in the prefix ends the key, so a longer key
      // that merely starts with "scan.status" would still be compared.
      if (table == "meta" && row.starts_with("scan.status|")) continue;
      rows.push_back(table + ": " + std::move(row));
    }
  }
  return rows;
}

// Every file of the data directory but manifest.json and the catalog's own.
std::map<std::string, FileStamp> DataFiles(const Tree& tree) {
  std::map<std::string, FileStamp> stamps;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.Data())) {
    const std::string name = entry.path().filename().string();
    // The prefix also covers the -wal and -shm files that SQLite may keep beside the database,
    // which can change without any change to the rows.
    if (!entry.is_regular_file() || name == "manifest.json" || name.starts_with("state.db") ||
        name == "scan.lock") {
      continue;
    }
    stamps[entry.path().string()] = Stamp(entry.path().string());
  }
  return stamps;
}

TEST_F(RunTest, UnchangedRescanWritesNothingAndReadsNoFileAgain) {
  tree_.JPEG("2023/exif.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  tree_.PNG("2023/plain.png");
  tree_.JPEG("raw/IMG_3.JPG", "2023:07:01 12:30:00", "+08:00", 3);
  tree_.Write("raw/IMG_3.DNG", fixtures::JPEGBytes(64, 48, {}, "", 4));
  tree_.JPEG("live/IMG_1.JPG", "2023:07:01 12:30:00", "+08:00", 5);
  ASSERT_EQ(tree_.Video("live/IMG_1.MOV", 2.5, "2023-07-01T04:30:01Z"), "");
  ASSERT_EQ(tree_.Video("clips/clip.mov", 1, "2023-07-01T04:30:09Z"), "");
  tree_.Write("odd/empty.jpg", "");
  tree_.Write("odd/garbage.jpg", std::string(300, 'z'));
  // With these 40 the tree has 47 assets: 2 below 2023, 1 each in raw, live and clips, and 2 in
  // odd. The raw and the live pair count as one asset each.
  for (int i = 0; i < 40; ++i) tree_.PNG(fmt::format("many/p{:02}.png", i), 4 + i % 5, 3);
  ReadLog log;
  std::multiset<std::string>& reads = log.reads;
  Config config = tree_.Anonymous();
  log.Watch(config, tree_.Photos());
  TickingClock clock;
  RunHooks hooks;
  hooks.clock = &clock;
  const std::string manifest_path = tree_.Data() + "/manifest.json";

  // Progress records are due at every step, in the identity step too.
  ASSERT_EQ(MustRun(config, hooks).assets.size(), 47u);
  // The first rescan settles what a first scan leaves different (the count
  // of new files); from then on nothing changes.
  const std::multiset<std::string> retried = {"odd/empty.jpg", "odd/garbage.jpg", "raw/IMG_3.JPG"};
  // raw/IMG_3.JPG is among the files read again although it has a thumbnail: the DNG beside it has
  // none, a group is built as a whole, and its capture time is read from the JPEG.
  for (int rescan = 1; rescan <= 2; ++rescan) {
    SCOPED_TRACE(rescan);
    reads.clear();
    // Taken before each rescan, so each pass compares with the state just before it and not with
    // that of the first scan.
    const uint64_t generation = *OpenStore(tree_)->ReadGeneration();
    const std::vector<std::string> rows = CatalogRows(tree_);
    const std::map<std::string, FileStamp> files = DataFiles(tree_);

    const manifest::Manifest m = MustRun(config, hooks);

    // Only the groups with a file that has no thumbnail are built again.
    EXPECT_EQ(reads, retried);
    EXPECT_EQ(*OpenStore(tree_)->ReadGeneration(), generation);
    EXPECT_EQ(DataFiles(tree_), files);
    EXPECT_EQ(m.assets.size(), 47u);
    // The first rescan still changes the stored count of new files, so the rows are held to be
    // equal from the second on.
    if (rescan == 2) {
      EXPECT_EQ(CatalogRows(tree_), rows);
    }
  }
  const std::vector<std::string> rows = CatalogRows(tree_);
  const std::map<std::string, FileStamp> files = DataFiles(tree_);
  const std::string bytes = thumbnails::fixtures::ReadAll(manifest_path);
  auto status = **OpenStore(tree_)->ScanStatus();
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.processed, 47);

  // Built afresh from every file, the assets come out as they were taken.
  ASSERT_TRUE(OpenStore(tree_)->SetMeta("time.algorithm", "older rules").has_value());
  // With another version of the time rules on record, assets may no longer be taken from the
  // catalog. The rows compared below include that version, so the run must also write its own
  // back.
  reads.clear();
  const manifest::Manifest rebuilt = MustRun(config, hooks);
  for (const manifest::Asset& asset : rebuilt.assets) {
    for (const manifest::Member& member : asset.members) {
      // The capture time comes from the primary member, so the movie of a live photo or a raw file
      // beside a JPEG need not appear among the reads.
      if (member.file_id == asset.ref.source_item_id) {
        EXPECT_TRUE(reads.contains(member.path)) << member.path;
      }
    }
  }
  EXPECT_EQ(CatalogRows(tree_), rows);
  EXPECT_EQ(DataFiles(tree_), files);
  // The fixed wall clock makes this possible: a rebuild in another second would put another time
  // into the document.
  EXPECT_EQ(thumbnails::fixtures::ReadAll(manifest_path), bytes);
}

// Groups whose files are unchanged are found before the batches run: a batch
// of such groups alone is taken without a task, and one with a changed file
// beside them still builds that file's group. The manifest comes out as a
// run that builds every group makes it, in order, with progress for each.
TEST_F(RunTest, UnchangedBatchesAreTakenBesideOneThatBuilds) {
  for (int i = 0; i < 14; ++i) tree_.PNG(fmt::format("p{:02}.png", i), 4 + i % 5, 3);
  tree_.PNG("q/late.png", 6, 6);
  ReadLog log;
  Config config = tree_.Anonymous();
  // The 15 groups form batches of 4, 4, 4 and 3: p00 to p03, p04 to p07, p08 to p11, and p12, p13
  // and q/late. The changes below touch the last two, so the first two have nothing to build.
  config.asset_batch_size = 4;
  log.Watch(config, tree_.Photos());
  TickingClock clock;
  RunHooks hooks;
  hooks.clock = &clock;
  const std::string manifest_path = tree_.Data() + "/manifest.json";
  ASSERT_EQ(MustRun(config, hooks).assets.size(), 15u);
  // Settles the count of new files.
  ASSERT_EQ(MustRun(config, hooks).assets.size(), 15u);

  // In the third batch (p08 to p11), and the last group but one changes too.
  tree_.PNG("p09.png", 9, 7);
  tree_.PNG("p13.png", 3, 9);
  log.reads.clear();
  const manifest::Manifest changed = MustRun(config, hooks);
  EXPECT_EQ(log.reads, (std::multiset<std::string>{"p09.png", "p13.png"}));
  ASSERT_EQ(changed.assets.size(), 15u);
  // Strictly ascending keys show that groups taken as they are and groups built anew were merged
  // in order, none of them twice.
  for (size_t i = 1; i < changed.assets.size(); ++i) {
    EXPECT_LT(changed.assets[i - 1].key, changed.assets[i].key);
  }
  auto status = **OpenStore(tree_)->ScanStatus();
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.processed, 15);
  const std::string bytes = thumbnails::fixtures::ReadAll(manifest_path);

  ASSERT_TRUE(OpenStore(tree_)->SetMeta("time.algorithm", "older rules").has_value());
  log.reads.clear();
  ASSERT_EQ(MustRun(config, hooks).assets.size(), 15u);
  // Each group has one file, so a full rebuild reads 15, each once.
  EXPECT_EQ(log.reads.size(), 15u);
  EXPECT_EQ(thumbnails::fixtures::ReadAll(manifest_path), bytes);
}

TEST_F(RunTest, UnchangedRescanLeavesTheManifestFileAlone) {
  tree_.JPEG("2023/exif.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  for (int i = 0; i < 30; ++i) tree_.PNG(fmt::format("many/p{:02}.png", i), 4 + i % 5, 3);
  const Config config = tree_.Anonymous();
  const std::string manifest_path = tree_.Data() + "/manifest.json";
  // Every run in the same second: the document names its scan's time.
  TickingClock clock;
  RunHooks hooks;
  hooks.clock = &clock;
  MustRun(config, hooks);
  // The first rescan settles the count of new files; the manifest then stays.
  MustRun(config, hooks);
  // Taken after the second run, the first after which the document has nothing left to settle.
  const FileStamp settled = Stamp(manifest_path);
  const std::string bytes = thumbnails::fixtures::ReadAll(manifest_path);

  const manifest::Manifest m = MustRun(config, hooks);

  EXPECT_EQ(Stamp(manifest_path), settled);
  EXPECT_EQ(thumbnails::fixtures::ReadAll(manifest_path), bytes);
  auto encoded = manifest::EncodeManifest(m, /*indent=*/true);
  ASSERT_TRUE(encoded.has_value());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole documents.
  EXPECT_TRUE(*encoded + "\n" == bytes);

  // A change anywhere in the tree writes the new document in its place.
  tree_.PNG("many/p99.png", 5, 3);
  const manifest::Manifest grown = MustRun(config, hooks);

  // Another inode means that a new file took the old one's place. Writing into the existing file
  // would have kept the inode.
  EXPECT_NE(Stamp(manifest_path).inode, settled.inode);
  auto regrown = manifest::EncodeManifest(grown, /*indent=*/true);
  ASSERT_TRUE(regrown.has_value());
  EXPECT_TRUE(thumbnails::fixtures::ReadAll(manifest_path) == *regrown + "\n");
  EXPECT_EQ(grown.assets.size(), 32u);
}

// A run that returns no assets makes them again from the catalog a piece at
// a time as it writes: the document, its summary, the counts and the
// coverage log come out as a run holding them all gives them.
TEST_F(RunTest, ARunWithoutItsAssetsWritesTheSameManifest) {
  tree_.JPEG("2023/exif.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  tree_.JPEG("live/IMG_1.JPG", "2023:07:01 12:30:00", "+08:00", 5);
  ASSERT_EQ(tree_.Video("live/IMG_1.MOV", 2.5, "2023-07-01T04:30:01Z"), "");
  ASSERT_EQ(tree_.Video("clips/clip.mov", 1, "2023-07-01T04:30:09Z"), "");
  tree_.Write("odd/empty.jpg", "");
  // More assets than one piece of the manifest holds.
  for (int i = 0; i < 300; ++i) tree_.PNG(fmt::format("many/p{:03}.png", i), 4 + i % 5, 3);
  TickingClock clock;
  RunHooks hooks;
  hooks.clock = &clock;
  MustRun(tree_.Anonymous(), hooks);
  MustRun(tree_.Anonymous(), hooks);
  // One file changed, one added and one whose thumbnail went: built among
  // the ones taken as they are.
  tree_.PNG("many/p007.png", 9, 9);
  tree_.SetMtime("many/p007.png", 1600000000);
  tree_.PNG("many/p300.png", 5, 3);
  const manifest::Manifest first = MustRun(tree_.Anonymous(), hooks);
  std::string gone;
  // Assets are in key order: three come before many/p000, so index 100 is many/p097, a PNG with a
  // single member, and the loop yields that member's thumbnail.
  for (const manifest::Member& member : first.assets[100].members) gone = member.thumbnail;
  ASSERT_FALSE(gone.empty());
  // The photo stays as it was, but with its thumbnail gone its asset cannot simply be taken from
  // the catalog.
  std::filesystem::remove(tree_.Data() + "/" + gone);
  tree_.PNG("many/p008.png", 7, 7);
  tree_.SetMtime("many/p008.png", 1600000000);

  Config lean = tree_.Anonymous();
  lean.return_assets = false;
  AssetFigures figures;
  // The run fills this through the pointer, so `figures` must outlive it. They are the counts a
  // caller could not make for itself without the assets.
  lean.figures = &figures;
  std::vector<std::string> lean_log;
  manifest::Manifest without;
  {
    // The inner block ends the capture with the run, so the lines of the later run do not end up
    // in this log.
    base::LogCapture capture([&](std::string_view line) { lean_log.emplace_back(line); });
    without = MustRun(lean, hooks);
  }
  const std::string bytes = thumbnails::fixtures::ReadAll(tree_.Data() + "/manifest.json");

  // Nothing is left to build, so the next run takes every asset unchanged
  // and holds them all.
  std::vector<std::string> full_log;
  manifest::Manifest with;
  {
    base::LogCapture capture([&](std::string_view line) { full_log.emplace_back(line); });
    with = MustRun(tree_.Anonymous(), hooks);
  }

  EXPECT_THAT(without.assets, IsEmpty());
  // Four assets from the single files and the live pair, 300 PNGs from the loop and p300.
  ASSERT_EQ(with.assets.size(), 305u);
  EXPECT_EQ(without.summary.total, 305);
  EXPECT_EQ(without.summary.videos, with.summary.videos);
  EXPECT_EQ(without.summary.thumbnails, with.summary.thumbnails);
  EXPECT_EQ(without.summary.no_thumbnail, with.summary.no_thumbnail);
  // p300.png was counted as new by the run before this one; p008.png changed at a known path and
  // is not new.
  EXPECT_EQ(without.summary.new_files, 0);
  manifest::Manifest expected = with;
  // The summaries are compared field by field above. With the lean one put in, the comparison of
  // bytes rests on the assets and the rest of the document.
  expected.summary = without.summary;
  auto encoded = manifest::EncodeManifest(expected, /*indent=*/true);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(*encoded + "\n" == bytes);

  AssetFigures counted;
  for (const manifest::Asset& asset : with.assets) {
    for (const manifest::Member& member : asset.members) {
      // The role keeps the movie of the live photo out of the count; clips/clip.mov is the one
      // that counts.
      if (member.role == "video" && member.duration_millis > 0) ++counted.videos_with_duration;
    }
    if (asset.time_source == "exif" || asset.time_source == "container") ++counted.timed;
    if (asset.camera && !asset.camera->Empty()) ++counted.with_camera;
    if (asset.gps) ++counted.located;
  }
  EXPECT_EQ(figures.videos_with_duration, counted.videos_with_duration);
  // Guards against agreement at zero, which would prove nothing about the counting.
  EXPECT_GT(figures.videos_with_duration, 0);
  EXPECT_EQ(figures.timed, counted.timed);
  EXPECT_EQ(figures.with_camera, counted.with_camera);
  EXPECT_GT(figures.with_camera, 0);
  EXPECT_EQ(figures.located, counted.located);
  const auto coverage = [](const std::vector<std::string>& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log) {
      if (line.find("[THUMB-COVER]") != std::string::npos &&
          line.find("total=") == std::string::npos) {
        // Cut to start at the tag, so that whatever stands before it in a line does not enter the
        // comparison.
        lines.push_back(line.substr(line.find("[THUMB-COVER]")));
      }
    }
    return lines;
  };
  EXPECT_EQ(coverage(lean_log), coverage(full_log));
  // Two logs without coverage lines would also be equal; this shows that there was something to
  // compare.
  EXPECT_THAT(coverage(lean_log), ::testing::Contains(HasSubstr("sample thumbError")));
}

// The files of a walk matched with their records, as a run does: each
// observation made of its entry.
RunFiles MatchedFiles(std::vector<scan::FileEntry> entries,
                      const std::vector<identity::Record>& previous) {
  std::vector<identity::Observation> observations;
  for (const scan::FileEntry& entry : entries) {
    // The modification time is passed on as whole seconds since the epoch, the same unit in which
    // the records hold it.
    observations.push_back({.path = entry.rel_path,
                            .size = entry.size,
                            .mod_time = entry.mod_time.time_since_epoch().count(),
                            .content_hash = ""});
  }
  identity::RecordTable records;
  for (const identity::Record& r : previous) {
    records.Add({.file_id = r.file_id,
                 .path = r.path,
                 .size = r.size,
                 .mod_time = r.mod_time,
                 .content_hash = r.content_hash});
  }
  // Fresh ids are "new1", "new2" and so on in the order Decide asks for them, so a test can tell
  // them from recorded ids and name them in advance.
  int fresh = 0;
  const identity::Decisions decisions =
      identity::Decide(records, observations, [&fresh] { return fmt::format("new{}", ++fresh); });
  // The entries are moved out last, after the observations were made from them.
  return RunFiles(std::move(entries), decisions, records);
}

// A large library's files: every file must find its walk entry and earlier
// record, also where its walked path is not its normalized one (which sorts
// it elsewhere among the entries and finds no entry at the normalized path).
TEST(RunFilesTest, ManyFilesMatchTheirEntriesAndRecords) {
  constexpr int kFiles = 70000;
  std::vector<scan::FileEntry> entries;
  std::vector<identity::Record> previous;
  // Zero padding makes byte order equal numeric order, so the file at sorted position i is number
  // i: 501 gives "d001/f00501.png".
  const auto path_of = [](int i) { return fmt::format("d{:03}/f{:05}.png", i / 500, i); };
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = path_of(i);
    // One file in 97 was walked as "d000/./f00005.png".
    const bool plain = i % 97 != 5;
    // The dot sorts before the "f" of the plain names, so such an entry stands ahead of its
    // directory's other files, away from the place its normalized path would have.
    entries.push_back({.rel_path = plain ? path : fmt::format("d{:03}/./f{:05}.png", i / 500, i),
                       .size = i,
                       .mod_time = std::chrono::sys_seconds(std::chrono::seconds(1600000000 + i))});
    // Every third has no earlier record; one in seven of the rest grew.
    if (i % 3 != 0) {
      previous.push_back({.file_id = fmt::format("id{}", i),
                          .path = path,
                          .size = i % 7 == 0 ? i + 1 : i,
                          .mod_time = 1600000000 + i,
                          .content_hash = ""});
    }
  }

  const RunFiles files = MatchedFiles(entries, previous);

  ASSERT_EQ(files.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    // Some cases: 3 has no record and gets a fresh id; 5 keeps "id5", but its entry is not found
    // at the normalized path; 7 is recorded with size 8 and walked with size 7, so it is not
    // unchanged; 1 passes on all counts.
    const AssignedFile a = files.File(static_cast<size_t>(i));
    const bool plain = i % 97 != 5;
    const bool recorded = i % 3 != 0;
    ASSERT_EQ(a.path, path_of(i)) << i;
    if (recorded) {
      ASSERT_EQ(a.file_id, fmt::format("id{}", i)) << i;
    } else {
      ASSERT_TRUE(a.file_id.starts_with("new")) << i;
    }
    ASSERT_EQ(files.EntryOf(a) != nullptr, plain) << i;
    if (plain) {
      ASSERT_EQ(files.EntryOf(a)->rel_path, a.path) << i;
    }
    // Of the file as walked, wherever its normalized path leads.
    ASSERT_EQ(files.Revision(a), identity::Revision(i, 1600000000 + i, "")) << i;
    // Unchanged asks for three things together: an entry at the file's own path, a record, and the
    // same size and time in both.
    ASSERT_EQ(files.Unchanged(a), plain && recorded && i % 7 != 0) << i;
    ASSERT_EQ(files.RecordedAsIs(a), plain && recorded && i % 7 != 0) << i;
    const std::optional<AssignedFile> found = files.Assigned(a.path);
    ASSERT_TRUE(found.has_value()) << i;
    ASSERT_EQ(found->at, a.at) << i;
  }
  // Files are found by their normalized path, so the spelling that was walked finds nothing, nor
  // does a path that no file has.
  EXPECT_FALSE(files.Assigned("d000/./f00005.png").has_value());
  EXPECT_FALSE(files.Assigned("d999/f99999.png").has_value());
}

// What a file had before the run, whether it kept its record's path, moved
// to another or is new: only a file saved as its record stands is as is.
TEST(RunFilesTest, FilesAwayFromTheirRecordsPathFindTheirOwnRecord) {
  const auto at = [](int second) { return std::chrono::sys_seconds(std::chrono::seconds(second)); };
  // Given out of path order, as walks of several roots are.
  const std::vector<scan::FileEntry> entries = {
      {.rel_path = "e.png", .size = 5, .mod_time = at(50)},
      {.rel_path = "a.png", .size = 2, .mod_time = at(20)},
      {.rel_path = "b.png", .size = 1, .mod_time = at(10)},
      {.rel_path = "c.png", .size = 3, .mod_time = at(30)},
      {.rel_path = "d.png", .size = 4, .mod_time = at(40)},
  };
  // The size and time recorded for idA are those of b.png as walked, yet b.png keeps idB: a record
  // at the file's own path goes before one that matches by size and time. idE has no file at z.png
  // and is free for e.png.
  const std::vector<identity::Record> previous = {
      {.file_id = "idA", .path = "a.png", .size = 1, .mod_time = 10, .content_hash = ""},
      {.file_id = "idB", .path = "b.png", .size = 1, .mod_time = 10, .content_hash = "ff"},
      {.file_id = "idC", .path = "c.png", .size = 3, .mod_time = 30, .content_hash = ""},
      {.file_id = "idE", .path = "z.png", .size = 5, .mod_time = 50, .content_hash = ""},
  };
  struct Want {
    std::string path, file_id;
    bool unchanged, as_is;
  };
  const std::vector<Want> wants = {
      {"a.png", "idA", false, false},  // grew
      {"b.png", "idB", true, false},   // its record has a content hash
      {"c.png", "idC", true, true},   {"d.png", "new1", false, false},
      {"e.png", "idE", true, false},  // moved from z.png
  };

  const RunFiles files = MatchedFiles(entries, previous);

  ASSERT_EQ(files.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].path);
    const AssignedFile a = files.File(i);
    EXPECT_EQ(a.path, wants[i].path);
    EXPECT_EQ(a.file_id, wants[i].file_id);
    ASSERT_NE(files.EntryOf(a), nullptr);
    EXPECT_EQ(files.EntryOf(a)->rel_path, wants[i].path);
    EXPECT_EQ(files.Unchanged(a), wants[i].unchanged);
    EXPECT_EQ(files.RecordedAsIs(a), wants[i].as_is);
  }
  ASSERT_EQ(files.Entries().size(), entries.size());
  // The entries were handed in with e.png first and are kept in path order.
  EXPECT_EQ(files.Entries().front().rel_path, "a.png");
  // e.png is the fifth file by path although it was given first; its size 5 and time 50 make up
  // the revision.
  EXPECT_EQ(files.Revision(files.File(4)), "5-50-");
}

// An intact thumbnail under an outdated name must not be taken for a current one: the run has to
// make the current file and remove the old.
TEST_F(RunTest, OlderThumbnailNamesAreReplacedAndRemoved) {
  tree_.JPEG("a.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  ASSERT_EQ(tree_.Video("b.mov", 1), "");
  const Config config = tree_.Anonymous();
  manifest::Manifest first = MustRun(config);
  // Give both members the names older versions wrote.
  auto store = OpenStore(tree_);
  std::vector<state::AssetRecord> assets = *store->ReadAssets();
  std::map<std::string, std::string> old_names;
  for (state::AssetRecord& asset : assets) {
    state::MemberRecord& m = asset.members[0];
    const std::string old = m.file_id + (m.role == "video" ? "-sdr-v1.jpg" : ".jpg");
    // The file on disk and the path in the record change together, so the run finds a record whose
    // thumbnail exists and differs from a current one by name.
    std::filesystem::rename(tree_.Data() + "/" + m.thumbnail, tree_.Data() + "/thumbnails/" + old);
    m.thumbnail = "thumbnails/" + old;
    // Built after m.thumbnail was set to the old name, so it is the path that has to be gone after
    // the next run.
    old_names[asset.key] = tree_.Data() + "/" + m.thumbnail;
    ASSERT_TRUE(store->UpsertAsset(asset).has_value());
  }
  store.reset();

  manifest::Manifest second = MustRun(config);

  for (const manifest::Asset& a : second.assets) {
    SCOPED_TRACE(a.key);
    const manifest::Member& m = a.members[0];
    // The content did not change, so the name made of file id and content hash or version is the
    // one the first run gave.
    EXPECT_EQ(m.thumbnail, FindAsset(first, a.key)->members[0].thumbnail);
    EXPECT_TRUE(Exists(tree_.Data() + "/" + m.thumbnail));
    EXPECT_FALSE(Exists(old_names[a.key]));
  }
}

TEST_F(RunTest, WithoutThumbnailsEarlierThumbnailsAreReused) {
  tree_.JPEG("old.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  Config config = tree_.Anonymous();
  manifest::Manifest first = MustRun(config);
  tree_.JPEG("new.jpg", "2023:07:01 12:30:00", "+08:00", 2);
  // Switches off the making of thumbnails, not the use of those already there: the known photo
  // keeps its own, and the new one goes without.
  config.no_thumbs = true;

  manifest::Manifest second = MustRun(config);

  EXPECT_EQ(FindAsset(second, "old")->members[0].thumbnail,
            FindAsset(first, "old")->members[0].thumbnail);
  const manifest::Member& fresh = FindAsset(second, "new")->members[0];
  EXPECT_EQ(fresh.thumbnail, "");
  EXPECT_EQ(fresh.content_sha256, "");
}

TEST_F(RunTest, CaptureTimeSources) {
  tree_.JPEG("exif.jpg", "2023:07:01 12:30:00", "+08:00", 1);
  tree_.JPEG("local.jpg", "2023:07:01 12:30:00", "", 2);
  tree_.PNG("inbox/2023-07-14/IMG_5.png");
  tree_.PNG("plain.png", 7, 7);
  tree_.SetMtime("plain.png", 1500000000);
  tree_.PNG("claimed.png", 5, 5);
  ASSERT_EQ(tree_.Video("clip.mp4", 1, "2023-07-01T04:30:09Z"), "");
  // The claim is stored before any run has made a catalog, keyed by the content hash and not by
  // the path, and the store is closed again before the run.
  auto store = OpenStore(tree_);
  ASSERT_TRUE(
      store->SaveCaptureClaim(thumbnails::fixtures::SHA256Of(tree_.Path("claimed.png")), 1234567)
          .has_value());
  store.reset();
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();

  // The local zone is now +08:00, which decides the time of local.jpg, whose EXIF time has no
  // offset. TearDown brings the earlier zone back.
  manifest::Manifest m = MustRun(tree_.Anonymous());

  struct Want {
    std::string key;
    std::string source;
    int64_t time;
  };
  // For the dated folder, 1689307200 is 04:00 UTC on 2023-07-14, which is noon at +08:00: the name
  // gives a day without a time, and noon in the local zone stands for it. The clip's container
  // time, 04:30:09 UTC, is 9 seconds after the EXIF time.
  const std::vector<Want> wants = {
      {"exif", "exif", kExifTime},
      {"local", "exif", kExifTime},  // read in the local zone, +08:00
      {"inbox/2023-07-14/IMG_5", "backup-date", 1689307200},
      {"plain", "mtime-guess", 1500000000},
      {"claimed", "photokit", 1234567},
      {"clip", "container", kExifTime + 9},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    const manifest::Asset* a = FindAsset(m, w.key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->time_source, w.source);
    EXPECT_EQ(a->time, w.time);
  }
}

// The two pictures are drawn alike, so it is the path that tells a screenshot from a photo. A
// screen recording stays a video by kind and is marked with a flag of its own.
TEST_F(RunTest, ScreenshotsAndScreenRecordings) {
  tree_.PNG("Screenshots/IMG_0001.PNG");
  tree_.PNG("camera/IMG_0002.PNG");
  ASSERT_EQ(tree_.Video("Screen Recording 2024-01-02.mov", 1), "");
  ASSERT_EQ(tree_.Video("camera/clip.mov", 1), "");

  manifest::Manifest m = MustRun(tree_.Anonymous());

  EXPECT_EQ(FindAsset(m, "Screenshots/IMG_0001")->content_kind, "screenCapture");
  EXPECT_EQ(FindAsset(m, "camera/IMG_0002")->content_kind, "memoryPhoto");
  const manifest::Asset* recording = FindAsset(m, "Screen Recording 2024-01-02");
  ASSERT_NE(recording, nullptr);
  EXPECT_EQ(recording->content_kind, "video");
  EXPECT_TRUE(recording->screen_recording);
  EXPECT_FALSE(FindAsset(m, "camera/clip")->screen_recording);
}

TEST_F(RunTest, DisplayIssues) {
  tree_.Write("empty.jpg", "");
  tree_.Write("garbage.jpg", std::string(300, 'z'));
  ASSERT_EQ(tree_.AudioOnly("audio.mp4"), "");
  ASSERT_EQ(tree_.Video("whole.mp4", 2), "");
  const std::string whole = thumbnails::fixtures::ReadAll(tree_.Path("whole.mp4"));
  // The first half of a good movie stands for an interrupted copy. The whole file is then removed,
  // so the run does not meet it.
  tree_.Write("cut.mp4", whole.substr(0, whole.size() / 2));
  std::filesystem::remove(tree_.Path("whole.mp4"));
  tree_.PNG("fine.png");

  manifest::Manifest m = MustRun(tree_.Anonymous());

  const std::map<std::string, std::string> want = {{"empty", "empty"},
                                                   {"garbage", "unreadable"},
                                                   {"audio", "audioOnly"},
                                                   {"cut", "incomplete"},
                                                   {"fine", ""}};
  for (const auto& [key, issue] : want) {
    SCOPED_TRACE(key);
    const manifest::Asset* a = FindAsset(m, key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->display_issue, issue);
  }
  // No cover and no error for an audio-only movie.
  EXPECT_EQ(FindAsset(m, "audio")->members[0].thumb_error, "");
  EXPECT_NE(FindAsset(m, "garbage")->members[0].thumb_error, "");
}

// Cancelling ends a run early without undoing it: stored assets stay, but no manifest is written,
// so there is no document that covers half of the library.
TEST_F(RunTest, CancellationKeepsWhatWasWritten) {
  for (int i = 0; i < 8; ++i) tree_.PNG(fmt::format("p{}.png", i), 4 + i, 4);

  auto got = RunCancelledAtTheFourthTask(tree_.Anonymous());

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrScanCancelled));
  auto store = OpenStore(tree_);
  // Tasks 0, 1 and 2 had ended when the fourth cancelled the run, so three of the eight assets are
  // stored, and the status record gives the same number.
  EXPECT_EQ(store->ReadAssets()->size(), 3u);
  auto status = **store->ScanStatus();
  // A cancelled run ends as "done" with an error text, while a run that breaks down ends as
  // "failed"; a reader of the status must look at both fields.
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.error, "cancelled");
  EXPECT_TRUE(status.done);
  EXPECT_EQ(status.processed, 3);
  EXPECT_EQ(status.total, 8);
  EXPECT_FALSE(Exists(tree_.Data() + "/manifest.json"));
  EXPECT_EQ(*store->ReadGeneratedAt(), 0);
}

// A cancelled run keeps what it learnt of the files it wrote (no camera
// software in them) as well as their assets: the next run reads only the
// others.
TEST_F(RunTest, CancelledRunKeepsItsSoftwareReads) {
  for (int i = 0; i < 8; ++i) tree_.PNG(fmt::format("p{}.png", i), 4 + i, 4);
  ASSERT_EQ(MustRun(tree_.Anonymous()).assets.size(), 8u);
  // Each file changes: every asset is built and read again.
  for (int i = 0; i < 8; ++i) tree_.PNG(fmt::format("p{}.png", i), 5 + i, 3);
  ASSERT_FALSE(RunCancelledAtTheFourthTask(tree_.Anonymous()).has_value());

  ReadLog log;
  Config again = tree_.Anonymous();
  log.Watch(again, tree_.Photos());
  ASSERT_EQ(MustRun(again).assets.size(), 8u);
  // p0 to p2 were finished before the cancellation and are taken as they are. p3, whose start set
  // it off, and the four after it are read now.
  EXPECT_EQ(log.reads,
            (std::multiset<std::string>{"p3.png", "p4.png", "p5.png", "p6.png", "p7.png"}));
}

TEST_F(RunTest, SuppressDoneLeavesTheRecordOpen) {
  tree_.PNG("a.png");
  Config config = tree_.Anonymous();
  // Leaves the closing of the status record to the caller. The counts are complete at 1 of 1 while
  // done stays false, so equal counts do not mean that a scan has ended.
  config.suppress_done = true;

  MustRun(config);

  auto status = **OpenStore(tree_)->ScanStatus();
  EXPECT_FALSE(status.done);
  EXPECT_EQ(status.phase, "thumbnails");
  EXPECT_EQ(status.processed, 1);
  EXPECT_EQ(status.total, 1);
}

// A root that goes away between the walk and the thumbnails must fail the run; carrying on would
// replace a good manifest with one made without the files.
TEST_F(RunTest, RootVanishingBeforeThumbnailsFailsTheRunAndKeepsTheOldManifest) {
  tree_.PNG("trips/a.png");
  Config config = tree_.Configure({{"Trips", tree_.Path("trips")}});
  MustRun(config);
  const std::string before = thumbnails::fixtures::ReadAll(tree_.Data() + "/manifest.json");
  tree_.PNG("trips/b.png", 9, 9);
  RunHooks hooks;
  // Called on the driver's thread after the walk, so both photos were seen before the root goes.
  // They fit into one batch, so the rename, which would throw a second time, happens once.
  hooks.batch_started = [&](int, size_t, size_t) {
    std::filesystem::rename(tree_.Photos() + "/trips", tree_.Base() + "/unplugged");
  };

  auto got = RunWithHooks(config, hooks);

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), catalog::ErrRootUnavailable));
  EXPECT_EQ(got.error().Message(),
            "扫描根已不可用：出图前扫描根已消失（卷可能已被拔出）\"" + tree_.Photos() + "/trips\"");
  EXPECT_EQ(thumbnails::fixtures::ReadAll(tree_.Data() + "/manifest.json"), before);
  auto status = **OpenStore(tree_)->ScanStatus();
  // Unlike a cancelled run this one ends as "failed", with the text of the returned error in the
  // record.
  EXPECT_EQ(status.phase, "failed");
  EXPECT_EQ(status.error, got.error().Message());
}

// Checks the limits from both sides: tasks are held until four run together, which shows that four
// can, and the highest number seen shows that no more do. Counts taken at each batch's start show
// that batches do not overlap.
TEST_F(RunTest, BatchesOf512WithFourTasksAtOnce) {
  for (int i = 0; i < 1300; ++i) tree_.PNG(fmt::format("d{}/p{:04}.png", i % 10, i), 2, 2);
  Config config = tree_.Anonymous();
  config.no_thumbs = true;
  struct Batch {
    int number;
    size_t begin, end;
    int ended_before;  // tasks ended when the batch started
  };
  // Guards the counters and the list below, which the driver's thread and the asset tasks both
  // change through the hooks.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Batch> batches;
  int active = 0;
  int max_active = 0;
  int ended = 0;
  int held = 0;
  bool all_held = false;
  RunHooks hooks;
  hooks.batch_started = [&](int b, size_t begin, size_t end) {
    std::lock_guard lock(mu);
    // `ended` is read under the lock at the very start of the batch; a task of an earlier batch
    // still running would leave it short of that batch's end.
    batches.push_back({b, begin, end, ended});
  };
  hooks.task_started = [&](int b, size_t) {
    std::unique_lock lock(mu);
    // Counts the task before it may wait, so the held tasks are included in the highest number.
    max_active = std::max(max_active, ++active);
    // Hold the first tasks until four run at once.
    if (b == 0 && held < 4) {
      ++held;
      all_held = held == 4;
      cv.notify_all();
      // Waiting gives up the lock, so the next task can enter. The first three wait; the fourth
      // sets all_held, wakes them and passes straight through. If four never come together, the
      // time limit lets the run finish and the check of all_held fails instead of the test
      // hanging.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return all_held; });
    }
  };
  hooks.task_ended = [&](int, size_t) {
    std::lock_guard lock(mu);
    --active;
    ++ended;
  };
  std::vector<std::string> log;
  base::LogCapture capture([&](std::string_view line) { log.emplace_back(line); });

  manifest::Manifest m = MustRun(config, hooks);

  EXPECT_EQ(m.assets.size(), 1300u);
  EXPECT_TRUE(all_held);
  // Holding the first four makes this at least 4; a fifth task running beside others would make it
  // more.
  EXPECT_EQ(max_active, 4);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].begin, 0u);
  EXPECT_EQ(batches[0].end, 512u);
  EXPECT_EQ(batches[1].end, 1024u);
  // The last batch takes what is left: 1300 less two full batches of 512 is 276.
  EXPECT_EQ(batches[2].end, 1300u);
  // A batch starts only after every task of the previous one has ended.
  EXPECT_EQ(batches[1].ended_before, 512);
  EXPECT_EQ(batches[2].ended_before, 1024);
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("扫描：512/1300 资产已处理，heap=")));
}

}  // namespace
}  // namespace korvalin::pipeline
