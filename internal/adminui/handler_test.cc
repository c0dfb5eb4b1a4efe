/*
 * Drives the administrator console through recorded HTTP requests and checks status, body, cookies
 * and the files left in its data directory. Requests go through the fixture's helpers to a console
 * whose library, job source and clock the tests control, so failures can be switched on and hours
 * can pass at once. Setup writes admin.json and removes admin-setup, and its session cookie, or
 * the token from admin-shell sent by a loopback peer, then opens the protected reads. Some tests
 * open a second console or store on the same directory to see what is shared through its files.
 * Order matters within a test, since owners, sessions, failed logins and the clock carry over from
 * one request to the next.
 */
#include "internal/adminui/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/adminui/handler_testing.h"
#include "internal/base/file.h"

namespace korvalin::adminui {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::MatchesRegex;

// GoogleTest builds a new fixture object for each TEST_F, so one test cannot rely on what another
// left in the fixture's members.
class HandlerTest : public fixtures::ConsoleTest {};

TEST_F(HandlerTest, SessionOnAFreshDirectory) {
  RecordedResponse got = Get("/admin/api/session");

  // Asking for the session needs no authentication: a visitor without a cookie gets 200 and learns
  // from needsSetup whether to set up or to log in.
  ExpectJSON(got, 200, R"({"authenticated":false,"needsSetup":true})");
  // Creating the console made the shell token and the setup code, both
  // readable by the daemon's user alone, and no account.
  EXPECT_THAT(base::ReadFile(tmp_.File("admin-shell")).value_or(""),
              MatchesRegex("[0-9a-f]{64}\n"));
  // MatchesRegex must match the whole content, so the file is exactly 16 hex digits and a newline,
  // 17 bytes.
  EXPECT_THAT(base::ReadFile(tmp_.File("admin-setup")).value_or(""),
              MatchesRegex("[0-9a-f]{16}\n"));
  // Comparing for equality, rather than testing single bits, also rejects any permission for group
  // or others and an execute bit.
  EXPECT_EQ(fs::status(tmp_.File("admin-setup")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // admin.json stands for the owner account: it appears only once a setup has succeeded, and later
  // tests use its absence as proof that a refusal changed nothing.
  EXPECT_FALSE(fs::exists(tmp_.File("admin.json")));
}

TEST_F(HandlerTest, SetupFromAnotherHostNeedsTheSetupCode) {
  // The first 16 characters leave out the trailing newline. An unreadable file becomes an empty
  // string, which the size check below turns into a failure.
  const std::string code = base::ReadFile(tmp_.File("admin-setup")).value_or("").substr(0, 16);
  // The test must stop here without a full code, because the refusals below would then pass
  // without showing anything about the comparison.
  ASSERT_EQ(code.size(), 16u);
  // A restarted console keeps the code the owner may already have read.
  ASSERT_NE(NewHandler(/*tls=*/false), nullptr);
  EXPECT_EQ(base::ReadFile(tmp_.File("admin-setup")).value_or(""), code + "\n");

  // Username and password are acceptable in each body built here, so the setup code alone decides
  // the answer. The code is pasted in unescaped, which works because it holds only hex digits.
  auto body = [](std::string_view setup_code) {
    return R"({"username":"mallory","password":"correct horse","setupCode":")" +
           std::string(setup_code) + R"("})";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string peer;
  };
  // The wrong code has the length of a real one, so its content must be compared, while the
  // 17-byte code would pass a comparison of the first 16 bytes only. The last two peers show that
  // the address must be a literal loopback one: the name localhost is not accepted, and a private
  // address such as fd00::7 is still another host.
  const Case kRefused[] = {
      {"no code", std::string(kCredentials), std::string(kLANPeer)},
      {"empty code", body(""), std::string(kLANPeer)},
      {"wrong code", body("0123456789abcdef"), std::string(kLANPeer)},
      {"code with a byte more", body(code + "0"), std::string(kLANPeer)},
      {"host name is no loopback", std::string(kCredentials), "localhost:50000"},
      {"private IPv6 peer", std::string(kCredentials), "[fd00::7]:50000"},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    RecordedResponse got = Post("/admin/api/setup", c.body, {}, c.peer);
    ExpectJSON(got, 403, R"({"error":"forbidden"})");
    // A session cookie on a refusal would log the caller in without the code.
    EXPECT_FALSE(got.header.Has("Set-Cookie"));
  }
  // Nothing changed: no owner, and the overview is still closed.
  EXPECT_FALSE(fs::exists(tmp_.File("admin.json")));
  ExpectJSON(Get("/admin/api/session"), 200, R"({"authenticated":false,"needsSetup":true})");

