/*
 * Builds a console handler over a temporary directory, a fake clock and fake sources, then turns a
 * Call into an httpx request and records the answer. Post, Get, Companion and CompanionGet all end
 * in Do and differ in the headers and peer they fill in. The handler gets the same library_ and
 * jobs_ objects the test holds, so a test changes what the console is told by setting their fields
 * between calls. SetUp must run before a request that names no handler, because Do then falls back
 * to handler_.
 */
#pragma once

// The console as tests drive it: requests through its handler in-process,
// fakes of the daemon's facts, and the helpers that check its answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/adminui/handler.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/httpx/httpx_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::adminui::fixtures {

using httpx::RecordedResponse;
using korvalin::fixtures::ScopedTempDir;

// The lowest cost bcrypt accepts, which keeps password hashing quick in tests that set up an
// owner.
inline constexpr int kTestCost = 4;
inline constexpr std::string_view kHost = "nas.local:8765";
inline constexpr std::string_view kLANPeer = "192.0.2.7:50000";
inline constexpr std::string_view kLoopbackPeer = "127.0.0.1:50000";
inline constexpr std::string_view kCredentials =
    R"({"username":"alice","password":"correct horse"})";

class FakeFacts : public Library {
 public:
  base::Result<adminui::Overview> Overview() override {
    if (fail) return base::Fail("facts unavailable");
    return overview;
  }
  adminui::Overview overview;
  bool fail = false;
};

// Lacks OrganizeSource and AllowGate, so a handler given this one shows what the console does when
// its Library offers neither.
class FakeFactsWithBearer : public FakeFacts, public BearerSource {
 public:
  std::string Bearer() override { return bearer; }
  std::string bearer;
};

// Every view of the daemon the console may find on its Library: the folders'
// organise facts and the allowed roots too.
class FakeDaemon : public FakeFactsWithBearer, public OrganizeSource, public AllowGate {
 public:
  base::Result<std::vector<DirOrganize>> DirectoryStatus(
      const std::vector<std::string>& directories) override {
    // Recorded before the failure check, so a call that fails is counted too.
    organize_calls.push_back(directories);
    if (fail_organize) return base::Fail("facts unavailable");
    std::vector<DirOrganize> out;
    for (const std::string& dir : directories) {
      // A folder without an entry in facts counts as present with no record, so a test fills in
      // just the exceptions; an entry replaces that default whole.
      auto fact = facts.find(dir);
      out.push_back(DeriveDirOrganize(fact != facts.end() ? fact->second
                                                          : DirFact{.path = dir, .exists = true}));
    }
    return out;
  }

  std::vector<std::string> AllowedRoots() override { return allowed; }

  // Like the daemon: fixed roots refuse, and each path must be an existing
  // directory (else nothing is added).
  base::Result<void> ExtendAllowedRoots(const std::vector<std::string>& paths) override {
    if (frozen) return std::unexpected(ErrAllowFrozen);
    // Works on a copy that is stored after the whole list has passed. If the first path is good
    // and the second is not, the first is discarded with the copy.
    std::vector<std::string> added = allowed;
    for (const std::string& path : paths) {
      if (!path.starts_with('/') || !std::filesystem::is_directory(path)) {
        return std::unexpected(ErrBadAllow);
      }
      // A root already listed, or repeated within paths, is skipped without an error.
      if (std::find(added.begin(), added.end(), path) == added.end()) added.push_back(path);
    }
    allowed = std::move(added);
    return {};
  }

  std::map<std::string, DirFact> facts;
  bool fail_organize = false;
  std::vector<std::vector<std::string>> organize_calls;
  std::vector<std::string> allowed;
  bool frozen = false;
};

class FakeJobs : public DeleteJobSource {
 public:
  base::Result<std::vector<DeleteJob>> DeleteJobs() override {
    if (fail) return base::Fail("jobs unavailable");
    return jobs;
  }
  std::vector<DeleteJob> jobs;
  bool fail = false;
};

// One request as a test spells it.
struct Call {
  std::string method = "GET";
  std::string path;
  std::string body{};
  std::map<std::string, std::string> headers{};  // a Host here replaces kHost
  std::string peer = std::string(kLANPeer);
  bool tls = false;
};

inline void ExpectSecurityHeaders(const RecordedResponse& got) {
  EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
}

