// Idle waits and the light reconciliation, over a real catalog and real
// files, with clocks the tests move.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/serve/maintenance.h"
#include "internal/serve/maintenance_testing.h"

namespace korvalin::serve {
namespace {

using fixtures::CatalogWriter;
using fixtures::Eventually;
using fixtures::MaintenanceFixture;
using fixtures::ServerPeer;
using fixtures::TestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The cases fix the rounding: 29 min 58.7 s loses its fraction, and 900 ms becomes 0 s instead of
// 1 s.
TEST(WaitBudgetTextTest, TimeLeftInWholeSeconds) {
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  EXPECT_EQ(WaitBudgetText(std::nullopt, now), "无（可被抢占）");
  EXPECT_EQ(WaitBudgetText(now + 29min + 58700ms, now), "29m58s");
  EXPECT_EQ(WaitBudgetText(now + 30min, now), "30m0s");
  EXPECT_EQ(WaitBudgetText(now + 900ms, now), "0s");
}

// The table covers a leading slash, an unknown first segment, and paths with no segment before a
// slash. Named roots give no match for the last two kinds, whereas the anonymous root takes
// whatever path it is given.
TEST(RootForTest, FirstSegmentOrTheAnonymousRoot) {
  const state::RootMap named = {{"a", "/p/a"}, {"b", "/p/b"}};
  const state::RootMap anonymous = {{"", "/p"}};
  struct Case {
    const state::RootMap* roots;
    std::string path;
    std::optional<std::string> want;  // the root's name
  };
  const Case kCases[] = {
      {&named, "a/x.jpg", "a"},          {&named, "/b/sub/x.jpg", "b"},
      {&named, "c/x.jpg", std::nullopt}, {&named, "a", std::nullopt},
      {&named, "/x.jpg", std::nullopt},  {&anonymous, "a/x.jpg", ""},
      {&anonymous, "x.jpg", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::optional<FoundRoot> got = RootFor(*c.roots, c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, *c.want);
    }
  }
}

// File 1 occurs in both lists with different paths. The stored "b/x" must survive and "z/moved" be
// dropped, which leaves three records in path order.
TEST(MergeMissingTest, StoredFirstOnePerFileSortedByPath) {
  std::vector<state::MissingRecord> merged =
      MergeMissing({{"1", "b/x"}, {"2", "a/y"}}, {{"1", "z/moved"}, {"3", "a/a"}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].path, "a/a");
  EXPECT_EQ(merged[1].path, "a/y");
  EXPECT_EQ(merged[2].path, "b/x");
}

// A clock whose wall time the test scripts: each Now() takes the next of the
// times given, the last one for good; monotonic time is real, so deadlines
// pass on their own.
class ScriptedClock : public base::Clock {
 public:
  // The list must not be empty, because Now() reads its front element.
  void Script(std::vector<std::chrono::system_clock::time_point> times) {
    std::lock_guard lock(mu_);
    times_ = std::move(times);
  }
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    const auto now = times_.front();
    // The last time is never removed, so the clock stays on it however often it is asked.
    if (times_.size() > 1) times_.erase(times_.begin());
    return now;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  // Both members are mutable because Now() is const yet uses up the script; the lock lets several
  // threads read the clock.
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::system_clock::time_point> times_ = {
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
};

// Ids are n + 1 as 32 hex digits, so ID(2) ends in 0003 and ID(9) in 000a. The expectations below
// show those last four digits.
std::string ID(int n) { return fmt::format("{:032x}", n + 1); }

class IdleTest : public MaintenanceFixture {
 protected:
  // A short poll interval lets a waiting thread notice quickly that a test has moved the clock.
  void Configure(Options& options) override {
    options.verify_poll_interval = 1ms;
    options.verify_max_wait = max_wait_;
  }
  bool WithFaceRuns() override { return false; }

  // A phone asks for content now.
  void Browse() { ASSERT_EQ(Send("GET", "/v1/manifest").status, 200); }
  // Goes through the test peer to call the server's own maintenance object.
  bool Wait(const ScanRun& run, std::optional<std::chrono::steady_clock::time_point> deadline) {
    return ServerPeer::MaintenanceOf(*server_).WaitForIdle(run, deadline);
  }

