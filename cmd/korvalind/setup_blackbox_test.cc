// Black-box tests of setting a daemon up without the companion: GET
// /v1/setup, the cloud link through POST /v1/setup/claim against a stand-in
// cloud on loopback, and the files of the /manage page, from the built
// daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvalind/phone_api_testing.h"

namespace korvalin::cli::blackbox {
namespace {

using json = nlohmann::json;

// Each test starts its own daemon over the fixture's photo tree and compares status, headers and
// body text exactly. Where a claim is made, a StubCloud has to exist first, because the daemon is
// given its address through KORVALIN_API_BASE when it starts. Test and stub talk through two
// files: the test writes `mode`, which the Python process reads anew for each request, and the
// stub appends to `requests`, which the test reads back. A claim is thus checked from both ends,
// by what the caller hears and by what reached the cloud, if anything did.
constexpr std::string_view kTokenRequired = "management token required\n";
// One text for each cloud answer that is passed on as a failure, from 404 to an unexpected 201;
// the status, not the body, tells them apart.
constexpr std::string_view kClaimFailed = "claim failed; check link code or retry later\n";
// Answers a body that parses but carries a bad value. It also covers a missing port and a name
// that is too long, which the text does not mention.
constexpr std::string_view kBadClaim = "private LAN IP, port and valid link code required\n";
// Compared as a whole string, so the order of the directives and the blanks between them count. A
// page under it can load scripts and styles, and connect, just to its own origin.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// The cloud's stand-in: answers every POST with the status in the file
// `mode` ("307" also sends a Location, "hang" answers only after 15 s) and
// appends what it received to `requests`, one JSON line per request.
constexpr std::string_view kStubCloud = R"py(
import http.server, json, os, sys, time
port, home = int(sys.argv[1]), sys.argv[2]

class Cloud(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        with open(os.path.join(home, 'requests'), 'a') as out:
            out.write(json.dumps({'path': self.path, 'type': self.headers.get('Content-Type'),
                                  'body': body.decode()}) + '\n')
        mode = open(os.path.join(home, 'mode')).read().strip()
        if mode == 'hang':
            time.sleep(15)
            mode = '200'
        self.send_response(int(mode))
        if mode == '307':
            self.send_header('Location', '/followed')
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'{}')

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

server = Server(('127.0.0.1', port), Cloud)
print('ready', flush=True)
server.serve_forever()
)py";

// Writes each byte as two lower-case digits, high half first: 0xAB gives 10 and 11, hence "ab".
// The result is 64 characters long, the form in which the cloud is sent the token's fingerprint.
std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

class StubCloud {
 public:
  // The script and a first mode have to be on disk before the process starts, since the stub opens
  // `mode` with no fallback. Each temporary stream closes at the end of its statement, which
  // flushes the file.
  StubCloud() : port_(FreePort()) {
    std::ofstream(home_ / "stub.py") << kStubCloud;
    SetMode("200");
    child_.emplace(std::vector<std::string>{"/usr/bin/python3", (home_ / "stub.py").string(),
                                            std::to_string(port_), home_.string()},
                   std::vector<std::string>{"PATH=/usr/bin:/bin"});
    // The stub prints "ready" once its server object is built, and so bound and listening; a claim
    // sent after this line finds an open port. A constructor cannot use ASSERT, so a failed start
    // is recorded and the test runs on.
    EXPECT_TRUE(child_->ReadOutUntil("ready")) << child_->Err();
  }

