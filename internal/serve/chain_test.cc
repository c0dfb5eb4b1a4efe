#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/httpx/httpx_testing.h"
#include "internal/httpx/mux.h"
#include "internal/httpx/server.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"
#include "internal/tlsutil/tlsutil.h"

namespace korvalin::serve {
namespace {

using fixtures::MakeRequest;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;

constexpr std::string_view kLibraryToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own directory, clock and server. The server holds a pointer to clock_, so
// clock_ is declared first and is destroyed after server_.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::MakeTempDir();
    server_ = fixtures::NewTestServer(fixtures::TestOptions(dir_, &clock_));
    ASSERT_NE(server_, nullptr);
    // Built before a test installs a console. That works because Authorize reads library_access_
    // anew for each request, while the route table is fixed from here on.
    handler_ = server_->ApiHandler();
  }

  // Sends one request through the full chain without a socket and returns what was written. The
  // target may carry a query.
  RecordedResponse Do(std::string_view method, std::string_view target,
                      std::string_view authorization = {}) {
    httpx::Request r = MakeRequest(method, target, authorization);
    return httpx::Record(handler_, r);
  }

  // Installs an admin console that knows kLibraryToken for library "lib-1".
  std::shared_ptr<fixtures::FakeLibraryAccess> InstallLibrary() {
    auto access = std::make_shared<fixtures::FakeLibraryAccess>(clock_);
    // The empty folder among the three is deliberate: LibraryTokenCarriesItsScope expects it to be
    // gone from the scope's roots.
    access->AddLibrary({.id = "lib-1",
                        .name = "Family",
                        .folders = {"/photos/a", "", "/photos/b"},
                        .account_id = "acct-1"});
    access->AddGrant(
        {.library_id = "lib-1", .account_id = "acct-1", .token = std::string(kLibraryToken)});
    server_->SetLibraryAccess(access);
    return access;
  }

  base::FakeClock clock_;
  std::string dir_;
  std::unique_ptr<ServerImpl> server_;
  httpx::Handler handler_;
};