  RecordedResponse got = Post("/admin/api/setup", body(code));
  ExpectJSON(got, 200, R"({"ok":true})");
  // The code is spent with the setup.
  EXPECT_FALSE(fs::exists(tmp_.File("admin-setup")));
  // Setup also logs the new owner in: its cookie opens the overview with no separate login.
  EXPECT_EQ(Get("/admin/api/overview", CookieHeader(SessionFrom(got))).status, 200);
}

TEST_F(HandlerTest, SetupOnTheServerNeedsNoCode) {
  for (std::string peer : {"127.0.0.1:40000", "127.8.9.10:40000", "[::1]:40000"}) {
    SCOPED_TRACE(peer);
    // Each peer needs a directory of its own: the first setup creates an owner, after which a
    // second one in the same directory would answer 409.
    ScopedTempDir dir("adminui-loopback");
    HandlerOptions options = Options();
    options.data_dir = dir.Path();
    auto handler = NewHandler(options);
    RecordedResponse got = Do({.method = "POST",
                               .path = "/admin/api/setup",
                               .body = std::string(kCredentials),
                               .headers = {{"X-Korvalin-Admin", "1"}},
                               .peer = peer},
                              handler);
    ExpectJSON(got, 200, R"({"ok":true})");
    // The code file goes with the first owner even when the setup did not use the code.
    EXPECT_FALSE(fs::exists(dir.File("admin-setup")));
  }
}

// Posts to three routes that work without a session, so a 403 here comes from the mutation gate
// and not from a missing login. Each of the 12 header sets goes to each route, 36 requests in all.
TEST_F(HandlerTest, MutationGate) {
  const std::string token = ShellToken();
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    bool allowed;
  };
  // The mutation header must be exactly "1": a trailing blank is refused, and the shell token does
  // not replace it. A missing Origin passes, but one that is present must name the request's own
  // host and port, so 8766 or no port fails against 8765. Origin is compared without regard to
  // case or surrounding blanks, and the last case passes with http where the others use https.
  const Case kCases[] = {
      {"no header", {}, false},
      {"header with a blank", {{"X-Korvalin-Admin", "1 "}}, false},
      {"header true", {{"X-Korvalin-Admin", "true"}}, false},
      {"shell token without header", {{"X-Korvalin-Shell", token}}, false},
      {"other host", {{"X-Korvalin-Admin", "1"}, {"Origin", "https://evil.example"}}, false},
      {"same host, other port",
       {{"X-Korvalin-Admin", "1"}, {"Origin", "https://nas.local:8766"}},
       false},
      {"same host, no port", {{"X-Korvalin-Admin", "1"}, {"Origin", "https://nas.local"}}, false},
      {"origin null", {{"X-Korvalin-Admin", "1"}, {"Origin", "null"}}, false},
      {"unparsable origin",
       {{"X-Korvalin-Admin", "1"}, {"Origin", "https://nas.local:8765\x01"}},
       false},
      {"no origin", {{"X-Korvalin-Admin", "1"}}, true},
      {"same origin", {{"X-Korvalin-Admin", "1"}, {"Origin", "https://nas.local:8765"}}, true},
      {"same origin, other case, blanks",
       {{"X-Korvalin-Admin", "1"}, {"Origin", " HTTP://NAS.local:8765 "}},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string path : {"/admin/api/logout", "/admin/api/login", "/admin/api/setup"}) {
      SCOPED_TRACE(path);

      // The loopback peer matters for setup, which answers the same 403 to another host without a
      // code; the allowed cases could then not be told from refused ones. The empty object keeps
      // an allowed setup from creating an owner, which would change the answers to later cases.
      RecordedResponse got = Do({.method = "POST",
                                 .path = path,
                                 .body = "{}",
                                 .headers = c.headers,
                                 .peer = std::string(kLoopbackPeer)});

      if (c.allowed) {
        // Past the gate: logout succeeds, the others refuse the empty credentials.
        EXPECT_NE(got.status, 403) << got.body;
      } else {
        ExpectJSON(got, 403, R"({"error":"forbidden"})");
      }
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.File("admin.json")));
}