  // Ends with a slash, and the daemon's request still has to arrive as
  // "/companion/link-codes/claim" with a single one.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Replaces the file's content; the next request is the first to see it, with no restart of the
  // stub.
  void SetMode(std::string_view mode) const { std::ofstream(home_ / "mode") << mode; }
  // What the cloud received, oldest first.
  std::vector<json> Requests() const {
    std::vector<json> out;
    // Before the first request there is no such file, and the tests count on an empty list then.
    // Each line is one JSON object whose "body" is the raw text received, so a test can compare it
    // to the byte or parse it a second time.
    for (const std::string& line : Lines(ReadAll(home_ / "requests"))) {
      out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  int port_;
  fs::path home_ = FreshDir("cloud");
  // Optional so that the constructor can write the files first and start the process last.
  std::optional<Child> child_;
};

class SetupBlackboxTest : public ::testing::Test {
 protected:
  // The first 64 characters are the hex digest; whatever follows it in the file, such as a line
  // break, is cut off. The tests call this after the daemon has started.
  std::string Fingerprint() const {
    return ReadAll(tree_.Data() + "/tls/fingerprint").substr(0, 64);
  }
  PhotoTree tree_{"setup"};
};

// The defaults make a claim the daemon accepts, so a refusal case changes one value and nothing
// else can be the cause. Cases that need a missing field or a wrong type write their JSON by hand.
json ClaimBody(std::string_view code = "AB12CD", std::string_view host = "192.168.1.20",
               int port = 9443, std::string_view name = "") {
  return {{"code", code}, {"host", host}, {"port", port}, {"name", name}};
}

TEST_F(SetupBlackboxTest, SetupAnswersTheServiceTokenOnly) {
  // Creates the folder "a", which the library token below is asked for.
  tree_.Image("a/1.jpg", 1);
  PhoneDaemon daemon(tree_);
  const Answer got = daemon.Get("/v1/setup");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("Cache-Control"), "no-store");
  // The version is copied from the answer itself, so this compares the other fields and the set of
  // keys; that it is not empty is checked separately. The braces round the base path make a list
  // of one root.
  EXPECT_EQ(got.JSON(), json({{"deviceID", "test-device"},
                              {"version", got.JSON()["version"]},
                              {"allowedRoots", {tree_.Base()}},
                              {"inbox", ""},
                              {"fingerprint", Fingerprint()}}));
  EXPECT_FALSE(got.JSON()["version"].get<std::string>().empty());

  // Refusals: a library token (past the guard), the prefix in lower case.
  const std::string library = daemon.LibraryToken(tree_.Photos() + "/a");
  // An empty token means a request without credentials, which gets 401, so the refusals below
  // would be testing something else.
  ASSERT_FALSE(library.empty());
  for (const Answer& refused :
       {daemon.Get("/v1/setup", library),
        daemon.Get("/v1/setup", "", {"Authorization: bearer " + std::string(kToken)}),
        daemon.Post("/v1/setup/claim", ClaimBody().dump(), library)}) {
    // A known but insufficient credential gets 403, not 401. The claim carries a valid body, so
    // the token alone decides.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kTokenRequired);
    EXPECT_EQ(refused.Header("Cache-Control"), "no-store");
  }
  // Without any credential the guard answers first.
  EXPECT_EQ(daemon.Get("/v1/setup", "").status, 401);
}

TEST_F(SetupBlackboxTest, SetupOfACompanionManagedDaemonHasNoRoots) {
  PhoneDaemon daemon(tree_, {"--allow-managed-by-shell"});
  const Answer got = daemon.Get("/v1/setup");
  ASSERT_EQ(got.status, 200) << got.body;
  // Null is not the same as an empty list here: `[]` would fail this check.
  EXPECT_TRUE(got.JSON()["allowedRoots"].is_null()) << got.body;
}

TEST_F(SetupBlackboxTest, ClaimPassesTheCloudsAnswerOn) {
  StubCloud cloud;
  PhoneDaemon daemon(tree_, {}, {"KORVALIN_API_BASE=" + cloud.Base()});

  // What the cloud is sent: the code trimmed and upper-cased, the device id
  // for an empty name, both fingerprints.
  Answer claimed = daemon.Post("/v1/setup/claim", ClaimBody("  ab12cd ").dump());
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(claimed.body, "{\"claimed\":true}\n");
  EXPECT_EQ(claimed.Header("Cache-Control"), "no-store");
  std::vector<json> sent = cloud.Requests();
  // Stops the test before sent[0] is read from an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/companion/link-codes/claim");
  EXPECT_EQ(sent[0]["type"], "application/json");
  // Compared as text, which also fixes the key order and the compact form. "  ab12cd " arrives as
  // "AB12CD", the empty name as "test-device", and the token just as its digest.
  EXPECT_EQ(sent[0]["body"],
            R"({"client_device_id":"test-device","code":"AB12CD","display_name":"test-device",)"
            R"("host":"192.168.1.20","platform":"nas","port":9443,"tls_fingerprint":")" +
                Fingerprint() + R"(","token_fingerprint":")" + SHA256Hex(kToken) + R"("})");

