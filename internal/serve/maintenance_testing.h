#pragma once

// Test helpers for the scan slot: a server whose full runs call a stand-in
// pipeline that the test steers root by root, face work of the test's own,
// and the server's log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"
#include "internal/state/store.h"

namespace korvalin::serve::fixtures {

// A safety net against a hung run, never a measure of speed.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Waits until `done` holds; false (and a test failure) after kPatience.
template <typename Done>
bool Eventually(Done done, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Stands in for the pipeline in full runs: each call scans one root (the
// only entry of only_roots) the way the test planned for that root.
class FakePipeline {
 public:
  enum class Act {
    kSucceed,   // writes a status with `files` processed, as a thumbnail phase ends
    kFail,      // returns `error`
    kHold,      // waits until released (then succeeds) or cancelled
    kStubborn,  // waits until released, cancelled or not, then succeeds
  };
  struct Plan {
    Act act = Act::kSucceed;
    base::Error error = base::Error::New("");
    int64_t files = 3;
  };
  // What one call was given; the scan lock it was handed is not kept, only
  // the directory it held.
  struct Call {
    std::string root;
    pipeline::Config config;
    std::string lock_dir;
  };

  // Forgets every plan and call.
  void Reset() {
    std::lock_guard lock(mu_);
    plans_.clear();
    calls_.clear();
    entered_.clear();
    released_.clear();
  }

  void SetPlan(const std::string& root, Plan plan) {
    std::lock_guard lock(mu_);
    plans_[root] = std::move(plan);
  }

  // The runner to hand to the server; `this` must outlive the server. Like
  // the pipeline's run, a call lets go of its scan lock when it returns.
  std::function<base::Result<manifest::Manifest>(pipeline::Config)> Runner() {
    return [this](pipeline::Config config) { return Scan(std::move(config)); };
  }

  // Waits until the root's call has begun.
  bool AwaitEntered(const std::string& root) {
    std::unique_lock lock(mu_);
    const bool entered = cv_.wait_for(lock, kPatience, [&] { return entered_.contains(root); });
    EXPECT_TRUE(entered) << "no call for root " << root;
    return entered;
  }
  void Release(const std::string& root) {
    std::lock_guard lock(mu_);
    released_.insert(root);
    cv_.notify_all();
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Roots() {
    std::vector<std::string> roots;
    for (const Call& call : Calls()) roots.push_back(call.root);
    return roots;
  }

 private:
  base::Result<manifest::Manifest> Scan(pipeline::Config config) {
    const std::string root = config.only_roots.empty() ? "" : config.only_roots.front();
    Plan plan;
    {
      std::lock_guard lock(mu_);
      Call call{root, config, config.scan_lock ? config.scan_lock->Dir() : ""};
      call.config.scan_lock.reset();
      calls_.push_back(std::move(call));
      entered_.insert(root);
      cv_.notify_all();
      if (auto found = plans_.find(root); found != plans_.end()) plan = found->second;
    }
    if (plan.act == Act::kFail) return std::unexpected(plan.error);
    if (plan.act == Act::kHold || plan.act == Act::kStubborn) {
      for (;;) {
        if (plan.act == Act::kHold && config.cancel.IsCancelled()) {
          return std::unexpected(pipeline::ErrScanCancelled);
        }
        std::unique_lock lock(mu_);
        if (released_.contains(root)) break;
        cv_.wait_for(lock, std::chrono::milliseconds(2));
      }
    }
    auto store = state::Store::Open(config.state_path);
    EXPECT_TRUE(store.has_value());
    if (store) {
      state::ScanStatus status;
      status.phase = "thumbnails";
      status.processed = plan.files;
      status.total = plan.files;
      status.current_root = root;
      status.roots = config.status_roots;
      EXPECT_TRUE((*store)->SetScanStatus(status).has_value());
      (void)(*store)->Close();
    }
    return manifest::Manifest{};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Plan> plans_;
  std::vector<Call> calls_;
  std::set<std::string> entered_;
  std::set<std::string> released_;
};

// Face work that records its runs; a held run waits until released or, when
// it honours cancellation, until its run is cancelled.
class FakeFaceRuns : public FaceRuns {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> pending = false;
    std::atomic<bool> hold = false;
    std::atomic<bool> honour_cancel = true;
    std::atomic<bool> released = false;
    std::vector<std::pair<std::string, bool>> runs;  // kind, bypass
  };

  explicit FakeFaceRuns(std::shared_ptr<State> state) : state_(std::move(state)) {}

  base::Result<bool> Pending() override { return state_->pending.load(); }
  void Run(const ScanRun& run, const state::RootMap&) override {
    std::unique_lock lock(state_->mu);
    state_->runs.emplace_back(run.Kind(), run.BypassIdle());
    state_->cv.notify_all();
    while (state_->hold && !state_->released &&
           !(state_->honour_cancel && run.Cancelled().IsCancelled())) {
      state_->cv.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// Log lines of the process while it lives.
class Logs {
 public:
  Logs()
      : capture_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines hold `text`.
  size_t Count(std::string_view text) {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::LogCapture capture_;
};

// A server over photos/ with the test's pipeline and face work, and a
// paired library "trip" over photos/trip whose phone holds "trip-token".
class MaintenanceFixture : public ::testing::Test {
 protected:
  // Tests may call it again (after TearDown) for a fresh server.
  void SetUp() override {
    pipeline_.Reset();
    store_.reset();
    dir_ = MakeTempDir();
    Options options = TestOptions(dir_, &clock_);
    photos_ = options.allowed_roots.front();
    Configure(options);
    Fill(options.store_path);
    if (HasFatalFailure()) return;
    server_ = NewTestServer(std::move(options));
    ASSERT_NE(server_, nullptr);
    access_ = std::make_shared<FakeLibraryAccess>(clock_);
    access_->AddPairedLibrary("trip", "Trip", {photos_ + "/trip"}, "trip-token");
    server_->SetLibraryAccess(access_);
    ServerPeer::SetPipeline(*server_, pipeline_.Runner());
    face_ = std::make_shared<FakeFaceRuns::State>();
    if (WithFaceRuns()) {
      ServerPeer::SetFaceRuns(*server_, std::make_unique<FakeFaceRuns>(face_));
    }
    handler_ = server_->ApiHandler();
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }

  virtual void Configure(Options&) {}
  // Writes the catalog before the server opens it.
  virtual void Fill(const std::string& store_path) { (void)store_path; }
  virtual bool WithFaceRuns() { return true; }

  // A directory photos/<name>, created.
  std::string Dir(const std::string& name) {
    const std::string dir = photos_ + "/" + name;
    EXPECT_TRUE(base::MkdirAll(dir).has_value());
    return dir;
  }
  // Stores the roots table as the command line would.
  void SetRoots(const state::RootMap& roots) { ASSERT_TRUE(Db().SetRoots(roots).has_value()); }
  state::Store& Db() { return *store_handle_(); }

  httpx::RecordedResponse Send(std::string_view method, std::string_view target,
                               std::string body = {},
                               std::string_view authorization = ServiceBearer()) {
    httpx::Request r = httpx::Request::Make(method, target, std::move(body));
    if (!authorization.empty()) r.Headers().Set("Authorization", authorization);
    return httpx::Record(handler_, r);
  }
  httpx::RecordedResponse Post(std::string_view target, std::string body = {},
                               std::string_view authorization = ServiceBearer()) {
    return Send("POST", target, std::move(body), authorization);
  }
  static nlohmann::json JSON(const httpx::RecordedResponse& response) {
    return nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  }

  // Waits until no run is installed and every run's status write is done.
  void AwaitIdle() {
    Eventually([&] { return !server_->ScanActive(); }, "the slot to empty");
  }
  std::shared_ptr<ScanRun> Current() { return ServerPeer::CurrentRun(*server_); }
  // The face work's runs so far: kind and bypass.
  std::vector<std::pair<std::string, bool>> FaceRunsSeen() {
    std::lock_guard lock(face_->mu);
    return face_->runs;
  }
  // Waits until the face work has run at least once.
  bool AwaitFaceRun(std::string_view what) {
    return Eventually([&] { return !FaceRunsSeen().empty(); }, what);
  }

  std::optional<state::ScanStatus> Status() {
    auto status = Db().ScanStatus();
    EXPECT_TRUE(status.has_value());
    return status ? *status : std::nullopt;
  }
  // name:state of every root of the stored status, in order.
  std::vector<std::string> RootStates() {
    std::vector<std::string> out;
    if (auto status = Status()) {
      for (const state::ScanRootProgress& root : status->roots) {
        out.push_back(root.name + ":" + root.state);
      }
    }
    return out;
  }

  base::FakeClock clock_;
  std::string dir_;
  std::string photos_;
  std::unique_ptr<ServerImpl> server_;
  std::shared_ptr<FakeLibraryAccess> access_;
  FakePipeline pipeline_;
  std::shared_ptr<FakeFaceRuns::State> face_;
  httpx::Handler handler_;

 private:
  // A handle of the test's own on state.db, as the command line holds one.
  std::unique_ptr<state::Store>& store_handle_() {
    if (!store_) {
      auto opened = state::Store::Open(dir_ + "/state.db");
      EXPECT_TRUE(opened.has_value());
      store_ = std::move(*opened);
    }
    return store_;
  }
  std::unique_ptr<state::Store> store_;
};

}  // namespace korvalin::serve::fixtures
