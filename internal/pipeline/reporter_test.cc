/*
 * Drives ScanReporter with a fake clock and an in-memory writer, then reads back the status
 * records it tried to store. Time moves only when a test advances the clock, so throttling and
 * timestamps can be checked exactly. The remaining tests cover the helpers around a run:
 * shortening thumbnail errors, writing the manifest, listing its roots, logging coverage and
 * looking up thumbnails, mostly against a temporary directory.
 */
#include "internal/pipeline/reporter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/pipeline/tables.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects every record the reporter writes.
class Recorder {
 public:
  // The returned function captures this, so the Recorder must outlive the reporter using it. The
  // tests declare it first, which makes it the later one to be destroyed.
  StatusWriter Writer() {
    return [this](const state::ScanStatus& status) -> base::Result<void> {
      std::lock_guard lock(mu_);
      // Stored before the failure check, so Records() also holds attempts that were answered with
      // an error.
      records_.push_back(status);
      if (fail_) return base::Fail("database is locked");
      return {};
    };
  }
  // Returns a copy made under the lock, which stays stable while further writes arrive.
  std::vector<state::ScanStatus> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<state::ScanStatus> records_;
  bool fail_ = false;
};

TEST(ScanReporterTest, ThrottlesUnforcedWritesToTwoPerSecond) {
  base::FakeClock clock;
  Recorder recorder;
  ScanReporter reporter(recorder.Writer(), clock);
  reporter.Begin("indexing", 10000);
  ASSERT_EQ(recorder.Records().size(), 1u);

  // 10,000 advances spread over one second.
  for (int i = 0; i < 10000; ++i) {
    reporter.Advance();
    // One millisecond per ten advances: 10,000 advances move the clock 1,000 ms in total.
    if (i % 10 == 9) clock.Advance(std::chrono::milliseconds(1));
  }
  reporter.Heartbeat();

  // Begin accounts for one record and two per second allow two more, hence at most 3. At least 2
  // shows that progress gets written without a forced flush.
  EXPECT_LE(recorder.Records().size(), 3u);
  EXPECT_GE(recorder.Records().size(), 2u);
  // The clock has not moved since the heartbeat, yet the new phase has to appear at once and with
  // its count back at zero.
  reporter.Begin("thumbnails", 5);
  const auto records = recorder.Records();
  EXPECT_EQ(records.back().phase, "thumbnails");
  EXPECT_EQ(records.back().processed, 0);
  EXPECT_EQ(records.back().total, 5);
}

TEST(ScanReporterTest, FinalRecords) {
  struct Case {
    std::string name;
    std::function<void(ScanReporter&)> end;
    std::string phase;
    std::string error;
    int64_t processed;
  };
  // Only one of four items is advanced in each case. Done still reports 4, the full total, while a
  // cancelled or failed run keeps the 1 it reached. A cancelled run ends in phase "done" and is
  // told apart by its error text.
  const std::vector<Case> cases = {
      {"done", [](ScanReporter& r) { r.Done(); }, "done", "", 4},
      {"cancelled", [](ScanReporter& r) { r.Cancelled(); }, "done", "cancelled", 1},
      {"failed", [](ScanReporter& r) { r.Fail(base::Error::New("disk full")); }, "failed",
       "disk full", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Recorder recorder;
    ScanReporter reporter(recorder.Writer(), clock);
    reporter.Begin("thumbnails", 4);
    // Moved between Begin and the end so that the two timestamps differ: started_at stays at
    // 1700000000 and updated_at becomes 1700000003.
    clock.Advance(std::chrono::seconds(3));
    reporter.Advance();

    c.end(reporter);

    const state::ScanStatus last = recorder.Records().back();
    EXPECT_EQ(last.phase, c.phase);
    EXPECT_EQ(last.error, c.error);
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.processed, c.processed);
    EXPECT_EQ(last.total, 4);
    EXPECT_EQ(last.started_at, 1700000000);
    EXPECT_EQ(last.updated_at, 1700000003);
  }
}