  struct Case {
    std::string mode;
    int status;
  };
  // 404, 409 and 410 reach the caller unchanged; the others turn into 502. Even 201 is a failure:
  // a success other than 200 does not count as claimed.
  const Case cases[] = {{"404", 404}, {"409", 409}, {"410", 410},
                        {"500", 502}, {"307", 502}, {"201", 502}};
  for (const Case& c : cases) {
    cloud.SetMode(c.mode);
    const Answer got = daemon.Post("/v1/setup/claim",
                                   ClaimBody("ZZ9999", "10.1.2.3", 443, "NAS in the hall").dump());
    EXPECT_EQ(got.status, c.status) << c.mode;
    EXPECT_EQ(got.body, kClaimFailed) << c.mode;
  }
  sent = cloud.Requests();
  // One accepted claim and six cases. A 307 keeps the method, so a followed redirect would have
  // come in as an eighth POST, to "/followed".
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>())["display_name"], "NAS in the hall");
  // The redirect was not followed.
  for (const json& request : sent) EXPECT_EQ(request["path"], "/companion/link-codes/claim");
}

TEST_F(SetupBlackboxTest, ClaimRefusesBadBodiesBeforeTheCloud) {
  StubCloud cloud;
  PhoneDaemon daemon(tree_, {}, {"KORVALIN_API_BASE=" + cloud.Base()});
  struct Case {
    std::string body;
    std::string_view answer;
  };
  const Case cases[] = {
      {"", "invalid request\n"},
      {"not json", "invalid request\n"},
      {"[]", "invalid request\n"},
      {ClaimBody().dump() + "{}", "invalid request\n"},
      {R"({"code":"AB12CD","host":"192.168.1.20","port":9443,"extra":1})", "invalid request\n"},
      {R"({"code":"AB12CD","host":"192.168.1.20","port":"9443"})", "invalid request\n"},
      {R"({"code":"AB12CD","host":"192.168.1.20","port":94.5})", "invalid request\n"},
      {R"({"code":"AB12CD","host":"192.168.1.20","port":9443,"name":")" + std::string(4096, 'n') +
           "\"}",
       "invalid request\n"},
      {ClaimBody("AB12CD", "8.8.8.8").dump(), kBadClaim},
      {ClaimBody("AB12CD", "nas.local").dump(), kBadClaim},
      {ClaimBody("AB12CD", "fe80::1").dump(), kBadClaim},
      {ClaimBody("AB12CD", "172.32.0.1").dump(), kBadClaim},
      {ClaimBody("AB12CD", " 192.168.1.20").dump(), kBadClaim},
      {ClaimBody("AB12CD", "192.168.1.20", 0).dump(), kBadClaim},
      {ClaimBody("AB12CD", "192.168.1.20", 65536).dump(), kBadClaim},
      {ClaimBody("AB12C").dump(), kBadClaim},
      {ClaimBody("ABCDEFGH12345678X").dump(), kBadClaim},
      {ClaimBody("AB-12CD").dump(), kBadClaim},
      {ClaimBody("AB12CD", "192.168.1.20", 9443, std::string(129, 'n')).dump(), kBadClaim},
      {R"({"code":"AB12CD","host":"192.168.1.20"})", kBadClaim},
  };
  for (const Case& c : cases) {
    const Answer got = daemon.Post("/v1/setup/claim", c.body);
    // Cut to 80 characters, as one of the bodies holds more than 4 KB.
    EXPECT_EQ(got.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(got.body, c.answer) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(cloud.Requests().empty());

  // The private ranges that pass, each up to its edge, and a name of 128
  // bytes.
  for (const std::string host :
       {"10.255.255.255", "172.16.0.1", "172.31.255.254", "192.168.0.1", "fd12::1", "fc00::9"}) {
    // The code of 16 characters and port 65535 are at their upper limits too, so one request per
    // host shows that the limits pass together.
    const Answer got =
        daemon.Post("/v1/setup/claim",
                    ClaimBody("ABCDEFGH12345678", host, 65535, std::string(128, 'n')).dump());
    EXPECT_EQ(got.status, 200) << host << ": " << got.body;
  }
  EXPECT_EQ(cloud.Requests().size(), 6u);
}

TEST_F(SetupBlackboxTest, ClaimNeedsHTTPS) {
  StubCloud cloud;
  // The claim itself is valid and the token is right, which leaves the plain connection as the one
  // reason to refuse.
  PhoneDaemon daemon(tree_, {"--tls=false"}, {"KORVALIN_API_BASE=" + cloud.Base()});
  const Answer got = daemon.Post("/v1/setup/claim", ClaimBody().dump());
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "HTTPS required\n");
  EXPECT_TRUE(cloud.Requests().empty());
  // The setup itself is readable over plain HTTP, without a fingerprint.
  EXPECT_EQ(daemon.Get("/v1/setup").JSON()["fingerprint"], "");
}

