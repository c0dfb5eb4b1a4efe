// The admin-started Photos sync through the console's routes, with an import
// the test drives: it reports, waits for the test or for cancellation, and
// ends the way the test says.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/adminui/handler_testing.h"

namespace korvalin::adminui {
namespace {

using namespace fixtures;

constexpr std::string_view kIdle =
    R"({"error":"","libraryId":"","phase":"","processed":0,"running":false,"thumbErr":0,)"
    R"("thumbOk":0,"total":0,"upserted":0})";

// An import that reports what the test set, then holds until released or
// cancelled.
class HeldImport : public SystemPhotosSyncer {
 public:
  // Reports once, then blocks until Release() or a cancel. The lock around library_ids ends before
  // the report, so the handler is called without mu_ held.
  base::Result<void> SyncSystemPhotos(const base::CancelToken& context,
                                      std::string_view library_id) override {
    {
      std::lock_guard lock(mu_);
      library_ids.emplace_back(library_id);
    }
    if (page != nullptr) {
      page->ReportSystemPhotosProgress(
          7, 20, {.listed = 20, .upserted = 7, .thumb_ok = 6, .thumb_err = 1, .skipped = 2},
          "syncing");
    }
    // Before the lock: a token cancelled already runs it at once.
    const uint64_t callback = context.OnCancel([this] {
      // Taking mu_ here closes the gap between the waiter's check of its condition and its going
      // to sleep. A notification sent in that gap would be lost, and the wait would never see the
      // cancel.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping, so a Release() that came earlier lets the import
    // straight through.
    cv_.wait(lock, [&] { return released_ || context.IsCancelled(); });
    // A callback running at this moment needs mu_ to finish, so the lock is let go before the
    // callback is removed.
    lock.unlock();
    context.RemoveCallback(callback);
    // Cancellation wins over a release: when both have happened, `outcome` is ignored.
    if (context.IsCancelled()) return std::unexpected(photosystem::ErrCanceled);
    return outcome;
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Not owned; while it is null the import runs without reporting.
  Handler* page = nullptr;
  // Read by the import without mu_, so tests set it only while no sync is running.
  base::Result<void> outcome{};
  std::vector<std::string> library_ids;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never set back to false: after one Release(), later syncs on the same
  // import no longer hold.
  bool released_ = false;
};

class SystemPhotosTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    library_->allowed = {"/photos"};
    import_->page = handler_.get();
    handler_->SetSystemPhotosSyncer(import_);
    photos_on_ = NewLibrary("Family", true);
    photos_off_ = NewLibrary("Trips", false);
  }
  // Releases first, so that an import a test left waiting can return, then stops the sync while
  // the import and the handler still exist.
  void TearDown() override {
    import_->Release();
    handler_->StopSystemPhotosSync();
  }

  // Takes two requests: the first creates the library from its name and yields the id, the second
  // saves the Photos flag under that id.
  std::string NewLibrary(const std::string& name, bool photos) {
    RecordedResponse created =
        Companion("/admin/api/libraries", nlohmann::json{{"name", name}}.dump());
    const std::string id = nlohmann::json::parse(created.body).value("id", "");
    nlohmann::json save = {{"id", id}, {"name", name}, {"directories", nlohmann::json::array()}};
    save["systemPhotosEnabled"] = photos;
    EXPECT_EQ(Companion("/admin/api/libraries/save", save.dump()).status, 200);
    return id;
  }

  RecordedResponse Start(const std::string& id) {
    return Companion("/admin/api/system-photos/sync", nlohmann::json{{"id", id}}.dump());
  }
  RecordedResponse Cancel() { return Companion("/admin/api/system-photos/cancel", ""); }
  nlohmann::json Status() {
    RecordedResponse got = CompanionGet("/admin/api/system-photos/status");
    EXPECT_EQ(got.status, 200);
    return nlohmann::json::parse(got.body);
  }
  // Waits until the sync task has ended (no timing is asserted).
  nlohmann::json StatusOnceEnded() {
    // The deadline only keeps a sync that never ends from hanging the test; the expectation after
    // the loop then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    nlohmann::json status = Status();
    while (status["running"] == true && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      status = Status();
    }
    EXPECT_EQ(status["running"], false);
    return status;
  }

  std::shared_ptr<HeldImport> import_ = std::make_shared<HeldImport>();
  std::string photos_on_, photos_off_;
};

TEST_F(SystemPhotosTest, SyncRunsToItsEnd) {
  ExpectJSON(CompanionGet("/admin/api/system-photos/status"), 200, kIdle);

  // The import holds until Release(), so the first sync is certain to be running when the second
  // start arrives.
  ExpectJSON(Start(photos_on_), 202, R"({"id":")" + photos_on_ + R"(","status":"started"})");
  // One at a time; the running sync is left alone.
  ExpectJSON(Start(photos_on_), 409, R"({"error":"busy"})");
  import_->Release();

  const nlohmann::json status = StatusOnceEnded();
  // The counts are those HeldImport reported, 7 of 20; its listed and skipped counts have no field
  // here. dump() writes keys in sorted order, hence the order of the expected text.
  EXPECT_EQ(status.dump(), R"({"error":"","libraryId":")" + photos_on_ +
                               R"(","phase":"done","processed":7,"running":false,"thumbErr":1,)"
                               R"("thumbOk":6,"total":20,"upserted":7})");
  // A single entry shows that the start answered with 409 never reached the import.
  EXPECT_EQ(import_->library_ids, std::vector<std::string>{photos_on_});
}

TEST_F(SystemPhotosTest, Refusals) {
  struct Case {
    std::string name;
    RecordedResponse got;
    int status;
    std::string code;
  };
  const std::string on = nlohmann::json{{"id", photos_on_}}.dump();
  // The requests are sent while this array is being filled, in the order written; the loop below
  // only compares the answers.
  const Case cases[] = {
      {"no mutation header",
       Do({.method = "POST",
           .path = "/admin/api/system-photos/sync",
           .body = on,
           .headers = {{"X-Korvalin-Shell", ShellToken()}},
           .peer = std::string(kLoopbackPeer)}),
       403, "forbidden"},
      {"not logged in", Post("/admin/api/system-photos/sync", on), 401, "unauthorized"},
      {"a body that does not decode", Companion("/admin/api/system-photos/sync", R"({"id":1})"),
       400, "bad_request"},
      {"no such library", Start("lib_0000000000000000"), 404, "not_found"},
      {"the Photos flag off", Start(photos_off_), 400, "system_photos_off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(c.got, c.status, R"({"error":")" + c.code + R"("})");
  }
  ExpectJSON(Post("/admin/api/system-photos/cancel"), 401, R"({"error":"unauthorized"})");
  ExpectJSON(Get("/admin/api/system-photos/status"), 401, R"({"error":"unauthorized"})");
  // No refused start reached the import, and the status below still reads as if nothing had been
  // tried.
  EXPECT_TRUE(import_->library_ids.empty());
  ExpectJSON(CompanionGet("/admin/api/system-photos/status"), 200, kIdle);

  // A console without the import refuses before reading the body.
  auto bare = NewHandler(/*tls=*/false);
  ExpectJSON(Companion("/admin/api/system-photos/sync", "not json", bare), 404,
             R"({"error":"unavailable"})");
}

TEST_F(SystemPhotosTest, CancelEndsTheSync) {
  ExpectJSON(Cancel(), 200, R"({"status":"idle"})");
  ASSERT_EQ(Start(photos_on_).status, 202);

  // The answer does not wait for the import to return, so the end has to be polled for.
  ExpectJSON(Cancel(), 200, R"({"status":"cancelling"})");

  const nlohmann::json status = StatusOnceEnded();
  EXPECT_EQ(status["phase"], "cancelled");
  EXPECT_EQ(status["error"], "");
  // The import reports before it looks at the token, so 7 stands however early the cancel arrives.
  EXPECT_EQ(status["processed"], 7) << "the counts reached so far stay";
  ExpectJSON(Cancel(), 200, R"({"status":"idle"})");
}

TEST_F(SystemPhotosTest, FailureStaysUntilTheNextStart) {
  import_->outcome = base::Fail(
      "korvalind-photoskit not found (bundle next to korvalind or set KORVALIN_PHOTOSKIT_HELPER)");
  ASSERT_EQ(Start(photos_on_).status, 202);
  import_->Release();

  nlohmann::json status = StatusOnceEnded();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["error"],
            "korvalind-photoskit not found (bundle next to korvalind or set "
            "KORVALIN_PHOTOSKIT_HELPER)");
  EXPECT_EQ(Status(), status) << "kept";

  // Safe to change here, as the first sync has ended and the next has not started.
  import_->outcome = {};
  ASSERT_EQ(Start(photos_on_).status, 202);
  // The import is still released from the first run, so this sync may be running or already done.
  // Only the absence of the old failure can be checked.
  status = Status();
  EXPECT_EQ(status["error"], "");
  EXPECT_NE(status["phase"], "failed");
  EXPECT_EQ(StatusOnceEnded()["phase"], "done");
}

TEST_F(SystemPhotosTest, StoppingWaitsForTheCancelledSync) {
  ASSERT_EQ(Start(photos_on_).status, 202);

  handler_->StopSystemPhotosSync();

  // Read once, without polling: the sync must already have ended when the stop call returned.
  const nlohmann::json status = Status();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["phase"], "cancelled");
}

}  // namespace
}  // namespace korvalin::adminui
