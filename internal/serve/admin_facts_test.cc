// The facts the administrator console shows: the overview's snapshot and
// what is known of library folders, read from a real catalog.

#include "internal/serve/admin_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/httpx/httpx_testing.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/maintenance_testing.h"
#include "internal/serve/serve_testing.h"
#include "internal/state/store.h"
#include "testing/mount_namespace.h"

namespace korvalin::serve {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;
using std::chrono::seconds;

// An upload of the one byte "x" to the path its SHA-256 names.
constexpr std::string_view kUploadTarget =
    "/v1/upload/2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"
    "?device=phone&date=2024-05-01&filename=IMG_1.JPG";

// Sends the upload through the whole API handler, so that token check, storing and counting happen
// as for a real phone. `bearer` is the complete header value, scheme included, as in "Bearer
// trip-token".
httpx::RecordedResponse UploadX(ServerImpl& server, std::string_view bearer) {
  httpx::Request r = httpx::Request::Make("PUT", kUploadTarget, "x");
  r.Headers().Set("Authorization", bearer);
  return httpx::Record(server.ApiHandler(), r);
}

// Each test first lays out directories and, through WithStore, the catalog; then it starts a
// server and compares AdminSnapshot or DirectoryFacts with what was laid out. Time comes from
// clock_ alone, so the limits of 20, 120 and 600 seconds are crossed by advancing it and no test
// sleeps.
class AdminFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    photos_ = dir_ + "/photos";
  }

  // The catalog as the scan leaves it, written before the server opens it.
  void WithStore(const std::function<void(state::Store&)>& write) {
    // The store is opened and closed within the call, so what `write` stored is in the file before
    // the caller goes on. A failed ASSERT leaves only this function or the lambda it stands in;
    // the test itself runs on.
    auto store = state::Store::Open(dir_ + "/state.db");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    write(**store);
    ASSERT_TRUE((*store)->Close().has_value());
  }

  std::unique_ptr<ServerImpl> Start(Options options) {
    // The server keeps reading the fixture's clock through this pointer, so it must be gone before
    // the fixture is. The tests ensure that by holding it in a local variable.
    options.clock = &clock_;
    return NewTestServer(std::move(options));
  }

  // A server whose backup inbox is photos/inbox, for the user "ann".
  std::unique_ptr<ServerImpl> StartWithInbox() {
    Options options = TestOptions(dir_);
    options.inbox_root = photos_ + "/inbox";
    options.inbox_user = "ann";
    return Start(std::move(options));
  }

  // Time by the fake clock; a stored timestamp must be built from it, since the server measures
  // ages against the same clock.
  int64_t Now() const { return base::UnixSeconds(clock_.Now()); }

  base::FakeClock clock_;
  std::string dir_;
  std::string photos_;
};

TEST_F(AdminFactsTest, SnapshotOfAFreshServer) {
  Options options = TestOptions(dir_);
  fs::create_directories(dir_ + "/b-allowed");
  // Given in the reverse of path order, so that the check for sorting below cannot pass by merely
  // keeping the order of the options.
  options.allowed_roots = {photos_, dir_ + "/b-allowed"};
  auto server = Start(std::move(options));
  ASSERT_TRUE(server);

  const AdminFacts facts = server->AdminSnapshot();

  EXPECT_EQ(facts.device_id, "device-1");
  EXPECT_EQ(facts.version, "dev");
  ASSERT_EQ(facts.allowed.size(), 2u);
  EXPECT_EQ(facts.allowed[0].path, dir_ + "/b-allowed") << "sorted by path";
  EXPECT_EQ(facts.allowed[1].path, photos_);
  EXPECT_TRUE(facts.allowed[1].writable_known);
  EXPECT_TRUE(facts.allowed[1].writable);
  EXPECT_TRUE(facts.scan_roots.empty());
  EXPECT_EQ(facts.scan.phase, "unknown");
  EXPECT_TRUE(facts.scan.done);
  EXPECT_FALSE(facts.scan_known);
  // Without an inbox the thumbnails' volume is measured.
  EXPECT_FALSE(facts.inbox_enabled);
  EXPECT_FALSE(facts.inbox_writable_known);
  EXPECT_TRUE(facts.storage_known);
  EXPECT_GT(facts.total_bytes, 0);
  EXPECT_FALSE(facts.upload_active);
  EXPECT_TRUE(facts.clients.empty());
  EXPECT_FALSE(facts.face_running);
  EXPECT_EQ(facts.face_phase, "idle");
}

