// Full runs root by root, over a stand-in pipeline the test steers, and the
// Photos import through the real PhotoKit tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/access/access.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/maintenance_testing.h"
#include "photoskit/photolibrary/photolibrary_testing.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace korvalin::serve {
namespace {

using fixtures::Eventually;
using fixtures::FakePipeline;
using fixtures::MaintenanceFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Starts scans through the server's endpoints and checks the saved status, the state of each root
// and the calls the pipeline received. A test gives plans to pipeline_, posts its request, waits
// with AwaitEntered where it needs the run held at a known root, then releases or cancels and
// calls AwaitIdle before it reads the end state. Without those waits the checks would race with
// the run's own thread. Two table tests cover the rules for skippable errors and renamed roots
// without a server, and the last test takes the import through four outcomes: no tool, success,
// cancelled and out of time.
constexpr std::string_view kStarted = R"({"status":"started"})"
                                      "\n";

// An error can be skippable in two ways: through one of the access errors it is or wraps, or
// through its message alone. The rows built with Error::New cover the second way, so a change to
// those texts has to be made on both sides.
TEST(IsSkippableRootScanErrorTest, RootsGoneAndPipelineRootTextsSkip) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // ErrOutsideAllowed is an access error too, yet it must not be skipped: only a root that is gone
  // or unusable lets the run go on.
  const Case kCases[] = {
      {"root missing", base::Error::Wrap(access::ErrRootMissing, "x"), true},
      {"allowed root missing", access::ErrAllowedRootMissing, true},
      {"not a directory", base::Error::Wrap(access::ErrNotDirectory, "x"), true},
      {"every root unavailable", base::Error::New("全部扫描根都不可用（2 个）：a, b"), true},
      {"no root left", base::Error::New("OnlyRoots 与可用根无交集：[x]"), true},
      {"outside the allowed roots", access::ErrOutsideAllowed, false},
      {"store failure", base::Error::New("database is locked"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSkippableRootScanError(c.err), c.want);
  }
}

// The last row shows all the rules at once: "" becomes photos, the photos that follows is then a
// duplicate and is dropped, gone is not in the table and falls out, and more is kept once, which
// leaves photos, more.
TEST(RemapOnlyNamesAfterPromoteTest, TheAnonymousRootTakesItsNewName) {
  const state::RootMap roots = {{"photos", "/p/photos"}, {"more", "/p/more"}};
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {{""}, {"photos"}},
      {{"more", ""}, {"more", "photos"}},
      {{"", "photos", "gone", "more", "more"}, {"photos", "more"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    // The promoted directory is passed with a trailing slash while the table holds it without one,
    // so the match has to work on cleaned paths.
    EXPECT_EQ(RemapOnlyNamesAfterPromote(c.names, roots, "/p/photos/"), c.want);
  }
}

// Four roots a, b, c, d under photos/.
class FullRunTest : public MaintenanceFixture {
 protected:
  // The table is written through a store of the test's own, which is closed again before Fill
  // returns. A failing ASSERT leaves just this method, not the test that uses the fixture.
  void Fill(const std::string& store_path) override {
    auto store = state::Store::Open(store_path);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)
                    ->SetRoots({{"a", Dir("a")}, {"b", Dir("b")}, {"c", Dir("c")}, {"d", Dir("d")}})
                    .has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }

  void StartAll() { ASSERT_EQ(Post("/v1/scan").body, kStarted); }
};

TEST_F(FullRunTest, RootsRunOneAfterAnotherWithTheirStatesInTheStatus) {
  // Holding a keeps the run at its first root, so the status can be read halfway. Its 5 files set
  // it apart from the other roots, which have no plan and count 3 each.
  pipeline_.SetPlan("a", {.act = FakePipeline::Act::kHold, .files = 5});
  StartAll();
  // Until the pipeline has entered a, the status may still be the one written at admission, with a
  // shown as pending.
  ASSERT_TRUE(pipeline_.AwaitEntered("a"));
  EXPECT_TRUE(server_->ScanActive());
  std::optional<state::ScanStatus> during = Status();
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->phase, "walking");
  EXPECT_FALSE(during->done);
  EXPECT_EQ(during->current_root, "a");
  EXPECT_EQ(during->batch, "all");
  EXPECT_THAT(RootStates(), ElementsAre("a:running", "b:pending", "c:pending", "d:pending"));
  // A held root ends by release or cancellation; without this line AwaitIdle would have nothing to
  // wait for but a run that stands still.
  pipeline_.Release("a");
  AwaitIdle();

