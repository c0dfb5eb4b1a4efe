#include "internal/serve/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/server.h"
#include "internal/serve/serve.h"
#include "internal/serve/serve_testing.h"

namespace korvalin::serve {
namespace {

using fixtures::MakeRequest;

// The cloud's grant introspection on loopback: answers `status`, or holds the
// request until released when `hold` is set.
class StubCloud {
 public:
  StubCloud() {
    httpx::ListenerOptions options;
    options.address = "127.0.0.1:0";
    options.handler = [this](httpx::ResponseWriter& w, httpx::Request& r) { Serve(w, r); };
    auto server = httpx::Listener::Listen(std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    server_->Start();
  }
  // A request may still be parked in Serve. It has to be released before the listener goes, or its
  // handler would never finish.
  ~StubCloud() {
    Release();
    server_.reset();
  }

  // Without the trailing slash, which the daemon adds.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    released_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // The call is counted and recorded before the hold, so a held request is already visible to
  // Calls() and LastRequest(). Waiting on the condition gives up `mu_`, which lets Release() take
  // it.
  void Serve(httpx::ResponseWriter& w, httpx::Request& r) {
    std::string body = r.ReadAll().value_or("");
    std::unique_lock lock(mu_);
    ++calls_;
    last_ = r.Method() + " " + r.Path() + " " + std::string(r.Headers().Get("Content-Type")) + " " +
            body;
    released_.wait(lock, [&] { return !hold_; });
    // Read after the wait, so a status set while the request was held is the one sent. The reply
    // itself is written without the lock.
    int status = status_;
    lock.unlock();
    w.WriteHeader(status);
    (void)w.Write("{}");
  }

  std::mutex mu_;
  std::condition_variable released_;
  int status_ = 200;   // guarded by mu_
  bool hold_ = false;  // guarded by mu_
  int calls_ = 0;      // guarded by mu_
  std::string last_;   // guarded by mu_
  std::unique_ptr<httpx::Listener> server_;
};

// The hash is computed here independently, because the one in the implementation has internal
// linkage.
std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Members are destroyed in reverse order, so the handler and the server go before the clock and
// the cloud they use.
class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVALIN_API_BASE", (" " + cloud_.Base() + " ").c_str(), 1);
    // The server comes after the environment variable because the base URL is read at
    // construction. The spaces around the value check that it is trimmed.
    server_ = fixtures::NewTestServer(fixtures::TestOptions(fixtures::MakeTempDir(), &clock_));
    ASSERT_NE(server_, nullptr);
    handler_ = server_->ApiHandler();
  }
  void TearDown() override { ::unsetenv("KORVALIN_API_BASE"); }

  // The health request serves as a probe: 200 means the token was let in, 401 that it was refused.
  int Status(std::string_view token) {
    httpx::Request r = MakeRequest("GET", "/v1/health", "Bearer " + std::string(token));
    return httpx::Record(handler_, r).status;
  }

  StubCloud cloud_;
  base::FakeClock clock_;
  std::unique_ptr<ServerImpl> server_;
  httpx::Handler handler_;
};

TEST_F(GrantTest, AcceptedGrantIsAskedOnceAndRememberedForTwoMinutes) {
  EXPECT_EQ(Status("kvgr_good"), 200);
  EXPECT_EQ(cloud_.LastRequest(),
            "POST /companion/grants/introspect application/json "
            R"({"grant_token":"kvgr_good","token_fingerprint":")" +
                SHA256Hex(fixtures::kServiceToken) + "\"}");

  // Revoked in the cloud, still accepted from the cache until it expires.
  cloud_.SetStatus(403);
  // 119 s is one second inside the lifetime, so the changed status goes unnoticed. The further
  // second below reaches exactly 120 s, where the entry no longer counts and the cloud is asked
  // again.
  clock_.Advance(std::chrono::seconds(119));
  EXPECT_EQ(Status("kvgr_good"), 200);
  EXPECT_EQ(cloud_.Calls(), 1);

  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Status("kvgr_good"), 401);
  EXPECT_EQ(cloud_.Calls(), 2);
}

TEST_F(GrantTest, RefusalsAreRememberedToo) {
  // 201 is in the list because only 200 is an acceptance, not every success status. Each status
  // gets its own token so that no round finds the answer of an earlier one.
  for (int status : {403, 201, 500}) {
    SCOPED_TRACE(status);
    cloud_.SetStatus(status);
    std::string token = "kvgr_" + std::to_string(status);
    EXPECT_EQ(Status(token), 401);
    cloud_.SetStatus(200);
    EXPECT_EQ(Status(token), 401);
  }
  // Three tokens, one question each: the second try in every round came from the cache although
  // the cloud had turned to 200.
  EXPECT_EQ(cloud_.Calls(), 3);
  clock_.Advance(std::chrono::seconds(120));
  EXPECT_EQ(Status("kvgr_403"), 200);
}