TEST_F(HandlerTest, SetupRefusals) {
  // In the oversized case the reader stops before the closing quote, so the rest is no longer
  // valid JSON and the answer is bad_request rather than bad_username. The escapes in the raw
  // strings are decoded by the JSON parser: the name then holds a real tab and the password a real
  // NUL. That password has 13 characters, more than enough, so it is the NUL that makes it weak.
  // An empty object fails on both fields and reports the username, which is therefore judged
  // first.
  const Refusal kCases[] = {
      {"empty body", "", 400, "bad_request"},
      {"not JSON", "username=alice", 400, "bad_request"},
      {"not an object", R"(["alice","correct horse"])", 400, "bad_request"},
      {"extra key", R"({"username":"alice","password":"correct horse","admin":true})", 400,
       "bad_request"},
      {"wrong type", R"({"username":"alice","password":12345678})", 400, "bad_request"},
      {"cut off by the limit",
       R"({"username":")" + std::string(20000, 'a') + R"(","password":"correct horse"})", 400,
       "bad_request"},
      {"bad username", R"({"username":"al\tice","password":"correct horse"})", 400, "bad_username"},
      {"weak password", R"({"username":"alice","password":"short"})", 400, "weak_password"},
      {"password with NUL", R"({"username":"alice","password":"correct\u0000horse"})", 400,
       "weak_password"},
      {"missing keys", "{}", 400, "bad_username"},
  };
  // From loopback no setup code is needed, so these bodies are judged on their content and not
  // answered with 403.
  ExpectRefusals("/admin/api/setup", kCases, std::string(kLoopbackPeer));
  ExpectJSON(Get("/admin/api/session"), 200, R"({"authenticated":false,"needsSetup":true})");
  EXPECT_FALSE(fs::exists(tmp_.File("admin.json")));
}

TEST_F(HandlerTest, SetupSucceedsOnce) {
  // What follows the first JSON value is not read.
  RecordedResponse got =
      Post("/admin/api/setup", std::string(kCredentials) + "\n{\"more\":1} and bytes", {},
           std::string(kLoopbackPeer));

  ExpectJSON(got, 200, R"({"ok":true})");
  // Max-Age is the 12 hours in seconds, 12 * 3600 = 43200. Secure is missing because this console
  // is not behind TLS, and a browser would not send a Secure cookie back over plain HTTP.
  EXPECT_THAT(std::string(got.header.Get("Set-Cookie")),
              MatchesRegex("korvalin_admin=[0-9a-f]{64}; Path=/admin; Max-Age=43200; HttpOnly; "
                           "SameSite=Strict"));
  // After the version and the cost, a bcrypt hash has 53 characters: 22 of salt and 31 of digest.
  // The cost of 04 shows that the configured test cost reached the hash, since the default would
  // read 10.
  EXPECT_THAT(
      base::ReadFile(tmp_.File("admin.json")).value_or(""),
      MatchesRegex(R"(\{"username":"alice","passwordHash":"\$2b\$04\$[./A-Za-z0-9]{53}"\})"));
  const std::string session = SessionFrom(got);
  ExpectJSON(Get("/admin/api/session", CookieHeader(session)), 200,
             R"({"authenticated":true,"needsSetup":false})");

  ExpectJSON(Post("/admin/api/setup", R"({"username":"mallory","password":"12345678"})"), 409,
             R"({"error":"already_initialized"})");
  // An owner exists already, yet the bad name answers 400 and not 409: the fields are checked
  // before the question of whether setup is still open.
  ExpectJSON(Post("/admin/api/setup", R"({"username":"mal\tlory","password":"12345678"})"), 400,
             R"({"error":"bad_username"})");
}