  const state::ScanStatus after = *Status();
  EXPECT_EQ(after.phase, "done");
  EXPECT_TRUE(after.done);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.current_root, "");
  EXPECT_EQ(after.batch, "all");
  EXPECT_EQ(after.processed, 14);  // 5 + 3 + 3 + 3
  EXPECT_EQ(after.total, 14);
  EXPECT_THAT(RootStates(), ElementsAre("a:done", "b:done", "c:done", "d:done"));
  EXPECT_EQ(after.roots[0].processed, 5);
  EXPECT_EQ(after.roots[0].path, photos_ + "/a");

  // Each root's run: that root only, no faces, the status left open, the
  // progress list so far, the whole table and the server's settings.
  const std::vector<FakePipeline::Call> calls = pipeline_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  // The second call is the telling one: at that moment one root is done, one is running and two
  // are pending, so its progress list shows all three states.
  const pipeline::Config& b = calls[1].config;
  EXPECT_THAT(b.only_roots, ElementsAre("b"));
  EXPECT_TRUE(b.skip_faces);
  EXPECT_TRUE(b.suppress_done);
  EXPECT_EQ(b.status_batch, "all");
  EXPECT_EQ(b.status_current_root, "b");
  ASSERT_EQ(b.status_roots.size(), 4u);
  EXPECT_EQ(b.status_roots[0].state, "done");
  EXPECT_EQ(b.status_roots[1].state, "running");
  EXPECT_EQ(b.status_roots[2].state, "pending");
  // only_roots narrows the run to b, but the table handed over stays whole.
  EXPECT_EQ(b.roots.size(), 4u);
  EXPECT_THAT(b.allowed_roots, ElementsAre(photos_));
  EXPECT_EQ(b.out_dir, dir_);
  EXPECT_EQ(b.state_path, dir_ + "/state.db");
  EXPECT_EQ(b.device_id, "device-1");
  EXPECT_TRUE(b.cancel.IsCancelled() == false);
  EXPECT_EQ(calls[1].lock_dir, dir_);

  // Each directory is recorded as organised with its file count.
  for (const auto& [name, files] :
       std::vector<std::pair<std::string, int64_t>>{{"a", 5}, {"b", 3}, {"d", 3}}) {
    SCOPED_TRACE(name);
    auto record = Db().OrganizeRecord(photos_ + "/" + name);
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->files, files);
    // The comparison is exact to the second, which relies on the server stamping the record from
    // the same clock_.
    EXPECT_EQ((*record)->at, base::UnixSeconds(clock_.Now()));
  }
}