TEST_F(GrantTest, OnlyPrefixedTokensReachTheCloud) {
  // Near misses: the prefix cut short, no prefix at all, the wrong case, and the prefix not at the
  // start.
  for (std::string_view token : {"kvgr", "other_token", "KVGR_x", "xkvgr_"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(Status(token), 401);
  }
  EXPECT_EQ(cloud_.Calls(), 0);

  // The prefix alone is a token the cloud decides on.
  EXPECT_EQ(Status("kvgr_"), 200);
  EXPECT_EQ(cloud_.Calls(), 1);
}

TEST_F(GrantTest, SlowCloudIsARefusalAfterTheTimeOut) {
  cloud_.Hold();

  // Returns once the client's 3 s limit ends the exchange.
  EXPECT_EQ(Status("kvgr_slow"), 401);
  // The hold lasted in real time while the fake clock stood still, so the stored refusal has its
  // full lifetime left.
  cloud_.Release();

  // The refusal is remembered even though the cloud is back.
  EXPECT_EQ(Status("kvgr_slow"), 401);
  EXPECT_EQ(cloud_.Calls(), 1);
}

// Without waiting, only a grant the cloud accepted within two minutes is
// taken; anything else waits for the ordinary path, and nothing reaches the
// cloud.
TEST_F(GrantTest, WithoutWaitingOnlyARememberedGrantIsAccepted) {
  using Authorization = ServerImpl::Authorization;
  // Calls Authorize directly, since a plain request through the handler would be free to wait for
  // the cloud.
  auto without_waiting = [&](std::string_view token) {
    httpx::Request r = MakeRequest("GET", "/v1/health", "Bearer " + std::string(token));
    return server_->Authorize(r, /*may_wait=*/false);
  };
  EXPECT_EQ(without_waiting(fixtures::kServiceToken), Authorization::kAllowed);
  EXPECT_EQ(without_waiting("kvgr_good"), Authorization::kNeedsWait);
  // Even a token without the grant prefix is not refused outright here; the final refusal is left
  // to the path that may wait.
  EXPECT_EQ(without_waiting("someone-else"), Authorization::kNeedsWait);
  EXPECT_EQ(cloud_.Calls(), 0);

  EXPECT_EQ(Status("kvgr_good"), 200);
  EXPECT_EQ(without_waiting("kvgr_good"), Authorization::kAllowed);
  cloud_.SetStatus(403);
  // A remembered refusal also yields kNeedsWait below, so only a remembered acceptance changes the
  // outcome.
  EXPECT_EQ(Status("kvgr_refused"), 401);
  EXPECT_EQ(without_waiting("kvgr_refused"), Authorization::kNeedsWait);

  // Expired: revoked in the cloud since, which only the cloud can tell.
  clock_.Advance(std::chrono::seconds(120));
  EXPECT_EQ(without_waiting("kvgr_good"), Authorization::kNeedsWait);
  EXPECT_EQ(Status("kvgr_good"), 401);
  // The three questions are the first for kvgr_good, the one for kvgr_refused, and the repeat for
  // kvgr_good after it expired.
  EXPECT_EQ(cloud_.Calls(), 3);
}

TEST(GrantAuthTest, UnreachableCloudRefuses) {
  ::setenv("KORVALIN_API_BASE", "http://127.0.0.1:1", 1);
  base::FakeClock clock;
  // The base is copied during construction, so the variable can be cleared at once. A failed
  // connection gives no status at all and counts as a refusal.
  GrantAuth grants("service", clock);
  ::unsetenv("KORVALIN_API_BASE");

  EXPECT_EQ(grants.ApiBase(), "http://127.0.0.1:1/");
  EXPECT_FALSE(grants.Accepts("kvgr_token"));
}

TEST(GrantAuthTest, DefaultBaseIsTheBuiltIn) {
  ::setenv("KORVALIN_API_BASE", "  ", 1);
  // A value of blanks trims to nothing and is treated like an unset variable.
  EXPECT_EQ(CloudApiBase(), "https://api.korvalin.invalid/");
  ::unsetenv("KORVALIN_API_BASE");
  EXPECT_EQ(CloudApiBase(), "https://api.korvalin.invalid/");
}

}  // namespace
}  // namespace korvalin::serve