// Each row is one request through the whole chain. A 404 or 400 in a "passes" row is the sign of
// success: the guard let the request through and something behind it answered.
TEST_F(ChainTest, MethodAndAuthenticationTable) {
  const std::string bearer = ServiceBearer();
  const std::string token(fixtures::kServiceToken);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string authorization;
    int want_status;
    std::string want_allow;  // checked on 405
  };
  // Several rows pin the order of checks. "POST manifest" has no credential yet expects 405, so
  // the method is judged first; "unrouted, no credential" expects 401, so the route table is not
  // consulted before the token. The two-blank and trailing-blank rows show that the token is taken
  // untrimmed.
  const Case kCases[] = {
      // The method check comes before authentication.
      {"POST manifest, no credential", "POST", "/v1/manifest", "", 405, "GET, HEAD"},
      {"GET pair", "GET", "/v1/pair", "", 405, "POST"},
      {"GET pair status", "GET", "/v1/pair/status", bearer, 405, "POST"},
      {"OPTIONS root", "OPTIONS", "/", bearer, 405, "GET, HEAD"},
      {"lower-case get", "get", "/v1/health", bearer, 405, "GET, HEAD"},
      {"GET asset", "GET", "/v1/assets/abc", bearer, 405, "DELETE"},
      {"POST upload", "POST", "/v1/upload/abc", bearer, 405, "PUT"},
      {"GET companion member", "GET", "/v1/companion-member/abc", bearer, 405, "PUT"},
      {"DELETE capture claim", "DELETE", "/v1/capture-claim/abc", bearer, 405, "PUT, POST"},
      {"POST delete job", "POST", "/v1/delete-jobs/abc", bearer, 405, "GET, HEAD"},
      {"PUT delete jobs", "PUT", "/v1/delete-jobs", bearer, 405, "GET, POST"},
      {"PUT delete-job cancel", "PUT", "/v1/delete-jobs/abc/cancel", bearer, 405, "POST"},
      {"GET scan", "GET", "/v1/scan", bearer, 405, "POST"},
      {"GET verify-assets", "GET", "/v1/verify-assets", bearer, 405, "POST"},
      {"GET setup claim", "GET", "/v1/setup/claim", bearer, 405, "POST"},
      {"GET delete-duplicate-copies", "GET", "/v1/delete-duplicate-copies", bearer, 405, "POST"},
      // A trailing slash leaves the POST-only paths: the default methods hold.
      {"POST pair status with slash", "POST", "/v1/pair/status/", "", 405, "GET, HEAD"},
      // Pairing needs no credential; nothing is routed there yet.
      {"POST pair, no credential", "POST", "/v1/pair", "", 404, ""},
      {"POST pair status, no credential", "POST", "/v1/pair/status", "", 404, ""},
      {"pair status with slash is not exempt", "GET", "/v1/pair/status/", "", 401, ""},
      {"GET delete-job cancel passes", "GET", "/v1/delete-jobs/abc/cancel", bearer, 404, ""},
      {"POST delete jobs passes", "POST", "/v1/delete-jobs", bearer, 400, ""},
      {"PUT capture claim passes", "PUT", "/v1/capture-claim/abc", bearer, 400, ""},
      // Credentials.
      {"no credential", "GET", "/v1/health", "", 401, ""},
      {"service token", "GET", "/v1/health", bearer, 200, ""},
      {"HEAD with service token", "HEAD", "/v1/health", bearer, 200, ""},
      {"lower-case bearer", "GET", "/v1/health", "bearer " + token, 200, ""},
      {"upper-case bearer", "GET", "/v1/health", "BEARER " + token, 200, ""},
      {"two blanks", "GET", "/v1/health", "Bearer  " + token, 401, ""},
      {"trailing blank", "GET", "/v1/health", bearer + " ", 401, ""},
      {"no blank", "GET", "/v1/health", "Bearer" + token, 401, ""},
      {"scheme only", "GET", "/v1/health", "Bearer ", 401, ""},
      {"other scheme", "GET", "/v1/health", "Basic " + token, 401, ""},
      {"bare token", "GET", "/v1/health", token, 401, ""},
      {"same length, one byte off", "GET", "/v1/health",
       "Bearer " + token.substr(0, token.size() - 1) + "g", 401, ""},
      {"prefix of the token", "GET", "/v1/health", "Bearer " + token.substr(1), 401, ""},
      {"token in the query", "GET", "/v1/health?token=" + token, "", 401, ""},
      {"access_token in the query", "GET", "/v1/health?access_token=" + token, "", 401, ""},
      {"endpoint list needs a credential", "GET", "/", "", 401, ""},
      {"unrouted, no credential", "GET", "/v1/nothing", "", 401, ""},
      {"unrouted, service token", "GET", "/v1/nothing", bearer, 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    RecordedResponse got = Do(c.method, c.target, c.authorization);

    // Stops the test on a wrong status, since the checks below are chosen by the status received
    // and would otherwise report on the wrong answer.
    ASSERT_EQ(got.status, c.want_status) << got.body;
    // Texts and headers are the same for each row with the same status, so they are checked here
    // and not in the table; only Allow differs by path.
    switch (got.status) {
      case 405:
        EXPECT_EQ(got.header.Get("Allow"), c.want_allow);
        EXPECT_EQ(got.body, "方法不允许\n");
        EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
        break;
      case 401:
        EXPECT_EQ(got.header.Get("WWW-Authenticate"), R"(Bearer realm="korvalind")");
        EXPECT_EQ(got.body, "未授权\n");
        EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
        break;
      case 404:
        EXPECT_EQ(got.body, "404 page not found\n");
        break;
      default:
        break;
    }
  }
}

// Compares whole bodies, not parsed JSON, so a change in key order, in the order of capabilities
// or in the final newline fails here.
TEST_F(ChainTest, HealthBytes) {
  // A second, hand-written copy of the list in chain.cc. A new capability has to be added in both
  // places and at the same position.
  const std::string kCapabilities =
      R"("capabilities":["duplicate-cleanup-scoped","duplicate-cleanup-live-keeper",)"
      R"("duplicate-cleanup-paired-still-keeper","delete-jobs","perceptual-index",)"
      R"("image-renditions","suspected-duplicate-display","verified-asset-delete",)"
      R"("video-content-digest","verified-asset-group-delete","trash-delete","capture-claim"])";

  RecordedResponse got = Do("GET", "/v1/health", ServiceBearer());

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.body, "{" + kCapabilities +
                          R"(,"deviceID":"device-1","status":"ok","version":"dev"})"
                          "\n");

  // A platform, when given, sits between deviceID and status.
  Options options = fixtures::TestOptions(fixtures::MakeTempDir());
  options.device_platform = "linux";
  options.version = "1.2.3";
  // A second server is needed because platform and version are taken from the options it is
  // created with.
  auto server = fixtures::NewTestServer(std::move(options));
  ASSERT_NE(server, nullptr);
  httpx::Request r = MakeRequest("GET", "/v1/health", ServiceBearer());
  RecordedResponse with_platform = httpx::Record(server->ApiHandler(), r);
  EXPECT_EQ(
      with_platform.body,
      "{" + kCapabilities +
          R"(,"deviceID":"device-1","devicePlatform":"linux","status":"ok","version":"1.2.3"})"
          "\n");
}