// A root that cannot be used is passed over and the run still ends as done, as long as some root
// could be scanned. Any other error ends the run at that root: it is marked skipped, the later
// ones stay pending, and current_root keeps its name.
TEST_F(FullRunTest, UnusableRootsAreSkippedOtherFailuresEndTheRun) {
  const base::Error gone = base::Error::Wrap(access::ErrRootMissing, "access: 扫描根不存在");
  const base::Error broken = base::Error::New("state: disk I/O error");
  struct Case {
    std::string name;
    std::map<std::string, base::Error> failing;  // root -> pipeline error
    // These directories vanish from disk but stay in the roots table, so the request is accepted
    // and the loss is found during the run. The pipeline is not called for them, unlike for a root
    // with a planned error.
    std::vector<std::string> removed;            // root directories taken away
    std::vector<std::string> want_states;
    std::string want_phase, want_error, want_current;
    std::vector<std::string> want_scanned;
    std::string want_log;  // $PHOTOS: the photos directory
  };
  const std::vector<Case> kCases = {
      {"a vanished directory",
       {},
       {"b"},
       {"a:done", "b:skipped", "c:done", "d:done"},
       "done",
       "",
       "",
       {"a", "c", "d"},
       "serve: 扫描根 \"b\" 不可用，已跳过: stat $PHOTOS/b: no such file or directory"},
      {"a pipeline failure of an unusable root",
       {{"c", gone}},
       {},
       {"a:done", "b:done", "c:skipped", "d:done"},
       "done",
       "",
       "",
       {"a", "b", "c", "d"},
       "serve: 扫描根 \"c\" 不可用，已跳过: access: 扫描根不存在"},
      {"any other failure",
       {{"b", broken}},
       {},
       {"a:done", "b:skipped", "c:pending", "d:pending"},
       "failed",
       "state: disk I/O error",
       "b",
       {"a", "b"},
       "serve: 扫描根 \"b\" 失败: state: disk I/O error"},
      {"every root gone",
       {},
       {"a", "b", "c", "d"},
       {"a:skipped", "b:skipped", "c:skipped", "d:skipped"},
       "failed",
       "没有可用的扫描根",
       "",
       {},
       "serve: 扫描根 \"d\" 不可用，已跳过"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp once before the body and calls TearDown once more
    // after it, so both must stand being run again on the same fixture.
    SetUp();  // a fresh data directory and server for each case
    fixtures::Logs logs;
    for (const auto& [root, err] : c.failing) {
      pipeline_.SetPlan(root, {.act = FakePipeline::Act::kFail, .error = err});
    }
    for (const std::string& root : c.removed) std::filesystem::remove_all(photos_ + "/" + root);

    StartAll();
    AwaitIdle();

    const state::ScanStatus status = *Status();
    EXPECT_THAT(RootStates(), ElementsAreArray(c.want_states));
    EXPECT_EQ(status.phase, c.want_phase);
    EXPECT_TRUE(status.done);
    EXPECT_EQ(status.error, c.want_error);
    EXPECT_EQ(status.current_root, c.want_current);
    EXPECT_EQ(pipeline_.Roots(), c.want_scanned);
    std::string want_log = c.want_log;
    // The photos directory is filled in here because SetUp has run again since the table was
    // built. The 7 is the length of the placeholder $PHOTOS.
    if (size_t at = want_log.find("$PHOTOS"); at != std::string::npos) {
      want_log.replace(at, 7, photos_);
    }
    EXPECT_EQ(logs.Count(want_log), 1u) << ::testing::PrintToString(logs.Lines());
    TearDown();
  }
}

// A cancel request without a path stops the whole run. The root already finished keeps its state,
// the held one is aborted, and the two behind it become cancelled without reaching the pipeline.
// The phase is done, not failed, and the error text carries the reason.
TEST_F(FullRunTest, StoppingTheRunCancelsTheRootsLeft) {
  pipeline_.SetPlan("b", {.act = FakePipeline::Act::kHold});
  StartAll();
  ASSERT_TRUE(pipeline_.AwaitEntered("b"));

  EXPECT_EQ(Post("/v1/scan-cancel").body, R"({"status":"cancelling"})"
                                          "\n");
  AwaitIdle();

  const state::ScanStatus status = *Status();
  EXPECT_THAT(RootStates(), ElementsAre("a:done", "b:cancelled", "c:cancelled", "d:cancelled"));
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.error, "cancelled");
  EXPECT_EQ(status.current_root, "b");
  EXPECT_TRUE(status.done);
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("a", "b"));
}

// Naming a root always aborts the one being scanned, whichever was named. In the second case c is
// named while b is held: b is aborted, c is skipped when its turn comes, and d is still scanned,
// so the pipeline sees a, b, d.
TEST_F(FullRunTest, CancellingOneRootOfABatch) {
  struct Case {
    std::string name;
    std::string cancel;  // the root whose directory the request names
    std::vector<std::string> want_states;
    std::vector<std::string> want_scanned;
  };
  const Case kCases[] = {
      {"the root being scanned",
       "b",
       {"a:done", "b:cancelled", "c:done", "d:done"},
       {"a", "b", "c", "d"}},
      {"a later root: the current one is aborted too",
       "c",
       {"a:done", "b:cancelled", "c:cancelled", "d:done"},
       {"a", "b", "d"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pipeline_.SetPlan("b", {.act = FakePipeline::Act::kHold});
    StartAll();
    ASSERT_TRUE(pipeline_.AwaitEntered("b"));

    // The request names a directory and the answer gives back the name of the root found for it.
    auto got = Post("/v1/scan-cancel", R"({"path":")" + photos_ + "/" + c.cancel + R"("})");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"root":")" + c.cancel +
                            R"(","status":"cancelling_root"})"
                            "\n");
    AwaitIdle();

    const state::ScanStatus status = *Status();
    EXPECT_THAT(RootStates(), ElementsAreArray(c.want_states));
    EXPECT_EQ(status.phase, "done");
    // Cancelling single roots of a batch leaves no error on the run, while stopping the run as a
    // whole leaves "cancelled".
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(pipeline_.Roots(), c.want_scanned);
    TearDown();
  }
}