TEST_F(AdminFactsTest, ScanRootsAndStoredStatus) {
  fs::create_directories(photos_ + "/b");
  WithStore([&](state::Store& store) {
    // "zeta" is stored before "alpha", so only sorting by name gives the order expected below. The
    // directory "gone" is never created, which makes its writability unknown rather than false.
    ASSERT_TRUE(store.SetRoots({{"zeta", photos_ + "/b"}, {"alpha", dir_ + "/gone"}}).has_value());
    state::ScanStatus status;
    status.phase = "scanning";
    status.processed = 3;
    status.total = 9;
    // The start lies 200 s back, already beyond the 120 s limit, while the last update is 10 s
    // old. The scan must still read as unfinished, which shows that the limit counts from
    // updated_at.
    status.started_at = Now() - 200;
    status.updated_at = Now() - 10;
    ASSERT_TRUE(store.SetScanStatus(status).has_value());
  });
  auto server = Start(TestOptions(dir_));
  ASSERT_TRUE(server);

  AdminFacts facts = server->AdminSnapshot();

  ASSERT_EQ(facts.scan_roots.size(), 2u);
  EXPECT_EQ(facts.scan_roots[0].name, "alpha");
  EXPECT_FALSE(facts.scan_roots[0].writable_known) << "a directory that is not there";
  EXPECT_EQ(facts.scan_roots[1].name, "zeta");
  EXPECT_EQ(facts.scan_roots[1].path, photos_ + "/b");
  EXPECT_TRUE(facts.scan_roots[1].writable);
  EXPECT_TRUE(facts.scan_known);
  EXPECT_EQ(facts.scan.phase, "scanning");
  EXPECT_EQ(facts.scan.processed, 3);
  EXPECT_EQ(facts.scan.total, 9);
  EXPECT_FALSE(facts.scan.done);

  // A status nobody updated for more than 120 s is over.
  clock_.Advance(seconds(111));
  // The update is now 10 + 111 = 121 s old, one second past the limit. The stored row has not
  // changed since the snapshot above read it as unfinished; the snapshot settles it by its age.
  EXPECT_TRUE(server->AdminSnapshot().scan.done);
}

TEST_F(AdminFactsTest, InboxAndPhones) {
  auto server = StartWithInbox();
  ASSERT_TRUE(server);
  // A phone enters the registry by an ordinary authorised request that carries the client headers;
  // no separate registration is made.
  httpx::Request seen = MakeRequest("GET", "/v1/health", ServiceBearer());
  seen.Headers().Set("X-Korvalin-Client-Id", "phone-1");
  seen.Headers().Set("X-Korvalin-Client-Name", "Ann's phone");
  seen.Headers().Set("X-Korvalin-Client-Platform", "iOS");
  seen.SetRemoteAddr("192.0.2.7:50000");
  ASSERT_EQ(httpx::Record(server->ApiHandler(), seen).status, 200);

  AdminFacts facts = server->AdminSnapshot();

  EXPECT_TRUE(facts.inbox_enabled);
  EXPECT_EQ(facts.inbox_path, photos_ + "/inbox");
  EXPECT_EQ(facts.inbox_user, "ann");
  EXPECT_TRUE(facts.inbox_writable_known);
  EXPECT_TRUE(facts.inbox_writable);
  EXPECT_TRUE(facts.storage_known);
  ASSERT_EQ(facts.clients.size(), 1u);
  EXPECT_EQ(facts.clients[0].name, "Ann's phone");
  EXPECT_EQ(facts.clients[0].platform, "ios");
  EXPECT_EQ(facts.clients[0].remote_addr, "192.0.2.7");
  EXPECT_EQ(facts.clients[0].last_seen_at, Now());
  // The request came with the service's own token, which belongs to no library.
  EXPECT_EQ(facts.clients[0].library_id, "");
  EXPECT_EQ(facts.upload_received, 0);
  EXPECT_FALSE(facts.upload_active);

  // An upload counts, and shows as active for 20 s.
  ASSERT_EQ(UploadX(*server, ServiceBearer()).status, 200);
  facts = server->AdminSnapshot();
  EXPECT_EQ(facts.upload_received, 1);
  EXPECT_TRUE(facts.upload_active);
  clock_.Advance(seconds(21));
  // 21 s after the upload, one second past the 20 s for which it shows as active.
  EXPECT_FALSE(server->AdminSnapshot().upload_active);

  // The inbox gone: its writability is not known, and the phone is
  // forgotten after ten minutes.
  fs::remove_all(photos_ + "/inbox");
  clock_.Advance(seconds(601));
  // Since the phone's requests 21 + 601 = 622 s have passed, more than the 600 s for which a
  // client is listed.
  facts = server->AdminSnapshot();
  EXPECT_FALSE(facts.inbox_writable_known);
  EXPECT_FALSE(facts.inbox_writable);
  // With an inbox configured only its own volume counts. When the folder is missing the space is
  // unknown; the thumbnails' volume, measured on a server without an inbox, does not step in.
  EXPECT_FALSE(facts.storage_known);
  EXPECT_TRUE(facts.clients.empty());
}