TEST(ScanReporterTest, OnlyTheRunningCurrentRootCarriesCounts) {
  for (const std::string state_of_b : {"running", "pending"}) {
    SCOPED_TRACE(state_of_b);
    base::FakeClock clock;
    Recorder recorder;
    ScanReporter reporter(recorder.Writer(), clock);
    // A brings a finished count of its own, 7, which the live counts of the current root must not
    // replace. B is the current root in both rounds; only its state changes.
    reporter.SetStatusMeta("batch-1", "B",
                           {{.name = "A", .path = "/a", .state = "done", .processed = 7},
                            {.name = "B", .path = "/b", .state = state_of_b},
                            {.name = "C", .path = "/c", .state = "pending"}});

    reporter.Begin("thumbnails", 9);
    reporter.Advance();
    // Forced, because no time has passed since Begin and an unforced write could be held back by
    // the throttle.
    reporter.Flush(true);

    const state::ScanStatus last = recorder.Records().back();
    EXPECT_EQ(last.batch, "batch-1");
    EXPECT_EQ(last.current_root, "B");
    ASSERT_EQ(last.roots.size(), 3u);
    EXPECT_EQ(last.roots[0].processed, 7);
    EXPECT_EQ(last.roots[0].total, 0);
    // Being the current root is not enough: B shows 1 of 9 while running, but 0 of 0 while
    // pending.
    const bool running = state_of_b == "running";
    EXPECT_EQ(last.roots[1].processed, running ? 1 : 0);
    EXPECT_EQ(last.roots[1].total, running ? 9 : 0);
    EXPECT_EQ(last.roots[2].processed, 0);
  }
}

TEST(ScanReporterTest, FailedWriteIsDroppedAndTheNextFlushWritesTheCurrentState) {
  base::FakeClock clock;
  Recorder recorder;
  ScanReporter reporter(recorder.Writer(), clock);
  // The write made by Begin is refused. The error must not reach the caller or stop later writes,
  // and nothing is replayed: the next flush carries the state of that moment, with one item
  // processed.
  recorder.SetFail(true);
  reporter.Begin("indexing", 3);
  reporter.Advance();
  recorder.SetFail(false);

  reporter.Flush(true);

  const state::ScanStatus last = recorder.Records().back();
  EXPECT_EQ(last.phase, "indexing");
  EXPECT_EQ(last.processed, 1);
}

TEST(ScanReporterTest, HeartbeatStartedBeforeTheEndNeverOverwritesTheFinalRecord) {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<state::ScanStatus> written;
  // The first latch tells the test that the heartbeat is inside the write; the second keeps it
  // there until the test lets go.
  std::latch heartbeat_writing(1);
  std::latch release_heartbeat(1);
  bool first = true;
  ScanReporter reporter(
      [&](const state::ScanStatus& status) -> base::Result<void> {
        bool hold = false;
        {
          // This lock ends before the wait below. Held across it, mu would itself keep a second
          // write out and hide a reporter that lets two writes overlap.
          std::lock_guard lock(mu);
          // Only the very first write can stall, and only if it is not a final record; later ones
          // pass straight through.
          hold = first && !status.done;
          first = false;
        }
        if (hold) {
          heartbeat_writing.count_down();
          release_heartbeat.wait();
        }
        std::lock_guard lock(mu);
        written.push_back(status);
        return {};
      },
      clock);

  // The heartbeat takes its snapshot of the running scan and stalls in the
  // write; the run ends meanwhile.
  std::thread heartbeat([&] { reporter.Heartbeat(); });
  // Without this wait Done could run first, and there would be no stalled write to test against.
  heartbeat_writing.wait();
  // On a thread of its own, since Done may have to wait behind the stalled write. Called here
  // directly, it could block before the release below is reached.
  std::thread done([&] { reporter.Done(); });
  release_heartbeat.count_down();
  heartbeat.join();
  done.join();

  // Both threads are joined, so the list is read without the lock. The running record must come
  // first and the final one last.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[0].done);
  EXPECT_TRUE(written[1].done);
  EXPECT_EQ(written[1].phase, "done");
}

TEST(ScanReporterTest, StopHeartbeatTwiceIsHarmless) {
  base::FakeClock clock;
  Recorder recorder;
  ScanReporter reporter(recorder.Writer(), clock);
  reporter.StartHeartbeat();
  reporter.StopHeartbeat();
  // Nothing is left to stop by now; the test passes if this call returns.
  reporter.StopHeartbeat();
}