// With one root in the run there is nothing to go on with, so naming that root has the effect of a
// full stop, including the "cancelled" error.
TEST_F(FullRunTest, CancellingTheRootOfAOneRootRunStopsIt) {
  pipeline_.SetPlan("c", {.act = FakePipeline::Act::kHold});
  ASSERT_EQ(Post("/v1/scan", R"({"path":")" + photos_ + R"(/c"})").body, kStarted);
  ASSERT_TRUE(pipeline_.AwaitEntered("c"));

  // The trailing slash checks that the root is found by its cleaned path, not by comparing the
  // text.
  EXPECT_EQ(Post("/v1/scan-cancel", R"({"path":")" + photos_ + R"(/c/"})").status, 200);
  AwaitIdle();

  EXPECT_THAT(RootStates(), ElementsAre("c:cancelled"));
  EXPECT_EQ(Status()->error, "cancelled");
  EXPECT_EQ(Status()->batch, "one");
  // A path that is no root, while a run goes on.
  pipeline_.SetPlan("c", {});
  // A run has to be in flight here: with an empty slot the endpoint answers idle before it looks
  // the path up, and the 400 would not be reached.
  pipeline_.SetPlan("a", {.act = FakePipeline::Act::kHold});
  StartAll();
  ASSERT_TRUE(pipeline_.AwaitEntered("a"));
  auto got = Post("/v1/scan-cancel", R"({"path":")" + photos_ + R"("})");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body,
            R"({"error":"scan roots invalid: path not in scan roots","status":"bad_request"})"
            "\n");
  pipeline_.Release("a");
  AwaitIdle();
}

// A table that mixes the anonymous root with named ones.
class MixedRootsTest : public MaintenanceFixture {
 protected:
  // The first root has the empty name, so the path of its asset carries no root prefix yet.
  void Fill(const std::string& store_path) override {
    fixtures::CatalogWriter writer(store_path, {{"", Dir("lib")}, {"b", Dir("b")}});
    writer.AddAsset("x.jpg", "image", {{std::string(32, '1'), "x.jpg"}});
  }
};

// The run first gives the unnamed root the name lib, matching its directory, and saves the table.
// Since the table is sorted by name, b is then scanned before lib, although the empty name stood
// first.
TEST_F(MixedRootsTest, AFullRunNamesTheAnonymousRootFirst) {
  fixtures::Logs logs;
  ASSERT_EQ(Post("/v1/scan").body, kStarted);
  AwaitIdle();

  EXPECT_EQ(*Db().ReadRoots(), (state::RootMap{{"b", photos_ + "/b"}, {"lib", photos_ + "/lib"}}));
  EXPECT_THAT(RootStates(), ElementsAre("b:done", "lib:done"));
  EXPECT_EQ(logs.Count("serve: 空名根已迁为 \"lib\"（path=" + photos_ + "/lib）"), 1u);
  auto records = Db().LoadRecords();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  // Renaming the root must carry its records along: x.jpg under the empty name becomes lib/x.jpg,
  // and there is still one record, not an old and a new one.
  EXPECT_EQ((*records)[0].path, "lib/x.jpg");
}

// ---- The Photos import.

class PhotosSyncTest : public MaintenanceFixture {
 protected:
  // The environment belongs to the whole process and these settings outlast the test. Clearing the
  // helper path makes sure that the first sync finds no tool from an earlier setting.
  void Configure(Options&) override {
    ::setenv("KORVALIN_PHOTOS_LIBRARY", library_.Path().c_str(), 1);
    ::unsetenv("KORVALIN_PHOTOSKIT_HELPER");
    library_.Authorize("3");
  }