  std::chrono::nanoseconds max_wait_ = 30min;
};

TEST_F(IdleTest, WaitsForTheQuietWindowAndGivesUpWhenToldTo) {
  ScanRun verify(std::string(kRunVerify), false, {});
  ScanRun faces(std::string(kRunFaces), false, {});
  fixtures::Logs logs;

  // No content request since start: idle at once, nothing logged.
  EXPECT_TRUE(Wait(verify, std::nullopt));
  EXPECT_THAT(logs.Lines(), IsEmpty());

  // The quiet window is two minutes: 10 s pass before the waiter starts and 110 s after, which
  // makes exactly 120 s.
  Browse();
  clock_.Advance(10s);
  bool idle = false;
  std::thread waiter([&] { idle = Wait(faces, std::nullopt); });
  // The clock moves only after this line appears, so the waiter is known to have seen a busy
  // server first.
  ASSERT_TRUE(Eventually([&] { return logs.Count("等待空闲") == 1; }, "the waiting line"));
  clock_.Advance(110s);
  waiter.join();
  EXPECT_TRUE(idle);
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre("serve: 人脸分析等待空闲（需要连续 2m0s 无内容请求，上限 无（可被抢占））",
                  "serve: 人脸分析恢复（已空闲 2m0s）"));

  // A deadline that passes, a cancelled run and a closing server end it.
  Browse();
  // The deadline is taken inside the thread, but the clock stands still until the waiting line is
  // logged, so the logged limit is exactly 30 s.
  std::thread late([&] { idle = Wait(verify, clock_.Steady() + 30s); });
  ASSERT_TRUE(Eventually([&] { return logs.Count("轻量对账等待空闲") == 1; }, "the waiting line"));
  EXPECT_EQ(logs.Count("上限 30s）"), 1u);
  // One second past the deadline, since reaching it exactly is not enough to give up. 31 s is also
  // well short of the quiet window, so the wait cannot end by becoming idle.
  clock_.Advance(31s);
  late.join();
  EXPECT_FALSE(idle);

  ScanRun stopped(std::string(kRunMaintenance), false, {});
  std::thread cancelled([&] { idle = Wait(stopped, std::nullopt); });
  ASSERT_TRUE(Eventually([&] { return logs.Count("后台维护等待空闲") == 1; }, "the waiting line"));
  // No deadline was given and the clock does not move, so stopping the run is what ends this wait.
  stopped.Stop();
  cancelled.join();
  EXPECT_FALSE(idle);

  // Starts as true so that the false expected at the end must have come from the wait.
  bool closed_idle = true;
  std::thread closing([&] { closed_idle = Wait(verify, std::nullopt); });
  // The count is two because the wait with the deadline already logged one line with this label.
  ASSERT_TRUE(Eventually([&] { return logs.Count("轻量对账等待空闲") == 2; }, "the waiting line"));
  ASSERT_TRUE(server_->Close().has_value());
  closing.join();
  EXPECT_FALSE(closed_idle);
}

// Roots a and b; a/1 and a/2 with thumbnails, b/3, an imported Photos item,
// and catalog paths that name no file: climbing out of its root, under no
// root, and below a file.
class ReconcileTest : public IdleTest {
 protected:
  // Seven assets whose ids sort in the order they are added. Those marked as not on disk are
  // catalog entries without a file behind them.
  void Fill(const std::string& store_path) override {
    CatalogWriter writer(store_path, {{"a", Dir("a")}, {"b", Dir("b")}});
    const std::string digest(64, 'd');
    writer.AddAsset("a/1.jpg", "image", {{ID(1), "a/1.jpg"}});
    writer.AddAsset(
        "a/2.jpg", "image",
        {{ID(2), "a/2.jpg", "still", ID(2) + "-orientation-v1-" + digest + ".jpg", digest}});
    writer.AddAsset("b/3.jpg", "image", {{ID(3), "b/3.jpg"}});
    writer.AddAsset("photosystem/p", "image", {{ID(4), "photosystem/p"}}, /*on_disk=*/false);
    writer.AddAsset("a/../x.jpg", "image", {{ID(5), "a/../x.jpg"}}, /*on_disk=*/false);
    writer.AddAsset("c/y.jpg", "image", {{ID(6), "c/y.jpg"}}, /*on_disk=*/false);
    writer.AddAsset("a/1.jpg/z.jpg", "image", {{ID(7), "a/1.jpg/z.jpg"}}, /*on_disk=*/false);
    // An entry from an earlier pass, which later passes must keep.
    ASSERT_TRUE(writer.store().ReplaceMissing({{ID(9), "a/old.jpg"}}).has_value());
    thumbs_ = base::PathDir(store_path) + "/thumbnails";
    ASSERT_TRUE(base::MkdirAll(thumbs_).has_value());
    // Both thumbnails of a/2 should vanish with it, the plain one and the oriented one whose name
    // holds the digest. The one for a/1 shows that other files' thumbnails stay.
    for (const std::string& name :
         {ID(2) + ".jpg", ID(2) + "-orientation-v1-" + digest + ".jpg", ID(1) + ".jpg"}) {
      std::ofstream(thumbs_ + "/" + name) << "jpeg";
    }
  }