// Checks the raw text for order and escaping first, then parses it to count and pick entries.
TEST_F(ChainTest, EndpointList) {
  RecordedResponse got = Do("GET", "/", ServiceBearer());

  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  ASSERT_TRUE(got.body.ends_with("}\n"));
  // Keys in byte order, HTML characters escaped as Go's encoder does.
  EXPECT_TRUE(got.body.starts_with(
      R"({"deviceID":"device-1","endpoints":["GET /v1/health","GET /v1/clients（近期手机会话；需 X-Korvalin-Client-Id）",)"))
      << got.body;
  EXPECT_THAT(got.body,
              ::testing::HasSubstr(R"(?since=\u003cgeneration\u003e\u0026scope=\u003c指纹\u003e)"));
  EXPECT_TRUE(got.body.ends_with(
      R"(已发出的一对仍删完）"],"note":"所有端点均需 Authorization: Bearer \u003c令牌\u003e；浏览器地址栏无法带该请求头，请用 curl 或 App。","service":"korvalind","version":"dev"})"
      "\n"))
      << got.body;
  auto parsed = nlohmann::json::parse(got.body);
  const auto& endpoints = parsed["endpoints"];
  // Must equal the size of kEndpoints in chain.cc; adding an endpoint line there changes this
  // number.
  ASSERT_EQ(endpoints.size(), 24u);
  const std::vector<std::string> kSome = {"GET /v1/manifest", "GET /v1/thumbnails/{fileId}",
                                          "GET /v1/originals/{fileId}（支持 Range）",
                                          "DELETE /v1/assets/{fileId}"};
  // Positions count entries, not source lines, since some entries are split over several string
  // literals. From zero, health is 0, clients 1 and manifest 2; originals come out at 18 and asset
  // deletion at 19.
  EXPECT_EQ(endpoints[2], kSome[0]);
  EXPECT_EQ(endpoints[3], kSome[1]);
  EXPECT_EQ(endpoints[18], kSome[2]);
  EXPECT_EQ(endpoints[19], kSome[3]);
}

// The redirect is made by the route table behind Guard. The last row asks for an unclean path
// without a credential and gets 401 with no Location, so a caller without a token learns nothing
// about routes. The query survives the redirect.
TEST_F(ChainTest, RedirectsToTheCleanPathOnlyAfterAuthentication) {
  struct Case {
    std::string target;
    std::string authorization;
    int want_status;
    std::string want_location;
  };
  const Case kCases[] = {
      {"/v1/./health", ServiceBearer(), 301, "/v1/health"},
      {"/v1//clients?x=1", ServiceBearer(), 301, "/v1/clients?x=1"},
      {"/v1/x/../health", ServiceBearer(), 301, "/v1/health"},
      {"/v1/./health", "", 401, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);

    RecordedResponse got = Do("GET", c.target, c.authorization);

    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.header.Get("Location"), c.want_location);
  }
}

// Follows last_content_at_ through QuietFor. Each step first shows what must not move it, then
// what must.
TEST_F(ChainTest, ContentRequestsMoveTheQuietClock) {
  const auto start = clock_.Now();
  // With nothing noted QuietFor answers about 146 years, which is above the 100 years asked for
  // here.
  EXPECT_GT(server_->QuietFor(start), std::chrono::hours(24 * 365 * 100));

  // Refused requests and the delta do not count; a thumbnail counts even
  // when it turns out to be missing.
  Do("GET", "/v1/manifest");
  // The delta path is missing from ContentPath on purpose as far as this test goes: an accepted
  // delta request must leave the quiet time alone.
  Do("GET", "/v1/content-index/delta", ServiceBearer());
  Do("GET", "/v1/health", ServiceBearer());
  EXPECT_GT(server_->QuietFor(start), std::chrono::hours(24 * 365 * 100));

  // The note is made before the route runs, so the 404 does not undo it.
  EXPECT_EQ(Do("GET", "/v1/thumbnails/abc", ServiceBearer()).status, 404);
  clock_.Advance(std::chrono::seconds(7));
  // Exactly seven seconds, because the fake clock moves only when told to and the note was taken
  // at its current time.
  EXPECT_EQ(server_->QuietFor(clock_.Now()), std::chrono::seconds(7));

  Do("GET", "/v1/content-index", ServiceBearer());
  // Seven seconds exceed the one-millisecond resolution, so the new request replaces the old note
  // and the quiet time is back at zero.
  EXPECT_EQ(server_->QuietFor(clock_.Now()), std::chrono::seconds(0));
}