// An upload with a library's token goes to that library's inbox. It adds to the total received,
// yet must not make the service's own inbox, which is not even enabled here, look active.
TEST_F(AdminFactsTest, UploadsIntoALibraryInboxAreNotTheServices) {
  auto server = Start(TestOptions(dir_));
  ASSERT_TRUE(server);
  auto access = std::make_shared<FakeLibraryAccess>(clock_);
  access->AddPairedLibrary("trip", "Trip", {photos_ + "/trip"}, "trip-token");
  access->UpdateLibrary("trip", [&](FakeLibrary& l) {
    l.backup_enabled = true;
    l.backup_inbox = photos_ + "/trip/inbox";
    l.backup_user = "ann";
  });
  // Installed before the upload, because "trip-token" is known only to this access object.
  server->SetLibraryAccess(access);
  // Uploads never create an inbox: the owner's folder must be there.
  fs::create_directories(photos_ + "/trip/inbox");

  ASSERT_EQ(UploadX(*server, "Bearer trip-token").status, 200);

  const AdminFacts facts = server->AdminSnapshot();
  EXPECT_FALSE(facts.inbox_enabled);
  EXPECT_EQ(facts.upload_received, 1);
  // The clock has not moved since the upload, so the 20 s have not run out; the flag is false
  // because the upload was not the service's.
  EXPECT_FALSE(facts.upload_active);
}

TEST_F(AdminFactsTest, ReadOnlyInbox) {
  auto server = StartWithInbox();
  ASSERT_TRUE(server);
  AdminFacts facts;
  // The snapshot is taken inside the callback, while the inbox is mounted read-only, and carried
  // out through `facts`. A read-only mount refuses writing even to root, whom permission bits
  // would not stop, so the result does not depend on the user running the test. A non-empty return
  // value says why the mounts could not be made, and the test is skipped.
  const std::string refused = korvalin::fixtures::RunWithPrivateMounts([&] {
    korvalin::fixtures::BindReadOnly(photos_ + "/inbox");
    facts = server->AdminSnapshot();
  });
  if (!refused.empty()) GTEST_SKIP() << refused;

  // Known and not writable: a read-only inbox must stay distinct from one that cannot be examined,
  // where both flags are false.
  EXPECT_TRUE(facts.inbox_writable_known);
  EXPECT_FALSE(facts.inbox_writable);
}

