// The console's adapters over a real LAN server: the overview's fields land
// under their own keys, the allowed roots' refusals become the console's,
// every delete job carries a progress object, and the Photos sync reports to
// the console and the log.

#include "cmd/korvalind/console_adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "testing/temp_dir.h"

namespace korvalin::cli {
namespace {

namespace fs = std::filesystem;

// Builds a server whose only allowed root is an existing `photos` directory under `dir`.
// `allow_managed` decides whether that list may grow later. The caller owns the server and should
// keep `dir` in place while it is in use.
std::unique_ptr<serve::Server> NewServer(const std::string& dir, bool allow_managed) {
  fs::create_directories(dir + "/photos");
  serve::Options options;
  options.store_path = dir + "/state.db";
  options.thumbnail_dir = dir + "/thumbnails";
  options.device_id = "nas-studio";
  options.token = "service-token";
  options.allowed_roots = {dir + "/photos"};
  options.allow_managed = allow_managed;
  auto server = serve::Server::New(std::move(options));
  // EXPECT, because ASSERT can only be used in functions returning void. A failure therefore
  // continues to the null return, which the callers assert on.
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

TEST(ConsoleOverviewTest, EveryFactUnderItsOwnKey) {
  // Distinct values everywhere, so a fact copied into the wrong field shows.
  const serve::AdminFacts facts{
      .device_id = "dev",
      .version = "1.0.0",
      .allowed = {{.path = "/a", .writable_known = true, .writable = false}},
      .scan_roots = {{.name = "r", .path = "/a/r", .writable_known = false, .writable = true}},
      .scan = {.phase = "scanning",
               .processed = 2,
               .total = 3,
               .started_at = 4,
               .updated_at = 5,
               .done = false,
               .error = "e",
               .current_root = "r",
               .batch = "b",
               .roots = {{"r", "/a/r", "running", 1, 1}}},
      .scan_known = true,
      .inbox_enabled = true,
      .inbox_path = "/a/in",
      .inbox_user = "ann",
      .inbox_writable_known = true,
      .inbox_writable = false,
      .storage_known = true,
      .free_bytes = 6,
      .total_bytes = 7,
      .upload_received = 8,
      .upload_active = true,
      .clients = {{"Ann", "ios", "192.0.2.7", 9, "lib_1"}, {"Bob", "", "", 10, ""}},
      .face_available = true,
      .face_model = "m",
      .face_candidates = 11,
      .face_analyzed = 12,
      .face_pending = 13,
      .face_running = true,
      .face_phase = "analyzing"};

  // Compares the whole text, so key names and their order count as well as values. The two path
  // entries carry opposite known and writable flags, which would expose a swap. The scan's start
  // and update times, current root, batch and per-root list are set above but have no place in the
  // console's record. Bob shows that empty client fields are left out, while empty top-level ones
  // such as phoneListen stay.
  EXPECT_EQ(adminui::OverviewJSON(ConsoleOverview(facts), ""),
            R"({"deviceID":"dev","version":"1.0.0","phoneListen":"","adminListen":"","tls":false,)"
            R"("cloudBinding":"","allowed":[{"path":"/a","writableKnown":true,"writable":false}],)"
            R"("scanRoots":[{"name":"r","path":"/a/r","writableKnown":false,"writable":true}],)"
            R"("scan":{"phase":"scanning","processed":2,"total":3,"done":false,"error":"e"},)"
            R"("scanKnown":true,"inboxEnabled":true,"inboxPath":"/a/in","inboxUser":"ann",)"
            R"("inboxWritableKnown":true,"inboxWritable":false,"storageKnown":true,)"
            R"("freeBytes":6,"totalBytes":7,"uploadReceived":8,"uploadActive":true,)"
            R"("clients":[{"name":"Ann","platform":"ios","remoteAddr":"192.0.2.7",)"
            R"("lastSeenAt":9,"libraryId":"lib_1"},{"name":"Bob","lastSeenAt":10}],)"
            R"("faceAvailable":true,"faceModel":"m","faceCandidates":11,"faceAnalyzed":12,)"
            R"("facePending":13,"faceRunning":true,"facePhase":"analyzing"})");
}

// Four targets split into three deleted and one failed, all of them processed. The finished job
// must still print its progress object.
TEST(ConsoleDeleteJobTest, FinishedJobKeepsItsProgress) {
  const adminui::DeleteJob job = ConsoleDeleteJob({.id = "job-1",
                                                   .status = "completed",
                                                   .owner = "phone",
                                                   .library_id = "lib_1",
                                                   .created_at = 100,
                                                   .finished_at = 160,
                                                   .targets = 4,
                                                   .deleted = 3,
                                                   .failed = 1,
                                                   .progress = {4, 4, 3, 1}});

  // The key is "libraryID" here but "libraryId" in the overview's client list; the two spellings
  // are separate keys to whoever reads this JSON.
  EXPECT_EQ(adminui::DeleteJobsJSON({job}),
            R"({"jobs":[{"id":"job-1","status":"completed","owner":"phone","libraryID":"lib_1",)"
            R"("createdAt":100,"finishedAt":160,"targets":4,"deleted":3,"failed":1,)"
            R"("progress":{"targets":4,"processed":4,"deleted":3,"failed":1}}]})");
}

// Follows one server with fixed roots through the adapter's calls, before any scan has run and
// with no delete jobs queued.
TEST(DaemonLibraryTest, AnswersFromTheServer) {
  korvalin::fixtures::ScopedTempDir tmp("adapters");
  const std::string dir = tmp.Path();
  auto server = NewServer(dir, /*allow_managed=*/false);
  ASSERT_TRUE(server);
  DaemonLibrary library(*server);

  auto overview = library.Overview();
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(overview->device_id, "nas-studio");
  ASSERT_EQ(overview->allowed.size(), 1u);
  EXPECT_EQ(overview->allowed[0].path, dir + "/photos");
  // Nothing has been scanned into this new store, so the phase is "unknown" and not an idle or
  // finished state.
  EXPECT_EQ(overview->scan.phase, "unknown");
  EXPECT_EQ(library.Bearer(), "service-token");
  auto jobs = library.DeleteJobs();
  ASSERT_TRUE(jobs.has_value());
  EXPECT_TRUE(jobs->empty());

  // Only `a` is created, so the second directory asked about does not exist. Both lie under the
  // allowed root, and both must get an entry: one missing directory does not fail the call.
  fs::create_directories(dir + "/photos/a");
  auto organize = library.DirectoryStatus({dir + "/photos/a", dir + "/photos/none"});
  ASSERT_TRUE(organize.has_value()) << organize.error().Message();
  ASSERT_EQ(organize->size(), 2u);
  EXPECT_EQ((*organize)[0].path, dir + "/photos/a");
  EXPECT_EQ((*organize)[0].state, "never");
  EXPECT_EQ((*organize)[1].state, "unavailable");

  // The path is an existing directory inside the allowed root, so the refusal can only come from
  // the list being fixed. The check after it shows that the list did not change.
  auto frozen = library.ExtendAllowedRoots({dir + "/photos/a"});
  ASSERT_FALSE(frozen.has_value());
  EXPECT_TRUE(base::Is(frozen.error(), adminui::ErrAllowFrozen));
  EXPECT_EQ(library.AllowedRoots(), std::vector<std::string>{dir + "/photos"});
  (void)server->Close();  // the test's own failures are reported already
}

// With managed roots the list may grow, but a request is taken whole or not at all.
TEST(DaemonLibraryTest, ManagedRootsGrowOnlyByDirectories) {
  korvalin::fixtures::ScopedTempDir tmp("adapters");
  const std::string dir = tmp.Path();
  auto server = NewServer(dir, /*allow_managed=*/true);
  ASSERT_TRUE(server);
  DaemonLibrary library(*server);
  fs::create_directories(dir + "/more");
  std::ofstream(dir + "/file") << "x";

  // The bad entries are a regular file, a missing path and a blank string. Each is paired with the
  // valid `more`, and the error must be ErrBadAllow, not the one for fixed roots.
  for (const std::string& bad : {dir + "/file", dir + "/none", std::string(" ")}) {
    SCOPED_TRACE(bad);
    auto refused = library.ExtendAllowedRoots({dir + "/more", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), adminui::ErrBadAllow));
  }
  // Still the original root after three refusals: the valid `more` was not added on the strength
  // of being first in the request.
  EXPECT_EQ(library.AllowedRoots(), std::vector<std::string>{dir + "/photos"});

  // The same directory is accepted once it is asked for alone, and it goes after the existing
  // root.
  ASSERT_TRUE(library.ExtendAllowedRoots({dir + "/more"}).has_value());
  EXPECT_EQ(library.AllowedRoots(), (std::vector<std::string>{dir + "/photos", dir + "/more"}));
  (void)server->Close();  // the test's own failures are reported already
}

// Runs the syncer against a real console and reads the outcome back through the console's HTTP
// handler, so the tests see what a client would see. Log lines are collected for the life of the
// fixture.
class PhotosSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4 is the lowest cost bcrypt accepts, which keeps any password hashing quick. A failed
    // assertion in SetUp makes googletest skip the test body, so the tests can use `console_`
    // without checking it.
    auto console = adminui::Handler::New({.data_dir = tmp_.Path(), .bcrypt_cost = 4});
    ASSERT_TRUE(console.has_value()) << console.error().Message();
    console_ = *console;
  }