  // Declared before library_ because the library is created inside it: members are built in this
  // order and destroyed in reverse.
  korvalin::fixtures::ScopedTempDir temp_{"serve-photos"};
  photolibrary::fixtures::LibraryDir library_{temp_.File("Photos")};
};

TEST_F(PhotosSyncTest, ImportsStillsIntoTheServersCatalogAndThumbnails) {
  // The test binary has no tool beside it.
  photosystem::SyncResult missing = server_->RunSystemPhotosSync(base::CancelToken(), {});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->Message(),
            "korvalind-photoskit not found (bundle next to korvalind or set "
            "KORVALIN_PHOTOSKIT_HELPER)");
  EXPECT_EQ(missing.listed, 0);

  ::setenv("KORVALIN_PHOTOSKIT_HELPER", photolibrary::fixtures::PhotosToolPath().c_str(), 1);
  library_.Add(photolibrary::fixtures::ImageAsset("W/L0/001", library_.Photo("wide.jpg", 1600, 800),
                                                  1000, 1600, 800));
  // The video is an image asset with its media type changed, so the type alone decides that it is
  // passed over.
  photolibrary::fixtures::JSON video =
      photolibrary::fixtures::ImageAsset("V/L0/001", "wide.jpg", 500);
  video["mediaType"] = "video";
  library_.Add(video);
  std::vector<std::pair<int64_t, int64_t>> progress;

  photosystem::SyncResult result = server_->RunSystemPhotosSync(
      base::CancelToken(),
      [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });

  ASSERT_FALSE(result.error.has_value()) << result.error.value_or(base::Error::New("")).Message();
  EXPECT_EQ(result.listed, 2);
  EXPECT_EQ(result.upserted, 1);
  EXPECT_EQ(result.skipped, 1);  // the video: stills only
  // The total counts the assets to import, not those listed: two are listed, the video is skipped,
  // and progress runs from 0 of 1 to 1 of 1.
  EXPECT_THAT(progress,
              ElementsAre(std::pair<int64_t, int64_t>{0, 1}, std::pair<int64_t, int64_t>{1, 1}));
  auto assets = Db().ReadAssets();
  ASSERT_TRUE(assets.has_value());
  ASSERT_EQ(assets->size(), 1u);
  ASSERT_EQ((*assets)[0].members.size(), 1u);
  EXPECT_EQ((*assets)[0].members[0].width, 1024);  // exported at the longest edge of 1024
  EXPECT_THAT(photolibrary::fixtures::Entries(dir_ + "/thumbnails"), ::testing::SizeIs(1));

  base::CancelSource cancelled;
  // Cancelled before the call, so the sync must fail on the token itself and does not depend on
  // timing.
  cancelled.Cancel();
  photosystem::SyncResult stopped = server_->RunSystemPhotosSync(cancelled.Token(), {});
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_THAT(stopped.error->Message(), HasSubstr("context canceled"));

  // Running into the time limit is a failure of its own.
  const std::string slow = temp_.File("slow-tool");
  {
    // The inner block closes the stream, so the script is complete on disk before it is made
    // executable and run.
    std::ofstream script(slow);
    script << "#!/bin/sh\nsleep 30\nexec '" << photolibrary::fixtures::PhotosToolPath()
           << "' \"$@\"\n";
  }
  ::chmod(slow.c_str(), 0755);
  ::setenv("KORVALIN_PHOTOSKIT_HELPER", slow.c_str(), 1);
  // The limit of 50 milliseconds is far below the 30 seconds the script sleeps, so the real tool
  // behind it is not reached in time.
  fixtures::ServerPeer::SetPhotosSyncLimit(*server_, std::chrono::milliseconds(50));
  photosystem::SyncResult late = server_->RunSystemPhotosSync(base::CancelToken(), {});
  ASSERT_TRUE(late.error.has_value());
  // Checked by the error's identity and not its text, so callers can tell a timeout from the
  // cancellation above.
  EXPECT_TRUE(base::Is(*late.error, ErrPhotosSyncDeadline)) << late.error->Message();
}

}  // namespace
}  // namespace korvalin::serve