// The body is compared byte for byte, so key order and escapes count. Pass it without the line
// feed that ends the answer, which is added here.
inline void ExpectJSON(const RecordedResponse& got, int status, std::string_view body) {
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.body, std::string(body) + "\n");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  ExpectSecurityHeaders(got);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { handler_ = NewHandler(/*tls=*/false); }

  // The options of the fixture's console.
  HandlerOptions Options(bool tls = false, std::optional<std::string_view> page = {}) {
    // The lambda reads lan_address_ when it is called, so a test can change the address after the
    // handler is built. The clock goes in by pointer and stays shared in the same way.
    return {.data_dir = tmp_.Path(),
            .tls = tls,
            .phone_listen = ":8765",
            .admin_listen = "/admin",
            .library = library_,
            .jobs = jobs_,
            .bcrypt_cost = kTestCost,
            .page = page,
            .clock = &clock_,
            .lan_address = [this] { return lan_address_; }};
  }

  std::shared_ptr<Handler> NewHandler(HandlerOptions options) {
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    auto handler = Handler::New(std::move(options));
    EXPECT_TRUE(handler.has_value()) << handler.error().Message();
    return handler ? *handler : nullptr;
  }

  std::shared_ptr<Handler> NewHandler(bool tls, std::optional<std::string_view> page = {}) {
    return NewHandler(Options(tls, page));
  }

  // A null handler means handler_. A failed NewHandler also returns null, so passing that on would
  // query the fixture's console instead.
  RecordedResponse Do(const Call& call, const std::shared_ptr<Handler>& handler = nullptr) {
    httpx::Request r = httpx::Request::Make(call.method, call.path, call.body);
    r.Headers().Set("Host", kHost);
    for (const auto& [key, value] : call.headers) {
      // Host is already set above and has to be replaced, not joined by a second value. The match
      // is case-sensitive, so a test must spell the key Host.
      if (key == "Host") {
        r.Headers().Set(key, value);
      } else {
        r.Headers().Add(key, value);
      }
    }
    r.SetRemoteAddr(call.peer);
    r.SetTLS(call.tls);
    return httpx::Record((handler ? handler : handler_)->AsHandler(), r);
  }

  // A state-changing call as the page sends it.
  RecordedResponse Post(std::string path, std::string body = {},
                        std::map<std::string, std::string> headers = {},
                        std::string peer = std::string(kLANPeer)) {
    // emplace leaves an existing key alone, so a test can send its own value for this header.
    headers.emplace("X-Korvalin-Admin", "1");
    return Do({.method = "POST",
               .path = std::move(path),
               .body = std::move(body),
               .headers = std::move(headers),
               .peer = std::move(peer)});
  }

  RecordedResponse Get(std::string path, std::map<std::string, std::string> headers = {},
                       std::string peer = std::string(kLANPeer)) {
    return Do({.path = std::move(path), .headers = std::move(headers), .peer = std::move(peer)});
  }

  // A body the route refuses, with the answer's status and code.
  struct Refusal {
    std::string name;
    std::string body;
    int status;
    std::string code;
  };
  void ExpectRefusals(const std::string& path, std::span<const Refusal> cases,
                      std::string peer = std::string(kLANPeer)) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);

      RecordedResponse got = Post(path, c.body, {}, peer);

      ExpectJSON(got, c.status, R"({"error":")" + c.code + R"("})");
      EXPECT_FALSE(got.header.Has("Set-Cookie"));
    }
  }

  // Sets up the owner from a browser on the server and returns the session
  // cookie's value.
  std::string SetUpOwner() {
    RecordedResponse got =
        Post("/admin/api/setup", std::string(kCredentials), {}, std::string(kLoopbackPeer));
    EXPECT_EQ(got.status, 200) << got.body;
    return SessionFrom(got);
  }

  static std::string SessionFrom(const RecordedResponse& got) {
    std::string_view cookie = got.header.Get("Set-Cookie");
    // For "a=xyz; Path=/" the value starts at 2 and ends before the semicolon at 5, giving xyz. An
    // empty header gives an empty string, since npos + 1 wraps to 0.
    const size_t start = cookie.find('=') + 1;
    return std::string(cookie.substr(start, cookie.find(';') - start));
  }

  static std::map<std::string, std::string> CookieHeader(const std::string& session) {
    // Other cookies sit on both sides, so the session has to be found by its name and not by its
    // place.
    return {{"Cookie", "theme=dark; korvalin_admin=" + session + "; lang=en"}};
  }

  // A state-changing call as the companion sends it: the shell token, from
  // loopback.
  RecordedResponse Companion(std::string path, std::string body,
                             const std::shared_ptr<Handler>& handler = nullptr) {
    return Do({.method = "POST",
               .path = std::move(path),
               .body = std::move(body),
               .headers = {{"X-Korvalin-Admin", "1"}, {"X-Korvalin-Shell", ShellToken()}},
               .peer = std::string(kLoopbackPeer)},
              handler);
  }

  RecordedResponse CompanionGet(std::string path) {
    return Do({.path = std::move(path),
               .headers = {{"X-Korvalin-Shell", ShellToken()}},
               .peer = std::string(kLoopbackPeer)});
  }

  std::string ShellToken() const {
    // Read from the data directory on every call, not cached. Anything after the first 64
    // characters is dropped, and an unreadable file fails the test and yields an empty token.
    auto text = base::ReadFile(tmp_.File("admin-shell"));
    EXPECT_TRUE(text.has_value());
    return text ? text->substr(0, 64) : "";
  }

  ScopedTempDir tmp_{"adminui"};
  base::FakeClock clock_;
  // What the handler takes for the machine's LAN address.
  std::string lan_address_ = "192.168.1.50";
  std::shared_ptr<FakeDaemon> library_ = std::make_shared<FakeDaemon>();
  std::shared_ptr<FakeJobs> jobs_ = std::make_shared<FakeJobs>();
  // Declared last and so destroyed first, before the clock, address and directory that its options
  // refer to.
  std::shared_ptr<Handler> handler_;
};

}  // namespace korvalin::adminui::fixtures