TEST_F(SetupBlackboxTest, ClaimGivesUpOnASilentCloud) {
  StubCloud cloud;
  // Set before the claim is sent, as the stub picks its mode when the request arrives. It records
  // the request, sleeps and then answers 200, so a daemon that waited too long would show up as a
  // success and the test needs no clock.
  cloud.SetMode("hang");
  PhoneDaemon daemon(tree_, {}, {"KORVALIN_API_BASE=" + cloud.Base()});
  const Answer got = daemon.Post("/v1/setup/claim", ClaimBody().dump());
  EXPECT_EQ(got.status, 502);
  // The cloud would have said yes after 15 s; the daemon stopped waiting
  // before.
  EXPECT_EQ(got.body, "claim unavailable; retry later\n");
}

TEST_F(SetupBlackboxTest, ManagePageFilesAreServedWithTheirPolicy) {
  PhoneDaemon daemon(tree_);
  struct Case {
    std::string path;
    std::string_view type;
    std::string_view marker;
  };
  // The marker is a piece of the file's own text, which shows that the path led to the right file
  // and not just to the right type.
  const Case cases[] = {
      {"/manage", "text/html; charset=utf-8", "<script src=\"/manage/app.js\""},
      {"/manage/", "text/html; charset=utf-8",
       "<link rel=\"stylesheet\" href=\"/manage/style.css\">"},
      {"/manage/app.js", "text/javascript; charset=utf-8", "/v1/setup/claim"},
      {"/manage/style.css", "text/css; charset=utf-8", "prefers-color-scheme"},
  };
  for (const Case& c : cases) {
    // No credential is needed to load the page.
    const Answer got = daemon.Get(c.path, "");
    EXPECT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(got.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(got.Header("Content-Security-Policy"), kPagePolicy) << c.path;
    EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(got.Header("Referrer-Policy"), "no-referrer") << c.path;
    EXPECT_EQ(got.Header("Cache-Control"), "no-store") << c.path;
    EXPECT_FALSE(got.HasHeader("Last-Modified")) << c.path;
    EXPECT_NE(got.body.find(c.marker), std::string::npos) << c.path;
  }
  // The policy forbids inline script and style: the page has none.
  const std::string html = daemon.Get("/manage", "").body;
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // Looks for a blank followed by "on" anywhere in the page, so visible text such as "turn on"
  // fails it as well.
  EXPECT_EQ(html.find(" on"), std::string::npos) << "no inline event handlers";

  const Answer range = daemon.Get("/manage/app.js", "", {"Range: bytes=0-9"});
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range are included: 0 to 9 is ten bytes.
  EXPECT_EQ(range.body.size(), 10u);

  // Sent without a token, and still answered with 405 and not 401: the page's paths check the
  // method without asking for credentials.
  const Answer post = daemon.Post("/manage", "", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed\n");
  // Any other path below /manage/ is the API's to answer.
  EXPECT_EQ(daemon.Get("/manage/other", "").status, 401);
  EXPECT_EQ(daemon.Get("/manage/other").status, 404);
}

}  // namespace
}  // namespace korvalin::cli::blackbox