// Records what the guard let through.
struct Seen {
  int calls = 0;
  std::optional<LibraryScope> scope;
};

// Stands in for the endpoints. It keeps a reference, so seen must outlive the handler, and it
// copies the scope, because the pointer it gets belongs to the request. The scope is written only
// when there is one; a test that reuses seen has to reset it to notice a missing scope.
httpx::Handler Recorder(Seen& seen) {
  return [&seen](httpx::ResponseWriter& w, httpx::Request& r) {
    ++seen.calls;
    if (const LibraryScope* scope = LibraryScopeFrom(r)) seen.scope = *scope;
    (void)w.Write("ok");
  };
}

TEST_F(ChainTest, LibraryTokenCarriesItsScope) {
  InstallLibrary();
  Seen seen;
  // Guard alone, without tracking or routes, so what Recorder sees is the work of authorisation.
  httpx::Handler chain = server_->Guard(Recorder(seen));

  httpx::Request r = MakeRequest("GET", "/v1/health", "bearer " + std::string(kLibraryToken));
  RecordedResponse got = httpx::Record(chain, r);

  ASSERT_EQ(got.status, 200);
  ASSERT_TRUE(seen.scope.has_value());
  EXPECT_EQ(seen.scope->library_id, "lib-1");
  // The library was given "/photos/a", "" and "/photos/b"; the empty folder is dropped and the
  // order of the others kept.
  EXPECT_EQ(seen.scope->roots, (std::vector<std::string>{"/photos/a", "/photos/b"}));

  // The service token never carries a scope.
  seen = {};
  httpx::Request service = MakeRequest("GET", "/v1/health", ServiceBearer());
  EXPECT_EQ(httpx::Record(chain, service).status, 200);
  // One call, not two: seen was reset before this request, which also makes the missing scope
  // below meaningful.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.scope.has_value());
}

// An admin console whose two answers for a token can disagree.
class SplitAccess : public LibraryAccess {
 public:
  // Grant and scope are set separately by the test, and each lookup returns its own value whatever
  // token is asked about. TryTokenView is not overridden, so requests go on to these two lookups.
  LibraryGrant grant;
  LibraryTokenScope scope;
  base::FakeClock* clock = nullptr;  // advanced by each grant lookup when set