  // The console's sync status, as the companion reads it.
  nlohmann::json Status() {
    httpx::Request r = httpx::Request::Make("GET", "/admin/api/system-photos/status");
    // The credential is read from the `admin-shell` file in the console's data directory, so a
    // console must have been created there before this is called.
    r.Headers().Set("X-Korvalin-Shell",
                    base::ReadFile(tmp_.File("admin-shell")).value_or("").substr(0, 64));
    // A loopback address, as a caller on the same machine would have.
    r.SetRemoteAddr("127.0.0.1:50000");
    httpx::RecordedResponse got = httpx::Record(console_->AsHandler(), r);
    EXPECT_EQ(got.status, 200) << got.body;
    // Exceptions are turned off, so a body that is not JSON gives a discarded value instead of
    // throwing out of the helper.
    return nlohmann::json::parse(got.body, nullptr, false);
  }

  // Members are destroyed in reverse order: the log capture goes before the vector its callback
  // writes to, and the console before the directory that holds its data.
  korvalin::fixtures::ScopedTempDir tmp_{"photos_syncer"};
  std::shared_ptr<adminui::Handler> console_;
  std::vector<std::string> log_;
  base::LogCapture capture_{[this](std::string_view line) { log_.emplace_back(line); }};
};

TEST_F(PhotosSyncerTest, ProgressReachesTheConsoleEveryTimeAndTheLogEveryTenItems) {
  std::vector<int64_t> seen;
  SystemPhotosSyncer syncer(
      [&](const base::CancelToken&, std::function<void(int64_t, int64_t)> progress) {
        // Reports 0 to 25 inclusive, 26 calls in all. Asking for the status inside the import,
        // right after each report, proves that the console is updated during the sync and not only
        // at its end. The default of -1 keeps a missing key from passing as a real 0.
        for (int64_t done = 0; done <= 25; ++done) {
          progress(done, 25);
          seen.push_back(Status().value("processed", int64_t{-1}));
        }
        return photosystem::SyncResult{
            .listed = 25, .upserted = 25, .thumb_ok = 24, .thumb_err = 1, .skipped = 3};
      },
      *console_);

  ASSERT_TRUE(syncer.SyncSystemPhotos(base::CancelToken(), "lib_0123456789abcdef").has_value());

  EXPECT_EQ(seen.size(), 26u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i));
  // 10 and 20 are logged for being ten past the last logged value. 25 is only five past 20 and is
  // logged because it equals the total.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "system photos: sync start",
                      "system photos: sync progress 0/25",
                      "system photos: sync progress 10/25",
                      "system photos: sync progress 20/25",
                      "system photos: sync progress 25/25",
                      "system photos: sync done listed=25 upserted=25 thumbOK=24 thumbErr=1 "
                      "skipped=3",
                  }));
  // After the sync the console shows the result's thumbnail counts, which the progress calls never
  // carried.
  const nlohmann::json status = Status();
  EXPECT_EQ(status["phase"], "done");
  EXPECT_EQ(status["thumbOk"], 24);
  EXPECT_EQ(status["thumbErr"], 1);
}