TEST_F(HandlerTest, SetupAdoptsAnOwnerMadeBesideTheRunningConsole) {
  // `korvalind admin setup` run while serve is up.
  auto other = Store::Open(tmp_.Path(), kTestCost, clock_);
  // The result is dereferenced in the next line, so a failed open has to end the test here.
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->CreateOwner("bob", "bobs password").has_value());

  // The console was started while there was no owner. Answering 409 means that setup notices the
  // account written by the other store instead of overwriting bob with alice.
  ExpectJSON(Post("/admin/api/setup", std::string(kCredentials), {}, std::string(kLoopbackPeer)),
             409, R"({"error":"already_initialized"})");
  // The refused setup has also updated the running console: needsSetup is now false, and bob's
  // password works below without a restart.
  ExpectJSON(Get("/admin/api/session"), 200, R"({"authenticated":false,"needsSetup":false})");
  EXPECT_EQ(Post("/admin/api/login", R"({"username":"bob","password":"bobs password"})").status,
            200);
}

TEST_F(HandlerTest, CookieIsSecureWithTLS) {
  auto handler = NewHandler(/*tls=*/true);

  RecordedResponse setup = Do({.method = "POST",
                               .path = "/admin/api/setup",
                               .body = std::string(kCredentials),
                               .headers = {{"X-Korvalin-Admin", "1"}},
                               .peer = std::string(kLoopbackPeer)},
                              handler);
  // This logout carries no cookie, yet the answer must still expire one with the same attributes.
  RecordedResponse logout =
      Do({.method = "POST", .path = "/admin/api/logout", .headers = {{"X-Korvalin-Admin", "1"}}},
         handler);

  EXPECT_THAT(std::string(setup.header.Get("Set-Cookie")),
              MatchesRegex("korvalin_admin=[0-9a-f]{64}; Path=/admin; Max-Age=43200; HttpOnly; "
                           "Secure; SameSite=Strict"));
  // A browser replaces a cookie only when name, domain and path agree, so the expiring cookie must
  // repeat Path=/admin or the old one would stay.
  EXPECT_EQ(logout.header.Get("Set-Cookie"),
            "korvalin_admin=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(HandlerTest, LoginLockout) {
  SetUpOwner();
  const std::string wrong = R"({"username":"alice","password":"wrong horse"})";
  // The port changes with each attempt, from 40000 upwards. If the port were part of the key, each
  // attempt would count as the first failure of a new peer and no lockout would follow.
  for (int i = 0; i < kMaxFailures; ++i) {
    SCOPED_TRACE(i);
    // The key is the peer's address without its port.
    RecordedResponse got =
        Post("/admin/api/login", wrong, {}, "192.0.2.7:" + std::to_string(40000 + i));
    // The attempt that reaches the limit still answers 401; only the next one meets the lockout.
    ExpectJSON(got, 401, R"({"error":"bad_credentials"})");
    EXPECT_FALSE(got.header.Has("Set-Cookie"));
  }

  // The password is right this time, so the 429 shows that a locked peer is refused whatever it
  // sends.
  RecordedResponse ninth = Post("/admin/api/login", std::string(kCredentials), {}, "192.0.2.7:1");
  // The same account logs in from another address at the same moment: the lockout holds for the
  // peer and not for the owner's name.
  RecordedResponse other_peer =
      Post("/admin/api/login", std::string(kCredentials), {}, "192.0.2.8:1");
  // All earlier requests must be made before this step, since it ends the lockout. At exactly 300
  // seconds the peer may log in again.
  clock_.Advance(seconds(300));
  RecordedResponse later = Post("/admin/api/login", std::string(kCredentials), {}, "192.0.2.7:1");

  ExpectJSON(ninth, 429, R"({"error":"rate_limited"})");
  ExpectJSON(other_peer, 200, R"({"ok":true})");
  ExpectJSON(later, 200, R"({"ok":true})");
  EXPECT_THAT(std::string(later.header.Get("Set-Cookie")),
              MatchesRegex("korvalin_admin=[0-9a-f]{64}; Path=/admin; Max-Age=43200; HttpOnly; "
                           "SameSite=Strict"));
}

TEST_F(HandlerTest, LoginRefusals) {
  SetUpOwner();
  // The name is compared with its case, and a wrong name answers just like a wrong password, so
  // the reply does not tell which of the two was wrong. The last password would match if it were
  // cut at the NUL as a C string is, which is why its whole length has to count.
  const Refusal kCases[] = {
      {"extra key", R"({"username":"alice","password":"correct horse","x":""})", 400,
       "bad_request"},
      {"empty body", "", 400, "bad_request"},
      {"wrong name", R"({"username":"Alice","password":"correct horse"})", 401, "bad_credentials"},
      {"password with NUL after the real one",
       R"({"username":"alice","password":"correct horse\u0000x"})", 401, "bad_credentials"},
  };
  ExpectRefusals("/admin/api/login", kCases);
}

TEST_F(HandlerTest, LogoutEndsTheSession) {
  const std::string session = SetUpOwner();
  // Shows that the session works beforehand; without this the 401 at the end could come from a
  // cookie that was never valid.
  ASSERT_EQ(Get("/admin/api/overview", CookieHeader(session)).status, 200);

  RecordedResponse got = Post("/admin/api/logout", "", CookieHeader(session));

  ExpectJSON(got, 200, R"({"ok":true})");
  EXPECT_EQ(got.header.Get("Set-Cookie"),
            "korvalin_admin=; Path=/admin; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old cookie is sent again on purpose: logout has to end the session on the server, not
  // merely ask the browser to forget it.
  ExpectJSON(Get("/admin/api/overview", CookieHeader(session)), 401, R"({"error":"unauthorized"})");
}

TEST_F(HandlerTest, LogoutWithoutCookieStillExpiresIt) {
  RecordedResponse got = Post("/admin/api/logout");

  ExpectJSON(got, 200, R"({"ok":true})");
  EXPECT_EQ(got.header.Get("Set-Cookie"),
            "korvalin_admin=; Path=/admin; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST_F(HandlerTest, SessionCookieLastsTwelveHours) {
  const std::string session = SetUpOwner();

  clock_.Advance(hours(12) - seconds(1));
  // One second before the end, at 11:59:59, the session is valid. This request does not prolong it
  // either, or the check one second later would still succeed.
  EXPECT_EQ(Get("/admin/api/overview", CookieHeader(session)).status, 200);
  clock_.Advance(seconds(1));

  // The limit is exclusive: at an age of exactly 12 hours the session is over.
  ExpectJSON(Get("/admin/api/overview", CookieHeader(session)), 401, R"({"error":"unauthorized"})");
}

TEST_F(HandlerTest, OverviewWithCookie) {
  library_->bearer = "service-token";
  // The fields set to "ignored", and tls set to true, are those the console fills itself, so none
  // of these values may reach the answer. The first client has no platform and no library, and the
  // scan error holds a character that is escaped in the JSON.
  library_->overview = {
      .device_id = "nas",
      .version = "1.0.0",
      .phone_listen = "ignored",
      .admin_listen = "ignored",
      .tls = true,
      .cloud_binding = "ignored",
      .allowed = {{.path = "/photos", .writable_known = true, .writable = true}},
      .scan_roots = {{.name = "trips", .path = "/photos/trips"}},
      .scan = {.phase = "thumbs", .processed = 3, .total = 10, .error = "a<b"},
      .scan_known = true,
      .inbox_enabled = true,
      .inbox_path = "/photos/inbox",
      .inbox_user = "alice",
      .storage_known = true,
      .free_bytes = 5000000000,
      .total_bytes = 9000000000,
      .upload_received = 2,
      .clients = {{.name = "手机", .remote_addr = "192.0.2.9", .last_seen_at = 1700000000},
                  {.name = "Pixel",
                   .platform = "android",
                   .remote_addr = "192.0.2.10",
                   .last_seen_at = 1700000001,
                   .library_id = "lib-1"}},
      .face_available = true,
      .face_model = "yunet+sface",
      .face_candidates = 7,
      .face_analyzed = 5,
      .face_pending = 2,
      .face_phase = "analyzing",
  };
  const std::string session = SetUpOwner();

  RecordedResponse got = Get("/admin/api/overview", CookieHeader(session));

  // phoneListen, adminListen and tls come from the handler's options, and cloudBinding reads
  // "unknown". Empty strings such as the first client's platform leave their key out, while unset
  // flags such as writableKnown of the scan root are written as false.
  ExpectJSON(
      got, 200,
      R"({"deviceID":"nas","version":"1.0.0","phoneListen":":8765","adminListen":"/admin",)"
      R"("tls":false,"cloudBinding":"unknown",)"
      R"("allowed":[{"path":"/photos","writableKnown":true,"writable":true}],)"
      R"("scanRoots":[{"name":"trips","path":"/photos/trips","writableKnown":false,"writable":false}],)"
      R"("scan":{"phase":"thumbs","processed":3,"total":10,"done":false,"error":"a\u003cb"},)"
      R"("scanKnown":true,"inboxEnabled":true,"inboxPath":"/photos/inbox","inboxUser":"alice",)"
      R"("inboxWritableKnown":false,"inboxWritable":false,"storageKnown":true,)"
      R"("freeBytes":5000000000,"totalBytes":9000000000,"uploadReceived":2,"uploadActive":false,)"
      R"("clients":[{"name":"手机","remoteAddr":"192.0.2.9","lastSeenAt":1700000000},)"
      R"({"name":"Pixel","platform":"android","remoteAddr":"192.0.2.10","lastSeenAt":1700000001,)"
      R"("libraryId":"lib-1"}],)"
      R"("faceAvailable":true,"faceModel":"yunet+sface","faceCandidates":7,"faceAnalyzed":5,)"
      R"("facePending":2,"faceRunning":false,"facePhase":"analyzing","bearer":"service-token"})");
}

TEST_F(HandlerTest, OverviewOfEmptyFacts) {
  // Not each zero is dropped: counters such as uploadReceived stay as 0, whereas freeBytes and
  // totalBytes disappear along with empty texts such as inboxPath and faceModel.
  const std::string session = SetUpOwner();

  // Without a service token there is no "bearer"; lists are [] and the
  // omitted keys are left out.
  ExpectJSON(Get("/admin/api/overview", CookieHeader(session)), 200,
             R"({"deviceID":"","version":"","phoneListen":":8765","adminListen":"/admin",)"
             R"("tls":false,"cloudBinding":"unknown","allowed":[],"scanRoots":[],)"
             R"("scan":{"phase":"","processed":0,"total":0,"done":false},"scanKnown":false,)"
             R"("inboxEnabled":false,"inboxWritableKnown":false,"inboxWritable":false,)"
             R"("storageKnown":false,"uploadReceived":0,"uploadActive":false,"clients":[],)"
             R"("faceAvailable":false,"faceCandidates":0,"faceAnalyzed":0,"facePending":0,)"
             R"("faceRunning":false})");
}

TEST_F(HandlerTest, OverviewFailures) {
  const std::string session = SetUpOwner();
  ExpectJSON(Get("/admin/api/overview"), 401, R"({"error":"unauthorized"})");

  // A failing library gives the fixed word "unavailable" to a caller who is already authenticated.
  library_->fail = true;
  ExpectJSON(Get("/admin/api/overview", CookieHeader(session)), 500, R"({"error":"unavailable"})");

  // A library that offers no bearer.
  auto facts_only = std::make_shared<FakeFacts>();
  auto handler = Handler::New(
      {.data_dir = tmp_.Path(), .library = facts_only, .bcrypt_cost = kTestCost, .clock = &clock_});
  ASSERT_TRUE(handler.has_value());
  // The shell token is kept in the data directory, so it opens each console made on that
  // directory, and the two below need no login of their own.
  const std::map<std::string, std::string> shell = {{"X-Korvalin-Shell", ShellToken()}};
  RecordedResponse got =
      Do({.path = "/admin/api/overview", .headers = shell, .peer = std::string(kLoopbackPeer)},
         *handler);
  EXPECT_EQ(got.status, 200);
  // Searches the whole body, so neither the key nor a null or empty value for it may appear.
  EXPECT_THAT(got.body, ::testing::Not(::testing::HasSubstr("bearer")));

  // No library at all.
  auto bare = Handler::New({.data_dir = tmp_.Path(), .bcrypt_cost = kTestCost});
  ASSERT_TRUE(bare.has_value());
  ExpectJSON(
      Do({.path = "/admin/api/overview", .headers = shell, .peer = std::string(kLoopbackPeer)},
         *bare),
      500, R"({"error":"unavailable"})");
}

TEST_F(HandlerTest, ShellTokenOnlyFromLoopback) {
  const std::string token = ShellToken();
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> shell;  // values of X-Korvalin-Shell, in order
    bool authenticated;
  };
  // The address must be a literal loopback one, also in its IPv4-mapped IPv6 form and with or
  // without a port; a host name is not resolved. The token must match over its full length, so one
  // more character refuses it. When the header is repeated, a valid second value does not make up
  // for a wrong first one.
  const Case kCases[] = {
      {"IPv4 loopback", "127.0.0.1:50000", {token}, true},
      {"elsewhere in 127/8", "127.8.9.10:1", {token}, true},
      {"IPv6 loopback", "[::1]:50000", {token}, true},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:50000", {token}, true},
      {"peer without port", "127.0.0.1", {token}, true},
      {"LAN peer", "192.0.2.7:50000", {token}, false},
      {"IPv6 LAN peer", "[2001:db8::1]:50000", {token}, false},
      {"host name", "localhost:50000", {token}, false},
      {"wrong token", "127.0.0.1:50000", {std::string(64, '0')}, false},
      {"token with more", "127.0.0.1:50000", {token + "0"}, false},
      {"only the first value counts", "127.0.0.1:50000", {"nope", token}, false},
      {"no token", "127.0.0.1:50000", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request is built by hand because the header map of the other helpers holds one value per
    // name, and one case here needs the same header twice.
    httpx::Request r = httpx::Request::Make("GET", "/admin/api/overview");
    r.Headers().Set("Host", kHost);
    for (const std::string& value : c.shell) r.Headers().Add("X-Korvalin-Shell", value);
    r.SetRemoteAddr(c.peer);

    RecordedResponse got = httpx::Record(handler_->AsHandler(), r);

    EXPECT_EQ(got.status, c.authenticated ? 200 : 401) << got.body;
  }
}

TEST_F(HandlerTest, DeleteJobs) {
  const std::map<std::string, std::string> shell = {{"X-Korvalin-Shell", ShellToken()}};
  const std::string peer(kLoopbackPeer);
  ExpectJSON(Get("/admin/api/delete-jobs"), 401, R"({"error":"unauthorized"})");
  // The shell token with a loopback peer is accepted here just like a session cookie, and no jobs
  // give an empty list rather than null.
  ExpectJSON(Get("/admin/api/delete-jobs", shell, peer), 200, R"({"jobs":[]})");

  // The newer job comes first and stays first in the answer, as the console keeps the order of its
  // source. The running job has no finish time and the finished one has neither owner nor
  // progress; those keys are left out, while a failed count of 0 is written.
  jobs_->jobs = {
      {.id = "j2",
       .status = "running",
       .owner = "phone-1",
       .library_id = "lib-1",
       .created_at = 1700000100,
       .targets = 3,
       .deleted = 1,
       .progress = DeleteJobProgress{.targets = 3, .processed = 2, .deleted = 1, .failed = 1}},
      {.id = "j1",
       .status = "done",
       .created_at = 1700000000,
       .finished_at = 1700000050,
       .targets = 1,
       .deleted = 1},
  };
  ExpectJSON(Get("/admin/api/delete-jobs", shell, peer), 200,
             R"({"jobs":[{"id":"j2","status":"running","owner":"phone-1","libraryID":"lib-1",)"
             R"("createdAt":1700000100,"targets":3,"deleted":1,"failed":0,)"
             R"("progress":{"targets":3,"processed":2,"deleted":1,"failed":1}},)"
             R"({"id":"j1","status":"done","createdAt":1700000000,"finishedAt":1700000050,)"
             R"("targets":1,"deleted":1,"failed":0}]})");

  jobs_->fail = true;
  ExpectJSON(Get("/admin/api/delete-jobs", shell, peer), 500, R"({"error":"unavailable"})");

  // Without a job source the list is empty and the status 200, unlike the overview, which answers
  // 500 when there is no library.
  auto without_jobs = Handler::New({.data_dir = tmp_.Path(), .bcrypt_cost = kTestCost});
  ASSERT_TRUE(without_jobs.has_value());
  ExpectJSON(Do({.path = "/admin/api/delete-jobs", .headers = shell, .peer = peer}, *without_jobs),
             200, R"({"jobs":[]})");
}

TEST_F(HandlerTest, PageAndUnknownRoutes) {
  struct Case {
    std::string method;
    std::string path;
  };
  // A wrong method on a known path answers 404 like an unknown path, and a trailing slash makes
  // /admin/api/overview/ a different path. These requests carry neither a cookie nor the mutation
  // header, so 404 rather than 401 or 403 shows that the route is looked up before any gate runs.
  const Case kCases[] = {
      {"HEAD", "/admin"},
      {"POST", "/admin"},
      {"GET", "/admin/api/login"},
      {"POST", "/admin/api/session"},
      {"HEAD", "/admin/api/session"},
      {"GET", "/admin/api/nothing"},
      {"GET", "/admin/api/overview/"},
      {"GET", "/admin/index.html"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);

    RecordedResponse got = Do({.method = c.method, .path = c.path});

    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    // An HTTP response to HEAD carries no body, so the text is compared for the other methods
    // only.
    if (c.method != "HEAD") {
      EXPECT_EQ(got.body, "404 page not found\n");
    }
    ExpectSecurityHeaders(got);
  }

  // This build carries no page.
  for (std::string path : {"/admin", "/admin/"}) {
    // No cookie is sent: the page is open to visitors who have not logged in, so the missing page
    // shows up as 500 and not as 401.
    RecordedResponse got = Get(path);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "管理页缺失\n");
    ExpectSecurityHeaders(got);
  }
  auto with_page = NewHandler(false, "<!doctype html><title>admin</title>");
  // Served with the trailing slash as well, and without a session.
  RecordedResponse page = Do({.path = "/admin/"}, with_page);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><title>admin</title>");
  ExpectSecurityHeaders(page);
}

TEST_F(HandlerTest, MountSendsOnlyAdminPathsToTheConsole) {
  std::vector<std::string> seen;
  // Builds a handler that notes its own name and the path it was given. It keeps a reference to
  // the list, which therefore has to outlive the mounted handlers.
  auto mark = [&seen](std::string who) {
    return [&seen, who](httpx::ResponseWriter& w, httpx::Request& r) {
      seen.push_back(who + " " + r.Path());
      (void)w.Write("ok");
    };
  };
  httpx::Handler mounted = Mount(mark("phone"), mark("admin"));

  // /administrator begins with the same letters as /admin but belongs to the phone side, so the
  // match has to end at a slash or at the end of the path. The last target cleans to
  // /admin/api/session and is answered with a redirect that nothing here follows: eight targets
  // leave seven entries.
  for (std::string target : {"/admin", "/admin/", "/admin/api/session", "/administrator",
                             "/v1/health", "/manage", "/", "/v1/../admin/api/session"}) {
    httpx::Request r = httpx::Request::Make("GET", target);
    (void)httpx::Record(mounted, r);
  }

  // An unclean path is redirected before either side sees it.
  EXPECT_THAT(seen, ::testing::ElementsAre("admin /admin", "admin /admin/",
                                           "admin /admin/api/session", "phone /administrator",
                                           "phone /v1/health", "phone /manage", "phone /"));
}

}  // namespace
}  // namespace korvalin::adminui