  LibraryGrant LibraryGrantForToken(std::string_view) override {
    // 1.5 seconds is above the one-second limit for index authentication, so one lookup is enough
    // to make a request count as slow.
    if (clock != nullptr) clock->Advance(std::chrono::milliseconds(1500));
    return grant;
  }
  LibraryTokenScope ScopeForToken(std::string_view) override { return scope; }
  // The pairing calls exist only because the base class requires them; the tests with this console
  // do not pair.
  base::Result<PairStatusAnswer> PairStatus(std::string_view, std::string_view,
                                            std::string_view) override {
    return base::Fail("unused");
  }
  PairAnswer Pair(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
};

// Fixes which of the two answers wins when they differ. A usable grant supplies the folders, even
// when it has none; its missing id is filled from the scope. The scope's own folders count only
// when there is no grant.
TEST_F(ChainTest, LibraryScopePrefersTheGrant) {
  struct Case {
    std::string name;
    LibraryGrant grant;
    LibraryTokenScope scope;
    std::optional<LibraryScope> want;
  };
  // In the second row the grant has no id and no folders. The result takes the id "s" but not the
  // folder "/b", so the roots stay empty. The third row has no grant, takes "/b" from the scope
  // and drops the empty folder beside it.
  const Case kCases[] = {
      {"grant decides",
       {"g", {"/a"}, true},
       {"s", {"/b"}, false, "", "", true},
       LibraryScope{"g", {"/a"}}},
      {"grant without id takes the scope's id",
       {"", {}, true},
       {"s", {"/b"}, false, "", "", true},
       LibraryScope{"s", {}}},
      {"scope alone", {}, {"s", {"/b", ""}, false, "", "", true}, LibraryScope{"s", {"/b"}}},
      {"unknown", {}, {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto access = std::make_shared<SplitAccess>();
    access->grant = c.grant;
    access->scope = c.scope;
    // Replaces the console on the running server; the next request already asks the new one.
    server_->SetLibraryAccess(access);
    Seen seen;

    httpx::Request r = MakeRequest("GET", "/v1/health", "Bearer library-token");
    RecordedResponse got = httpx::Record(server_->Guard(Recorder(seen)), r);

    // With neither answer the token goes on to the grant tokens, which do not know it either,
    // hence 401.
    if (!c.want) {
      EXPECT_EQ(got.status, 401);
      continue;
    }
    ASSERT_EQ(got.status, 200);
    ASSERT_TRUE(seen.scope.has_value());
    EXPECT_EQ(seen.scope->library_id, c.want->library_id);
    EXPECT_EQ(seen.scope->roots, c.want->roots);
  }
}

// A console that answers from its view in memory and counts what else it
// is asked.
class ViewAccess : public SplitAccess {
 public:
  TokenView view;
  // Counts the grant and scope lookups together, those that stand for reading the console's files.
  // The view has a counter of its own, so a test can tell which way a request went.
  int lookups = 0;
  int views = 0;

  LibraryGrant LibraryGrantForToken(std::string_view token) override {
    ++lookups;
    // Answers as the base class does, so counting does not change the outcome.
    return SplitAccess::LibraryGrantForToken(token);
  }
  LibraryTokenScope ScopeForToken(std::string_view token) override {
    ++lookups;
    return SplitAccess::ScopeForToken(token);
  }
  TokenView TryTokenView(std::string_view) override {
    ++views;
    return view;
  }
};

// What a request's authorisation asks of the console: nothing for the
// service token; the view alone when it knows the token, its prepared
// folders and identity taken as they are; the files only when the view
// cannot tell.
TEST_F(ChainTest, AuthorisationAsksTheConsolesViewFirst) {
  // The two sources name different libraries, lib-2 in the grant and lib-1 in the view. The id
  // that reaches Recorder therefore tells which one decided.
  auto access = std::make_shared<ViewAccess>();
  access->grant = {"lib-2", {"/photos/c"}, true};
  // The resolved root and the identity are values that could not be worked out from the folders.
  // Finding them unchanged in the scope proves they were taken over and not computed again.
  access->view = {.known = TokenView::Known::kLibrary,
                  .scope = {.library_id = "lib-1",
                            .folders = {"/photos/a"},
                            .backup_enabled = true,
                            .backup_inbox = "/photos/a/in",
                            .backup_user = "ann",
                            .found = true},
                  .system_photos = true,
                  .prepared = true,
                  .resolved_roots = {"/resolved/a"},
                  .identity = "prepared-identity"};
  server_->SetLibraryAccess(access);
  Seen seen;
  httpx::Handler chain = server_->Guard(Recorder(seen));

  httpx::Request service = MakeRequest("GET", "/v1/health", ServiceBearer());
  EXPECT_EQ(httpx::Record(chain, service).status, 200);
  EXPECT_FALSE(seen.scope.has_value());
  // The service token is compared first, so the console is asked for neither its view nor its
  // files.
  EXPECT_EQ(access->views + access->lookups, 0);

  httpx::Request known = MakeRequest("GET", "/v1/health", "Bearer library-token");
  EXPECT_EQ(httpx::Record(chain, known).status, 200);
  ASSERT_TRUE(seen.scope.has_value());
  EXPECT_EQ(seen.scope->library_id, "lib-1");
  EXPECT_EQ(seen.scope->roots, std::vector<std::string>{"/photos/a"});
  EXPECT_EQ(seen.scope->resolved_roots, std::vector<std::string>{"/resolved/a"});
  EXPECT_EQ(seen.scope->identity, "prepared-identity");
  EXPECT_TRUE(seen.scope->system_photos);
  EXPECT_TRUE(seen.scope->backup_enabled);
  EXPECT_EQ(seen.scope->backup_inbox, "/photos/a/in");
  EXPECT_EQ(seen.scope->backup_user, "ann");
  EXPECT_EQ(access->views, 1);
  // No lookup besides the one view, although the grant set above would have answered as well.
  EXPECT_EQ(access->lookups, 0);

  // Not a library token, by the view: the grant tokens are tried, the
  // files are not read.
  access->view = {.known = TokenView::Known::kNotLibrary};
  seen = {};
  httpx::Request other = MakeRequest("GET", "/v1/health", "Bearer library-token");
  // The grant for lib-2 would have let this token in. A 401 shows that a definite "not a library"
  // from the view is final for the console.
  EXPECT_EQ(httpx::Record(chain, other).status, 401);
  EXPECT_EQ(access->lookups, 0);

  // A view that cannot tell: the files decide.
  access->view = {};
  httpx::Request unknown = MakeRequest("GET", "/v1/health", "Bearer library-token");
  EXPECT_EQ(httpx::Record(chain, unknown).status, 200);
  ASSERT_TRUE(seen.scope.has_value());
  EXPECT_EQ(seen.scope->library_id, "lib-2");
  // Without a prepared view the identity is derived from the library id and folders, so it is
  // compared with the function's result and not with fixed text.
  EXPECT_EQ(seen.scope->identity, DirectoryScopeIdentity("lib-2", {"/photos/c"}, false));
  // Asks for at least one lookup and leaves the number open, since a single decision may need both
  // the grant and the scope.
  EXPECT_GT(access->lookups, 0);
}

// Covers the log line Guard writes for slow index requests, including which requests must not
// produce one.
TEST_F(ChainTest, SlowIndexAuthenticationIsLogged) {
  auto access = std::make_shared<SplitAccess>();
  // From here on each grant lookup moves the clock by 1500 ms while Guard is measuring, so no real
  // waiting is needed.
  access->clock = &clock_;
  access->grant = {"lib-1", {"/photos/a"}, true};
  server_->SetLibraryAccess(access);
  const std::string library = "Bearer library-token";
  std::vector<std::string> lines;
  // The endpoints' own request lines are theirs to test.
  base::LogCapture capture([&](std::string_view line) {
    if (line.starts_with("[COMPANION-INDEX] auth ")) lines.emplace_back(line);
  });

  httpx::Request r = MakeRequest("GET", "/v1/content-index/delta", library);
  r.Headers().Set("X-Korvalin-Index-Request", "0123456789ABCDEF0123456789abcdef");
  httpx::Record(handler_, r);
  // Just as slow as the index requests, but not an index path: it must leave no line.
  httpx::Request health = MakeRequest("GET", "/v1/health", library);
  httpx::Record(handler_, health);
  // Seven characters with a non-hex letter among them; ContentIndexRequestID turns this into "-".
  httpx::Request odd_id = MakeRequest("GET", "/v1/content-index", library);
  odd_id.Headers().Set("X-Korvalin-Index-Request", "not-hex");
  httpx::Record(handler_, odd_id);
  // The service token is told before the console is asked: never slow.
  httpx::Request service = MakeRequest("GET", "/v1/content-index", ServiceBearer());
  httpx::Record(handler_, service);

  // Two lines for four requests, in order. The id keeps its mixed case, and ms=1500 shows that
  // each authorisation made one grant lookup.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "[COMPANION-INDEX] auth scope request=0123456789ABCDEF0123456789abcdef "
                         "ms=1500",
                         "[COMPANION-INDEX] auth scope request=- ms=1500"));
}

// Guard must hand pairing on without looking at credentials, whether there are none or a valid
// library token.
TEST_F(ChainTest, PairingPassesWithoutCredential) {
  Seen seen;
  httpx::Handler chain = server_->Guard(Recorder(seen));

  for (std::string_view path : {"/v1/pair", "/v1/pair/status"}) {
    httpx::Request r = MakeRequest("POST", path);
    EXPECT_EQ(httpx::Record(chain, r).status, 200);
  }
  // Even a library token is not looked at there: pairing is never scoped.
  InstallLibrary();
  httpx::Request scoped = MakeRequest("POST", "/v1/pair", "Bearer " + std::string(kLibraryToken));
  httpx::Record(chain, scoped);

  // Two calls from the loop and one with the library token. No scope was seen in any of them,
  // though the token would have produced one on another path.
  EXPECT_EQ(seen.calls, 3);
  EXPECT_FALSE(seen.scope.has_value());
}

// ---- Over real sockets.

// One request over TLS with OpenSSL; returns the raw answer up to the close.
struct TLSExchange {
  std::string raw;
  // Hex SHA-256 of the server's certificate; stays empty when the handshake fails.
  std::string peer_fingerprint;
};

// Does one exchange and frees all it made. Errors are not reported separately: a failed handshake
// leaves both fields empty, and the caller's comparisons then fail.
TLSExchange ExchangeTLS(int port, std::string_view request) {
  TLSExchange out;
  // No verify mode is set, and OpenSSL's client default completes the handshake with a self-signed
  // certificate. The test compares the fingerprint instead.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  httpx::fixtures::Socket socket = httpx::fixtures::Dial("127.0.0.1", port);
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd does not take over the descriptor; the Socket object still closes it at the end of
  // the function.
  SSL_set_fd(ssl, socket.fd());
  if (SSL_connect(ssl) == 1) {
    // SSL_get1_peer_certificate hands out a counted reference, so it has to be released with
    // X509_free.
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      X509_digest(cert, EVP_sha256(), digest, &len);
      out.peer_fingerprint =
          base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
      X509_free(cert);
    }
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    // Reading goes on until SSL_read returns zero or less. The request must therefore ask for
    // Connection: close, or the loop would wait on an open connection.
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) out.raw.append(buf, static_cast<size_t>(n));
  }
  // OpenSSL keeps errors in a queue per thread. Emptying it keeps leftovers of this exchange from
  // being mistaken for an error of a later call on this thread.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// Splits a whole answer (read to the close) into status, headers and body.