  std::vector<std::string> Missing() {
    std::vector<std::string> out;
    auto rows = Db().ReadMissingRows();
    EXPECT_TRUE(rows.has_value());
    for (const state::MissingRecord& r : rows.value_or(std::vector<state::MissingRecord>{})) {
      // Shortens each id to its last four digits to keep the expected lists readable.
      out.push_back(r.file_id.substr(28) + ":" + r.path);
    }
    return out;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    auto records = Db().LoadRecords();
    EXPECT_TRUE(records.has_value());
    for (const identity::Record& r : records.value_or(std::vector<identity::Record>{})) {
      out.push_back(r.path);
    }
    return out;
  }
  // The store's change counter, used to show that a pass wrote nothing new.
  uint64_t Generation() {
    auto generation = Db().ReadGeneration();
    EXPECT_TRUE(generation.has_value());
    return generation.value_or(0);
  }

  std::string thumbs_;
};

TEST_F(ReconcileTest, PrunesVanishedFilesAndSparesUnpluggedRootsAndPhotosItems) {
  // The two ways a file can disappear: a/2.jpg is removed from a root that is present, while
  // b/3.jpg goes away together with its whole root.
  std::filesystem::remove(photos_ + "/a/2.jpg");
  std::filesystem::rename(photos_ + "/b", photos_ + "/b-unplugged");
  fixtures::Logs logs;
  ScanRun run(std::string(kRunVerify), false, {});

  ASSERT_TRUE(ServerPeer::MaintenanceOf(*server_).VerifyMissing(run).has_value());

  // A single line also shows that no wait took place, as no content was requested before the pass.
  ASSERT_EQ(logs.Lines().size(), 1u) << ::testing::PrintToString(logs.Lines());
  // Of the seven files, a/2.jpg is missing, b/3.jpg is skipped with its root, and a/1.jpg/z.jpg is
  // unreadable because its parent is a file, not a folder. a/1.jpg is present. The Photos item and
  // the two paths that resolve to no root add to no other count.
  EXPECT_THAT(logs.Lines()[0],
              HasSubstr("serve: 轻量对账完成 files=7 missing=1 pruned=1 unreadable=1 "
                        "skippedUnavailableRoots=1 elapsedMs="));
  EXPECT_THAT(Missing(), ElementsAre("0003:a/2.jpg", "000a:a/old.jpg"));
  // b/3.jpg is still in the catalog although its file cannot be reached; only a/2.jpg has been
  // pruned.
  EXPECT_THAT(Files(), ElementsAre("a/../x.jpg", "a/1.jpg", "a/1.jpg/z.jpg", "b/3.jpg", "c/y.jpg",
                                   "photosystem/p"));
  EXPECT_FALSE(std::filesystem::exists(thumbs_ + "/" + ID(2) + ".jpg"));
  EXPECT_FALSE(std::filesystem::exists(thumbs_ + "/" + ID(2) + "-orientation-v1-" +
                                       std::string(64, 'd') + ".jpg"));
  EXPECT_TRUE(std::filesystem::exists(thumbs_ + "/" + ID(1) + ".jpg"));

  // Again: nothing new, the list and the catalog as they were.
  const uint64_t generation = Generation();
  ASSERT_TRUE(ServerPeer::MaintenanceOf(*server_).VerifyMissing(run).has_value());
  // Six files remain after the prune. The skipped and unreadable ones are counted again, since
  // neither was removed.
  EXPECT_THAT(logs.Lines()[1], HasSubstr("files=6 missing=0 pruned=0 unreadable=1 "
                                         "skippedUnavailableRoots=1"));
  EXPECT_THAT(Missing(), ElementsAre("0003:a/2.jpg", "000a:a/old.jpg"));
  // The second pass writes the same missing list again, and this must not count as a change.
  EXPECT_EQ(Generation(), generation);
}

class BusyReconcileTest : public ReconcileTest {
 protected:
  void Configure(Options& options) override {
    IdleTest::Configure(options);
    options.clock = &scripted_;
    // The scripted clock's steady time is real, so this limit really passes while the test runs;
    // it is kept short for that reason.
    options.verify_max_wait = 100ms;
  }
  // Adds 2500 assets to the seven inherited ones, 2507 in all, to get past the check made after
  // 2000 files. Those with odd numbers have no file on disk.
  void Fill(const std::string& store_path) override {
    ReconcileTest::Fill(store_path);
    CatalogWriter writer(store_path, {{"a", Dir("a")}, {"b", Dir("b")}});
    for (int i = 100; i < 2600; ++i) {
      writer.AddAsset(fmt::format("a/many/{}.jpg", i), "image",
                      {{ID(i), fmt::format("a/many/{}.jpg", i)}}, /*on_disk=*/i % 2 == 0);
    }
  }

