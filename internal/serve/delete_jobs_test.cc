/*
 * Runs delete jobs through requests to a test server and checks scope separation, a library that
 * changes while a job waits, the capacity limit, the list order and expiry. Small numbers stand
 * for files and jobs, and helpers turn them into ids, post a job and poll it to its end. Two tests
 * hold the first job inside its move to the Trash; since one worker runs all jobs, the later ones
 * then stay queued until the gate opens. A test must therefore open the gate before it awaits a
 * job.
 */
#include "internal/serve/delete_jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/serve/scoped_server_testing.h"
#include "internal/usertrash/usertrash.h"

namespace korvalin::serve {
namespace {

namespace fs = std::filesystem;
using fixtures::kTripBearer;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;
using nlohmann::json;

constexpr int kFiles = 300;

// Adds one so that file 0 does not get an all-zero id: FileID(0) ends in 1 and FileID(255) in 100.
// The buffer holds 32 digits and the terminator.
std::string FileID(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n + 1);
  return id;
}

std::string JobID(int n) {
  char tail[13];
  // Fixed width makes text order equal number order, which the list test relies on: JobID(255)
  // ends in 0ff and sorts above JobID(156), which ends in 09c.
  std::snprintf(tail, sizeof tail, "%012x", n);
  return "0000000b-0000-4000-8000-" + std::string(tail);
}

// Holds every move to the Trash until released, so that jobs stay queued
// behind the one being executed.
class TrashGate {
 public:
  TrashGate() {
    // The earlier operation is kept and put back by the destructor, so the gate does not leak into
    // other tests.
    previous_ = usertrash::SetTrashOperation(
        [this](const std::string& path, int parent_fd, const usertrash::FileIdentity& identity) {
          std::unique_lock lock(mu_);
          // Announced before waiting, so AwaitReached returns while the move is still held.
          reached_ = true;
          changed_.notify_all();
          changed_.wait(lock, [&] { return open_; });
          // Released before the real move, which needs nothing from the gate. Once open, the gate
          // lets later moves pass without waiting.
          lock.unlock();
          return usertrash::MoveToFreedesktopTrash(path, parent_fd, identity);
        });
  }
  ~TrashGate() {
    // Opens even when an assertion has left the test early; otherwise the worker would stay
    // blocked and closing the server would wait for it forever.
    Open();
    usertrash::SetTrashOperation(previous_);
  }
  void AwaitReached() {
    std::unique_lock lock(mu_);
    // reached_ stays true once set, so a move that arrived before this call is not missed.
    changed_.wait(lock, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  usertrash::TrashOperation previous_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// Files trip/0.jpg ... in the library "trip", and home/h.jpg outside it.
class DeleteJobsTest : public fixtures::ScopedServerFixture {
 protected:
  // HOME points into the test's own directory and XDG_DATA_HOME is unset, so the home Trash of the
  // Freedesktop rules lies there and not in the account of whoever runs the test.
  void Fill() override {
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    for (int i = 0; i < kFiles; ++i) {
      writer_->AddAsset("trip/" + std::to_string(i), "image",
                        {{FileID(i), "trip/" + std::to_string(i) + ".jpg"}});
    }
    // Takes the first number after the trip files, so FileID(kFiles) is the one file outside the
    // library.
    writer_->AddAsset("home/h", "image", {{FileID(kFiles), "home/h.jpg"}});
  }

  RecordedResponse Post(std::string_view target, const json& body,
                        std::string_view bearer = ServiceBearer()) {
    return Send("POST", target, bearer, body.dump());
  }
  RecordedResponse PostJob(int job, std::vector<int> files,
                           std::string_view bearer = ServiceBearer()) {
    json ids = json::array();
    for (int f : files) ids.push_back(FileID(f));
    return Post("/v1/delete-jobs", {{"id", JobID(job)}, {"fileIDs", ids}}, bearer);
  }
  json Read(int job, std::string_view bearer = ServiceBearer()) {
    RecordedResponse got = Send("GET", "/v1/delete-jobs/" + JobID(job), bearer);
    // Any status but 200 comes back as a bare number, which tests compare with json(404) and which
    // makes Await return at once.
    return got.status == 200 ? json::parse(got.body) : json(got.status);
  }
  // Polls until the job has finished.
  json Await(int job, std::string_view bearer = ServiceBearer()) {
    // 6000 polls with pauses of 10 ms give a job at least a minute.
    for (int i = 0; i < 6000; ++i) {
      json result = Read(job, bearer);
      if (!result.is_object()) return result;
      if (result["status"] == "completed" || result["status"] == "cancelled") return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << job << " never finished";
    return {};
  }
  std::string Path(int file) const { return photos_ + "/trip/" + std::to_string(file) + ".jpg"; }
};

TEST_F(DeleteJobsTest, EachLibraryScopeSeesOnlyItsOwnJobs) {
  ASSERT_EQ(PostJob(1, {0}, kTripBearer).status, 202);
  ASSERT_EQ(Await(1, kTripBearer)["status"], "completed");
  // The same id from another scope is another job.
  EXPECT_EQ(Read(1), json(404));
  ASSERT_EQ(PostJob(1, {1}).status, 202);
  EXPECT_EQ(Await(1)["deleted"], json({FileID(1)}));
  EXPECT_EQ(Await(1, kTripBearer)["deleted"], json({FileID(0)}));
  // Cancelling a finished job succeeds and changes nothing; an id this scope has not used gives
  // 404.
  EXPECT_EQ(Send("POST", "/v1/delete-jobs/" + JobID(1) + "/cancel", kTripBearer).status, 200);
  EXPECT_EQ(Send("POST", "/v1/delete-jobs/" + JobID(7) + "/cancel", kTripBearer).status, 404);

  // A file outside the library is unavailable to its phone.
  RecordedResponse outside = PostJob(2, {kFiles}, kTripBearer);
  EXPECT_EQ(outside.status, 422);
  EXPECT_EQ(outside.body, "file unavailable\n");

  const json trip = json::parse(Send("GET", "/v1/delete-jobs", kTripBearer).body);
  // The refused job 2 left no entry, so only job 1 is listed.
  ASSERT_EQ(trip["jobs"].size(), 1u);
  EXPECT_EQ(trip["jobs"][0]["libraryID"], "trip");
  EXPECT_EQ(trip["jobs"][0]["createdAt"], 1700000000);
  const json service = json::parse(Send("GET", "/v1/delete-jobs", ServiceBearer()).body);
  ASSERT_EQ(service["jobs"].size(), 1u);
  EXPECT_FALSE(service["jobs"][0].contains("libraryID"));

  // The console sees every job.
  std::vector<AdminDeleteJob> all = server_->AdminDeleteJobs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].owner, "phone");
  // Both jobs have the same id, so the sort may leave their order open; the sum holds either way.
  EXPECT_EQ(all[0].deleted + all[1].deleted, 2);
}

TEST_F(DeleteJobsTest, AJobWhoseLibraryChangedDeletesNothing) {
  TrashGate gate;
  ASSERT_EQ(PostJob(1, {0}).status, 202);
  // Job 1 now occupies the only worker, so job 2 cannot start before the library is changed.
  gate.AwaitReached();
  ASSERT_EQ(PostJob(2, {1, 2}, kTripBearer).status, 202);
  // The library loses its folder while the job waits.
  access_->UpdateLibrary("trip", [&](fixtures::FakeLibrary& l) { l.folders = {photos_ + "/x"}; });
  gate.Open();
  for (int i = 0; i < 6000; ++i) {
    // Polled through the console's list, because the phone cannot find its job while its library
    // is changed.
    std::vector<AdminDeleteJob> jobs = server_->AdminDeleteJobs();
    if (jobs.size() == 2 && jobs[0].status == "completed" && jobs[1].status == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The phone sees its job again once its library is what it was.
  access_->UpdateLibrary("trip",
                         [&](fixtures::FakeLibrary& l) { l.folders = {photos_ + "/trip"}; });

  const json result = Await(2, kTripBearer);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["deleted"], json::array());
  // Every target is named in request order with the reason, although the deletion itself was never
  // tried.
  EXPECT_EQ(result["failed"], json::parse(R"([{"fileID":")" + FileID(1) +
                                          R"(","error":"authorization changed"},{"fileID":")" +
                                          FileID(2) + R"(","error":"authorization changed"}])"));
  EXPECT_TRUE(fs::exists(Path(1)) && fs::exists(Path(2)));
}

TEST_F(DeleteJobsTest, CapacityListingAndTheDayAfter) {
  TrashGate gate;
  ASSERT_EQ(PostJob(0, {0}).status, 202);
  gate.AwaitReached();
  // Job 0 runs; 255 more wait behind it; the 257th unfinished is refused.
  for (int job = 1; job < 256; ++job) {
    ASSERT_EQ(PostJob(job, {job}).status, 202) << job;
  }
  // The refusal leaves no entry behind, so the same id can be posted again below.
  RecordedResponse full = PostJob(256, {256});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "job capacity reached\n");