// Both cases import the same 4 of 9 items and differ only in the error, so the phase and the
// closing log line must follow from the error alone.
TEST_F(PhotosSyncerTest, CancelledAndFailedSyncs) {
  const std::string no_tool =
      "korvalind-photoskit not found (bundle next to korvalind or set KORVALIN_PHOTOSKIT_HELPER)";
  struct Case {
    std::string name;
    base::Error error;
    std::string phase;
    std::string log;
  };
  const Case cases[] = {
      {"cancelled", photosystem::ErrCanceled, "cancelled",
       "system photos: sync cancelled listed=9 upserted=4 thumbOK=4 thumbErr=0 skipped=1"},
      {"no PhotoKit tool", base::Error::New(no_tool), "failed",
       "system photos: sync error: " + no_tool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's log and console are shared by the cases; without this the lines of the first
    // case would still be there in the second.
    log_.clear();
    SystemPhotosSyncer syncer(
        [&](const base::CancelToken&, std::function<void(int64_t, int64_t)> progress) {
          // 4 of 9 is neither the start, the end nor ten items on, so this report reaches the
          // console but adds no log line.
          progress(4, 9);
          return photosystem::SyncResult{
              .listed = 9, .upserted = 4, .thumb_ok = 4, .skipped = 1, .error = c.error};
        },
        *console_);

    auto synced = syncer.SyncSystemPhotos(base::CancelToken(), "lib_0123456789abcdef");

    ASSERT_FALSE(synced.has_value());
    // The import's own error must come through unchanged. The next check covers its identity as
    // well, since callers tell a cancellation apart with base::Is and not by its text.
    EXPECT_EQ(synced.error().Message(), c.error.Message());
    EXPECT_EQ(base::Is(synced.error(), photosystem::ErrCanceled), c.phase == "cancelled");
    ASSERT_FALSE(log_.empty());
    // The outcome is the last line logged. The cancelled line prints thumbErr=0 because the result
    // above leaves that count unset.
    EXPECT_EQ(log_.back(), c.log);
    const nlohmann::json status = Status();
    EXPECT_EQ(status["phase"], c.phase);
    // These counts are there even though the sync did not succeed: the closing report is sent
    // before the error is returned.
    EXPECT_EQ(status["processed"], 4);
    EXPECT_EQ(status["total"], 9);
  }
}

}  // namespace
}  // namespace korvalin::cli