  ScriptedClock scripted_;
};

TEST_F(BusyReconcileTest, BrowsingStopsItBeforeAnythingIsWritten) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The request below is recorded at t0, and the later scripts give times relative to it.
  scripted_.Script({t0});
  Browse();
  const std::vector<std::string> files = Files();
  const uint64_t generation = Generation();
  fixtures::Logs logs;
  ScanRun run(std::string(kRunVerify), false, {});

  // Phones keep browsing: the run never starts.
  scripted_.Script({t0 + 10s});
  ASSERT_TRUE(ServerPeer::MaintenanceOf(*server_).VerifyMissing(run).has_value());
  EXPECT_THAT(logs.Lines(),
              ElementsAre("serve: 轻量对账等待空闲（需要连续 2m0s 无内容请求，上限 0s）",
                          "serve: 轻量对账未开始：等待空闲超过 100ms（浏览活动持续）"));

  // Quiet at the start, browsing again by the 2000th file: the run stops
  // there, with half the files gone from the disk and nothing written.
  scripted_.Script({t0 + 200s, t0 + 10s});
  ASSERT_TRUE(ServerPeer::MaintenanceOf(*server_).VerifyMissing(run).has_value());
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // Only the start is compared, because the time left in this line depends on how long the first
  // 2000 files really took.
  EXPECT_THAT(lines[2], HasSubstr("serve: 轻量对账等待空闲"));
  // Files go in id order, so the 2000th is a/many/2092.jpg, after the seven inherited ones. By
  // then 996 files have been found missing, and none of them may reach the store.
  EXPECT_EQ(lines[3],
            "serve: 轻量对账中止：已检查 2000/2507，未写入任何记录（浏览活动持续或被抢占）");
  EXPECT_EQ(Files(), files);
  EXPECT_THAT(Missing(), ElementsAre("000a:a/old.jpg"));
  EXPECT_EQ(Generation(), generation);
  // The thumbnail check completes the picture: the records, the missing list, the generation and
  // the thumbnail folder are examined separately.
  EXPECT_TRUE(std::filesystem::exists(thumbs_ + "/" + ID(1) + ".jpg"));
}

}  // namespace
}  // namespace korvalin::serve