TEST(ShortenThumbErrorTest, Cases) {
  // White space at the ends is trimmed and the inner line break becomes a space.
  EXPECT_EQ(ShortenThumbError("  decode failed\nat line 3 \t"), "decode failed at line 3");
  const std::string long_error(300, 'x');
  // The limit is 160 characters with the ellipsis added on top; a text of exactly 160 is left as
  // it is.
  EXPECT_EQ(ShortenThumbError(long_error), std::string(160, 'x') + "…");
  EXPECT_EQ(ShortenThumbError(std::string(160, 'y')), std::string(160, 'y'));
}

TEST(WriteManifestTest, WritesIndentedEscapedJSONWithOneLineFeed) {
  thumbnails::fixtures::TempDir dir;
  const std::string out = dir.File("data/sub");
  manifest::Manifest m;
  m.generated_at = 5;
  m.device_id = "dev";
  manifest::Asset asset;
  asset.key = "a&b";
  asset.kind = "image";
  m.assets.push_back(asset);

  ASSERT_TRUE(WriteManifest(out, m).has_value());
  // The second write goes to the same folder and must replace the first manifest, not fail on it.
  m.device_id = "dev2";
  ASSERT_TRUE(WriteManifest(out, m).has_value());

  const std::string body = thumbnails::fixtures::ReadAll(out + "/manifest.json");
  EXPECT_THAT(body, HasSubstr("\"key\": \"a\\u0026b\""));
  EXPECT_THAT(body, HasSubstr("\"deviceID\": \"dev2\""));
  EXPECT_EQ(body.substr(body.size() - 2), "}\n");
  // The encoder's own output has no final line feed; WriteManifest adds the single one checked
  // above.
  EXPECT_EQ(body, *manifest::EncodeManifest(m, true) + "\n");
  // Nothing but the manifest is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ElementsAre("manifest.json"));
}

TEST(WriteManifestTest, FailureLeavesThePreviousManifest) {
  thumbnails::fixtures::TempDir dir;
  manifest::Manifest m;
  m.device_id = "first";
  ASSERT_TRUE(WriteManifest(dir.Path(), m).has_value());
  manifest::Asset bad;
  bad.key = "k";
  // NaN has no JSON form, so the second manifest cannot be encoded.
  bad.gps = manifest::GeoPoint{.latitude = std::nan(""), .longitude = 0};
  m.assets.push_back(bad);

  EXPECT_FALSE(WriteManifest(dir.Path(), m).has_value());

  EXPECT_THAT(thumbnails::fixtures::ReadAll(dir.File("manifest.json")),
              HasSubstr("\"deviceID\": \"first\""));
}

TEST(ManifestRootsTest, NamedRootsInByteOrderWithoutTheAnonymousRoot) {
  // In byte order the capital "A" comes before "b", whatever order the roots are given in.
  auto roots = ManifestRoots({{"b", "/B"}, {"A", "/a"}, {"", "/anon"}});
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].name, "A");
  EXPECT_EQ(roots[1].name, "b");
  EXPECT_EQ(roots[1].path, "/B");
}

TEST(LogThumbnailCoverageTest, ReasonsSamplesAndCounts) {
  thumbnails::fixtures::TempDir dir;
  manifest::Manifest m;
  // Makes an asset with one member; the thumbnail and error arguments decide which coverage group
  // it falls into.
  auto asset = [](std::string key, std::string thumbnail, std::string error) {
    manifest::Asset a;
    a.key = std::move(key);
    a.kind = "image";
    manifest::Member member;
    member.file_id = "f";
    member.thumbnail = std::move(thumbnail);
    member.thumb_error = std::move(error);
    a.members.push_back(member);
    return a;
  };
  for (int i = 0; i < 3; ++i) m.assets.push_back(asset("x" + std::to_string(i), "", "x"));
  for (int i = 0; i < 3; ++i) m.assets.push_back(asset("a" + std::to_string(i), "", "a"));
  for (int i = 0; i < 5; ++i) m.assets.push_back(asset("b" + std::to_string(i), "", "b"));
  for (int i = 0; i < 20; ++i) m.assets.push_back(asset(fmt::format("n{}", i), "", ""));
  m.assets.push_back(asset("gone", "thumbnails/gone.jpg", ""));
  // The figures match the assets above: 3 + 3 + 5 + 20 = 31 without a thumbnail, plus one that
  // lists a file.
  m.summary = {.total = 32, .images = 32, .thumbnails = 1, .no_thumbnail = 31};
  std::vector<std::string> lines;
  base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });

  // Nothing was written to the directory, so the listed gone.jpg counts as missing.
  LogThumbnailCoverage(m, ListedThumbnailsPresent(dir.Path(), m));

  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "[THUMB-COVER] total=32 images=32 videos=0 withThumb=1 noThumb=31 missingListed=0 "
            "new=0");
  EXPECT_THAT(lines[1], HasSubstr("catalogListedButFileMissing=1（"));
  EXPECT_THAT(lines[2], HasSubstr("noThumbWithoutError=20（"));
  // Ordered by count, largest first, then by text: a precedes x at three each although x was added
  // first.
  EXPECT_EQ(lines[3], "[THUMB-COVER] thumbErrorReasons=b×5; a×3; x×3");
  // Sixteen lines for 32 assets: samples are limited, not one per asset.
  EXPECT_EQ(lines.size(), 4u + 12u);
  // The first sample follows the order of the assets, not the most frequent reason.
  EXPECT_EQ(lines[4], "[THUMB-COVER] sample thumbError key=x0 fileId=f err=x");
}