RecordedResponse ParseAnswer(std::string_view raw) {
  RecordedResponse out;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return out;
  std::string_view head = raw.substr(0, end);
  out.body = std::string(raw.substr(end + 4));
  size_t eol = head.find("\r\n");
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
  out.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  head = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!head.empty()) {
    size_t line_end = head.find("\r\n");
    // The last header has no line break left, because head was cut before the blank line. line_end
    // is then npos, substr takes the rest, and the loop ends below.
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    // "Allow: GET, HEAD" is split at the first colon into "Allow" and " GET, HEAD"; the leading
    // blank is then removed. Later colons, as in a URL, stay in the value.
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    out.header.Add(line.substr(0, colon), value);
    if (line_end == std::string_view::npos) break;
    head.remove_prefix(line_end + 2);
  }
  return out;
}

// The socket adds what only a connection has.
void DropConnectionHeaders(httpx::Header& h) {
  h.Del("Date");
  h.Del("Connection");
  h.Del("Content-Length");
}

// Sends the same request three ways, in memory, over plain TCP and over TLS, and wants the same
// status, headers and body each time.
TEST_F(ChainTest, SocketAnswersEqualRecordedAnswers) {
  auto material = tlsutil::EnsureSelfSigned(dir_);
  ASSERT_TRUE(material.has_value()) << material.error().Message();
  auto tls = httpx::TLSConfig::FromPemFiles(material->cert_file, material->key_file);
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  auto plain = httpx::fixtures::StartServer(handler_);
  // Port 0 lets the system choose a free port, which is read back through Port(). Both servers
  // share the handler under test.
  auto secure = httpx::fixtures::StartServer(handler_, "127.0.0.1:0",
                                             std::make_shared<httpx::TLSConfig>(std::move(*tls)));
  ASSERT_TRUE(plain && secure);
  struct Case {
    std::string method;
    std::string target;
    std::string authorization;
  };
  // No row sends a client id, so nothing is recorded and the client list stays the same for all
  // three requests. Otherwise it would show addresses and times that differ.
  const Case kCases[] = {
      {"GET", "/", ServiceBearer()},
      {"GET", "/v1/health", ServiceBearer()},
      {"HEAD", "/v1/health", ServiceBearer()},
      {"GET", "/v1/clients", ServiceBearer()},
      {"GET", "/v1/health", ""},
      {"POST", "/v1/manifest", ""},
      {"GET", "/v1/nothing", ServiceBearer()},
      {"GET", "/v1/./health", ServiceBearer()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Connection: close makes the server end the connection after the answer, which is what ends
    // both ReadAll and the TLS read loop.
    std::string wire = c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!c.authorization.empty()) wire += "Authorization: " + c.authorization + "\r\n";
    wire += "\r\n";
    RecordedResponse recorded = Do(c.method, c.target, c.authorization);
    DropConnectionHeaders(recorded.header);

    httpx::fixtures::Socket s = httpx::fixtures::Dial("127.0.0.1", plain->Port());
    ASSERT_TRUE(s.Send(wire));
    RecordedResponse over_plain = ParseAnswer(s.ReadAll());
    TLSExchange exchange = ExchangeTLS(secure->Port(), wire);
    RecordedResponse over_tls = ParseAnswer(exchange.raw);

    // Ties the connection to the certificate made above and also catches a failed handshake, where
    // the fingerprint is empty.
    EXPECT_EQ(exchange.peer_fingerprint, material->fingerprint);
    for (RecordedResponse* got : {&over_plain, &over_tls}) {
      DropConnectionHeaders(got->header);
      EXPECT_EQ(got->status, recorded.status);
      EXPECT_EQ(got->header, recorded.header);
      EXPECT_EQ(got->body, recorded.body);
    }
  }
}