  // The list: at most 100, unfinished first, then newer, then larger id.
  const json list = json::parse(Send("GET", "/v1/delete-jobs?state=active", ServiceBearer()).body);
  ASSERT_EQ(list["jobs"].size(), 100u);
  EXPECT_EQ(list["jobs"][0]["id"], JobID(255));
  // All jobs share one creation second, so the larger id comes first: 255 down to 156 are 100
  // entries. Job 0, though running, gets no precedence over queued ones and is cut off.
  EXPECT_EQ(list["jobs"][99]["id"], JobID(156));
  EXPECT_EQ(list["jobs"][0]["status"], "queued");
  EXPECT_EQ(list["jobs"][0]["targets"], 1);

  gate.Open();
  // Jobs run in acceptance order, so when 255 has ended all before it have too, and there is room
  // for 256.
  EXPECT_EQ(Await(255)["status"], "completed");
  EXPECT_FALSE(fs::exists(Path(255)));
  EXPECT_EQ(PostJob(256, {256}).status, 202);
  Await(256);

  // A finished job stays readable until a creation a day later drops it.
  clock_.Advance(std::chrono::hours(24));
  // Reading does not sweep, so the job is still found at its full age of 24 hours.
  EXPECT_EQ(Read(1)["status"], "completed");
  ASSERT_EQ(PostJob(257, {257}).status, 202);
  // The creation just above swept it, since an age of exactly 24 hours already counts as expired.
  EXPECT_EQ(Read(1), json(404));
  EXPECT_EQ(Await(257)["status"], "completed");
}

}  // namespace
}  // namespace korvalin::serve