TEST_F(AdminFactsTest, DirectoryFacts) {
  // "a" to "d" become scan roots below; "e" exists on disk but is no root.
  for (const char* d : {"a", "b", "c", "d", "e"}) fs::create_directories(photos_ + "/" + d);
  std::ofstream(photos_ + "/file.jpg") << "x";
  WithStore([&](state::Store& store) {
    // "b" is stored with a trailing slash and asked without one, while "a" is asked with one and
    // stored without. Both must match, so paths are compared in cleaned form.
    ASSERT_TRUE(store
                    .SetRoots({{"a", photos_ + "/a"},
                               {"b", photos_ + "/b/"},
                               {"c", photos_ + "/c"},
                               {"d", photos_ + "/d"}})
                    .has_value());
    ASSERT_TRUE(store.MarkOrganized(photos_ + "/a", 12, 1690000000).has_value());
  });
  auto server = Start(TestOptions(dir_));
  ASSERT_TRUE(server);
  // Replaces the stored status while the server is running; the server must therefore read it
  // afresh for each DirectoryFacts call.
  auto set_status = [&](bool done, std::string phase) {
    state::ScanStatus status;
    status.phase = std::move(phase);
    status.updated_at = Now();
    status.done = done;
    // Two entries name the directory "d", "pending" first and "running" second; the expected
    // answer is that of the first. No entry names "a", which keeps an empty live state although it
    // is a scan root.
    status.roots = {{"b", photos_ + "/b", "running", 4, 10},
                    {"c", photos_ + "/c", "cancelled", 1, 5},
                    {"d", photos_ + "/d", "pending"},
                    {"d2", photos_ + "/d", "running"}};
    WithStore([&](state::Store& store) { ASSERT_TRUE(store.SetScanStatus(status).has_value()); });
  };
  // The answers come in this order, one for each path asked, which is why the checks go by index.
  const std::vector<std::string> asked = {photos_ + "/a/",  photos_ + "/b", photos_ + "/c",
                                          photos_ + "/d",   photos_ + "/e", photos_ + "/file.jpg",
                                          photos_ + "/none"};

  struct Want {
    std::string path;
    bool exists;
    std::string reason;
    bool has_record;
    int64_t known_files;
    std::string live_state;
    int64_t processed, total;
  };
  auto expect = [&](const std::vector<DirFact>& got, const std::vector<Want>& want) {
    // Leaves the lambda when the sizes differ, so that the loop never indexes past the end of
    // `got`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].path);
      EXPECT_EQ(got[i].path, want[i].path);
      EXPECT_EQ(got[i].exists, want[i].exists);
      EXPECT_EQ(got[i].reason, want[i].reason);
      EXPECT_EQ(got[i].has_record, want[i].has_record);
      EXPECT_EQ(got[i].known_files, want[i].known_files);
      EXPECT_EQ(got[i].live_state, want[i].live_state);
      EXPECT_EQ(got[i].processed, want[i].processed);
      EXPECT_EQ(got[i].total, want[i].total);
    }
  };

  // A scan in progress: every live state counts.
  set_status(false, "scanning");
  auto running = server->DirectoryFacts(asked);
  ASSERT_TRUE(running.has_value()) << running.error().Message();
  EXPECT_EQ((*running)[0].finished_at, 1690000000);
  EXPECT_EQ((*running)[0].record_files, 12);
  // known_files is 0 for "a" to "d", scan roots without a catalogued file, and -1 for the other
  // three, which are no roots. A plain file and a missing path both count as not existing; only
  // the file gets a reason.
  expect(*running, {
                       {photos_ + "/a", true, "", true, 0, "", 0, 0},
                       {photos_ + "/b", true, "", false, 0, "running", 4, 10},
                       {photos_ + "/c", true, "", false, 0, "cancelled", 1, 5},
                       {photos_ + "/d", true, "", false, 0, "pending", 0, 0},
                       {photos_ + "/e", true, "", false, -1, "", 0, 0},
                       {photos_ + "/file.jpg", false, "这不是一个目录", false, -1, "", 0, 0},
                       {photos_ + "/none", false, "", false, -1, "", 0, 0},
                   });

  // Once it ended only a cancelled root still says something.
  set_status(true, "done");
  auto finished = server->DirectoryFacts(asked);
  ASSERT_TRUE(finished.has_value());
  // "b" was "running" at 4 of 10 and "d" was "pending". Such states are stale once the scan is
  // done and must vanish, though the stored entries still hold them.
  EXPECT_EQ((*finished)[1].live_state, "");
  EXPECT_EQ((*finished)[2].live_state, "cancelled");
  EXPECT_EQ((*finished)[3].live_state, "");
}

// Whether a face analysis runs, from the scan slot: only a "faces" or
// "maintenance" run counts, not a full scan.
class AdminFactsScanSlotTest : public MaintenanceFixture {};

// Each run is held at a known point while the snapshot is taken, so the result does not depend on
// how fast the background work goes.
TEST_F(AdminFactsScanSlotTest, FaceRunningOnlyWhileFacesAreAnalysed) {
  EXPECT_FALSE(server_->AdminSnapshot().face_running);
  SetRoots({{"a", Dir("a")}});

  pipeline_.SetPlan("a", {.act = FakePipeline::Act::kHold});
  ASSERT_EQ(Post("/v1/scan").status, 202);
  // The scan was only accepted with 202 and runs in the background. Without this wait the snapshot
  // could come before the scan has begun, and the check would prove nothing.
  ASSERT_TRUE(pipeline_.AwaitEntered("a"));
  EXPECT_FALSE(server_->AdminSnapshot().face_running);
  pipeline_.Release("a");
  // The scan must have left the slot before maintenance is started below.
  AwaitIdle();

  // Set before the start; otherwise the face run could end before the snapshot sees it.
  face_->hold = true;
  server_->StartMaintenance();
  ASSERT_TRUE(Eventually(
      [&] {
        const auto runs = FaceRunsSeen();
        return std::any_of(runs.begin(), runs.end(),
                           [](const auto& run) { return run.first == kRunFaces; });
      },
      "the face run"));
  EXPECT_TRUE(server_->AdminSnapshot().face_running);
  face_->released = true;
  AwaitIdle();
  EXPECT_FALSE(server_->AdminSnapshot().face_running);
}

}  // namespace
}  // namespace korvalin::serve