// A handler deep in the chain must learn that its client has left. The wrappers are the real ones,
// with a blocking handler in place of the routes.
TEST_F(ChainTest, ClientGoingAwayCancelsTheHandlerBehindTheChain) {
  // Declared before the server that runs the handler, since the handler refers to both promises
  // until it returns. A promise can be set once, so the handler may run only once.
  std::promise<void> started;
  std::promise<bool> cancelled;
  httpx::Handler chain = server_->Guard(
      server_->TrackClients(server_->TrackContent([&](httpx::ResponseWriter&, httpx::Request& r) {
        started.set_value();
        // The 60 seconds are an upper limit, not an expected wait: without cancellation the wait
        // runs out and the final check fails instead of hanging.
        cancelled.set_value(r.Token().WaitFor(std::chrono::seconds(60)));
      })));
  auto http = httpx::fixtures::StartServer(chain);
  ASSERT_NE(http, nullptr);
  httpx::fixtures::Socket s = httpx::fixtures::Dial("127.0.0.1", http->Port());
  ASSERT_TRUE(s.Send("GET /v1/originals/abc HTTP/1.1\r\nHost: t\r\nAuthorization: " +
                     ServiceBearer() + "\r\n\r\n"));
  // Closing before the handler has started would test something else, so the client waits for it
  // first.
  started.get_future().wait();

  s.Close();

  // get() blocks until the handler's wait has ended, so the handler no longer needs the promises
  // when the test returns.
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST(ChainRulesTest, BearerToken) {
  struct Case {
    std::string_view header;
    std::string_view want;
  };
  // The scheme matches in any case but needs exactly one blank after it, and a tab does not do.
  // Further blanks stay in the token: two before "abc" give " abc".
  const Case kCases[] = {
      {"Bearer abc", "abc"},   {"bEaReR abc", "abc"}, {"Bearer  abc", " abc"},
      {"Bearer abc ", "abc "}, {"Bearer ", ""},       {"Bearer", ""},
      {"Bearerabc", ""},       {"Basic abc", ""},     {"", ""},
      {"Bearer\tabc", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BearerToken(c.header), c.want);
  }
}

TEST(ChainRulesTest, ContentIndexRequestID) {
  EXPECT_EQ(ContentIndexRequestID("0123456789abcdefABCDEF0123456789"),
            "0123456789abcdefABCDEF0123456789");
  // 31 digits, one too few; the next line has the right length but ends in "g".
  EXPECT_EQ(ContentIndexRequestID("0123456789abcdef0123456789abcde"), "-");
  EXPECT_EQ(ContentIndexRequestID("0123456789abcdef0123456789abcdeg"), "-");
  EXPECT_EQ(ContentIndexRequestID(""), "-");
}

// Compares the two ways of answering: EncodeJSON with a value it must refuse, and WriteJSONStatus
// with one it can send.
TEST(ChainRulesTest, EncodeJSONRefusesNonFiniteNumbers) {
  base::JSONWriter json;
  json.BeginObject().Field("x", std::nan("")).EndObject();
  httpx::ResponseRecorder w;
  std::vector<std::string> logged;
  {
    // The capture lives in a block of its own, so it has ended before the logged lines are
    // examined.
    base::LogCapture capture([&](std::string_view line) { logged.emplace_back(line); });
    EncodeJSON(w, json);
  }
  (void)w.Finish();

  EXPECT_THAT(logged, ::testing::ElementsAre(::testing::HasSubstr("json: unsupported value")));
  // Nobody set a status for the refused value, so the finished response falls back to 200 with an
  // empty body.
  EXPECT_EQ(w.Response().status, 200);
  EXPECT_EQ(w.Response().body, "");

  httpx::ResponseRecorder status_writer;
  base::JSONWriter fine;
  fine.BeginObject().Field("status", "busy").EndObject();
  WriteJSONStatus(status_writer, 409, fine);
  (void)status_writer.Finish();
  // The caller's 409 must come through along with the body and the no-store header.
  EXPECT_EQ(status_writer.Response().status, 409);
  EXPECT_EQ(status_writer.Response().body, "{\"status\":\"busy\"}\n");
  EXPECT_EQ(status_writer.Response().header.Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace korvalin::serve