// However the thumbnail directory is looked at (a listing made on the spot,
// one made ahead, one made ahead with its names indexed), each thumbnail is
// present exactly when a status read of it succeeds: links are followed,
// names repeated, paths below sub-folders or outside the directory read one
// by one, and a missing directory means nothing in it is present.
TEST(ThumbnailsPresentTest, AnswersAsAStatusReadOfEach) {
  thumbnails::fixtures::TempDir dir;
  const std::string thumbs = dir.Path() + "/thumbnails";
  const std::vector<std::string_view> asked = {
      "thumbnails/a.jpg",     "thumbnails/b.jpg",
      "thumbnails/a.jpg",     "thumbnails/missing.jpg",
      "thumbnails/l.jpg",     "thumbnails/d.jpg",
      "thumbnails/sub/c.jpg", "thumbnails/sub",
      "thumbnails/sub/x",     "",
      "other/x.jpg",          "thumbnails/..",
      "thumbnails/.hidden",
  };
  const auto stat_each = [&dir, &asked] {
    std::vector<bool> want;
    for (std::string_view path : asked) {
      struct stat st;
      // An empty path is absent by definition; joined to the directory it could name the directory
      // itself. stat follows links, so a dangling one reads as absent.
      want.push_back(!path.empty() && ::stat(base::PathJoin(dir.Path(), path).c_str(), &st) == 0);
    }
    return want;
  };
  const auto each_way = [&](std::string_view label) {
    SCOPED_TRACE(label);
    // Worked out anew on each call, because the files change between the two calls below.
    const std::vector<bool> want = stat_each();
    EXPECT_EQ(ThumbnailsPresent(dir.Path(), asked), want);
    for (bool index : {false, true}) {
      ThumbnailListing listing;
      ListThumbnails(dir.Path(), listing, index);
      EXPECT_EQ(ThumbnailsPresent(dir.Path(), asked, &listing), want) << "index=" << index;
    }
  };

  each_way("no directory");
  std::filesystem::create_directories(thumbs + "/sub");
  std::filesystem::create_directories(dir.Path() + "/other");
  for (const char* name : {"/a.jpg", "/b.jpg", "/.hidden", "/sub/c.jpg"}) {
    thumbnails::fixtures::WriteAll(thumbs + name, "x");
  }
  thumbnails::fixtures::WriteAll(dir.Path() + "/other/x.jpg", "x");
  // Link targets are relative to the link's own folder: l.jpg reaches a.jpg, while d.jpg points at
  // a file that does not exist.
  ASSERT_EQ(::symlink("a.jpg", (thumbs + "/l.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("gone.jpg", (thumbs + "/d.jpg").c_str()), 0);
  each_way("files, links and a sub-folder");
  // Pins the reference itself to known answers, so that the comparisons above cannot agree on a
  // wrong one.
  EXPECT_EQ(stat_each(), (std::vector<bool>{true, true, true, false, true, false, true, true, false,
                                            false, true, true, true}));
}

}  // namespace
}  // namespace korvalin::pipeline
