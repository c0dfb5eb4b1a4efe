// Black-box tests of the administrator console in the built daemon: the
// account, sessions and gates, the overview, libraries, the allowed roots and
// phone pairing, all over HTTPS on loopback, and inside network namespaces of
// the test's own where the peer or the machine's addresses matter. The
// console's rules in detail are tested in-process beside it; these prove that
// `korvalind serve` wires it to the LAN server.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"
#include "cmd/korvalind/http_answer_testing.h"
#include "internal/base/process.h"
#include "internal/lanaddr/lanaddr_testing.h"

namespace korvalin::cli::blackbox {
namespace {

using lanaddr::fixtures::NetworkNamespace;
using ::testing::MatchesRegex;
using json = nlohmann::json;

// The same body serves both setup and login, since the two routes take the same two keys. The
// refusal cases below vary this text by one thing at a time.
constexpr std::string_view kAlice = R"({"username":"alice","password":"correct horse"})";
// The Daemon constructor reads standard output until this exact text, newline included. If the
// daemon's start-up wording or indentation changes, that wait fails in each test that builds a
// Daemon.
constexpr std::string_view kTLSLastLine = "            证书是自签的，浏览器会提示不受信任。\n";
// Matched as the start of standard error, so the reason after the colon is left open.
constexpr std::string_view kConsoleFailed = "管理页未启动（手机接口不受影响）: ";

// The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits: a
// regular file's 0100600 becomes 0600. The struct is zeroed first, so a failed stat returns 0
// instead of an indeterminate value.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The usual system directories are tried first because the sbin ones are often not on a user's
// PATH. The bare name is the fallback when none of them holds an executable.
std::string IPBinary() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// Callers fill this with designated initializers, which C++20 requires in declaration order, so
// reordering the members breaks the calls below.
struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers{};  // "Name: value"
  // Absent and empty differ: without a value curl gets no data option, while an empty string is
  // still sent as a zero-length body, as the logout call does.
  std::optional<std::string> body{};
  std::string host = "127.0.0.1";  // where curl connects
};

// How a test daemon runs beyond its photo tree.
struct DaemonSetup {
  std::vector<std::string> flags{};
  std::vector<std::string> env{};
  // In this namespace, listening on every address; on loopback without one.
  const NetworkNamespace* ns = nullptr;
  // Another copy of the program; the build's when empty.
  std::string binary{};
};

// `korvalind serve` over a photo tree, with the console on (the default);
// stopped by SIGTERM when it goes.
class Daemon {
 public:
  // Returns once the daemon has printed its start-up text and its port is listening, so a test can
  // send requests straight away. The checks are EXPECTs because gtest's ASSERT macros cannot be
  // used in a constructor; after a failed start the test carries on and fails further.
  explicit Daemon(const PhotoTree& tree, DaemonSetup setup = {})
      : tree_(tree), port_(FreePort()), ns_(setup.ns) {
    setup.flags.push_back("--mdns=false");
    // An address with an empty host part, such as ":9000", means every interface of the namespace.
    // It has to join the flags before ServeArgs builds the command line from them.
    if (ns_ != nullptr)
      setup.flags.insert(setup.flags.end(), {"--listen", fmt::format(":{}", port_)});
    std::vector<std::string> argv = ServeArgs(tree, port_, setup.flags);
    if (!setup.binary.empty()) argv[0] = setup.binary;
    // This prefix goes on after the binary has been swapped into argv[0]; the other way round, the
    // swap would overwrite the ip command. `ip netns exec` replaces itself with the program, so
    // the child's pid is the daemon's own and SIGTERM reaches it directly.
    if (ns_ != nullptr) argv.insert(argv.begin(), {IPBinary(), "netns", "exec", ns_->Name()});
    child_.emplace(argv, ServeEnv(setup.env));
    // Besides showing that start-up got this far, the wait makes sure the process has already
    // entered its namespace before its /proc directory is used below.
    EXPECT_TRUE(child_->ReadOutUntil(kTLSLastLine)) << child_->Err();
    // /proc/<pid>/net shows the sockets of that process's network namespace. The test's own
    // /proc/net would not list a listener inside another namespace.
    net_dir_ = ns_ != nullptr ? fmt::format("/proc/{}/net", child_->Pid()) : "/proc/net";
    EXPECT_TRUE(WaitForListener(port_, net_dir_));
  }
  // An exit status of 0 is required, so each test with a Daemon also checks an orderly shutdown.
  // The photo tree and any namespace are declared before the Daemon and therefore outlive it,
  // which lets it stop while both still exist.
  ~Daemon() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(), 0) << child_->Err();
  }

  int Port() const { return port_; }
  Child& Process() { return *child_; }

  // Read from the data directory on each call, so it is the token currently stored. The file holds
  // the token and a newline; cutting at the newline keeps it out of the request header.
  std::string ShellToken() const {
    std::string text = ReadAll(tree_.Data() + "/admin-shell");
    return text.substr(0, text.find('\n'));
  }

  // Runs curl once and parses what it prints. -k accepts the self-signed certificate, -i puts the
  // response headers before the body, and -w adds a last line with the status code, which
  // AnswerFromCurl needs to take the answer apart.
  Answer Do(const Call& call) const {
    base::ProcessOptions options;
    options.argv = {"curl", "-sS", "-k", "-i", "-X", call.method, "-w", "\n%{http_code}"};
    if (ns_ != nullptr) {
      options.argv.insert(options.argv.begin(), {IPBinary(), "netns", "exec", ns_->Name()});
    }
    for (const std::string& header : call.headers) {
      options.argv.push_back("-H");
      options.argv.push_back(header);
    }
    // The body travels on standard input, and --data-binary passes it on byte for byte. curl
    // labels it as form data by default and no call here overrides that, so these tests also show
    // that the daemon takes JSON without a JSON Content-Type.
    if (call.body) {
      options.argv.insert(options.argv.end(), {"--data-binary", "@-"});
      options.stdin_data = *call.body;
    }
    options.argv.push_back("https://" + call.host + ":" + std::to_string(port_) + call.path);
    options.timeout = std::chrono::seconds(60);
    auto result = base::RunProcess(options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    // This is curl's own exit status, not the HTTP one. Without -f, curl exits with 0 for a 401 or
    // 404 too, so refusals pass here and the caller judges the status.
    EXPECT_TRUE(result->Ok()) << result->err;
    return AnswerFromCurl(result->out);
  }

  Answer Get(const std::string& path, std::vector<std::string> headers = {}) const {
    return Do({.path = path, .headers = std::move(headers)});
  }
  // A state-changing call as the page makes it.
  Answer Post(const std::string& path, std::string body,
              std::vector<std::string> headers = {}) const {
    // Without this header a POST is refused with 403, as the first refusal in SetupLoginAndLogout
    // shows. Tests that need it missing, or need another host, call Do themselves.
    headers.push_back("X-Korvalin-Admin: 1");
    return Do(
        {.method = "POST", .path = path, .headers = std::move(headers), .body = std::move(body)});
  }
  // As the companion makes them: the shell token, from loopback.
  Answer Companion(const std::string& path, const json& body) const {
    // The shell token stands in for the session cookie, so a test can use the console without
    // setting up an owner first.
    return Post(path, body.dump(), {"X-Korvalin-Shell: " + ShellToken()});
  }
  Answer CompanionGet(const std::string& path) const {
    return Get(path, {"X-Korvalin-Shell: " + ShellToken()});
  }
  // A phone's request: no credential for pairing, else the bearer token.
  Answer Phone(const std::string& method, const std::string& path, const std::string& token,
               std::optional<std::string> body = {}) const {
    std::vector<std::string> headers;
    // An empty token leaves the header out altogether instead of sending an empty bearer value.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Do(
        {.method = method, .path = path, .headers = std::move(headers), .body = std::move(body)});
  }

 private:
  // Only a reference is kept, and ShellToken reads through it, so the tree must outlive the
  // daemon.
  const PhotoTree& tree_;
  int port_;
  const NetworkNamespace* ns_;
  // Optional so that the process can be started in the constructor's body, once the command line
  // has been put together.
  std::optional<Child> child_;
  std::string net_dir_;
};

// The session cookie's value from a setup or login answer.
std::string SessionOf(const Answer& answer) {
  const std::string cookie = answer.Header("Set-Cookie");
  // For "korvalin_admin=ab12; Path=/admin", eq is 14 and semi is 19, so the value starts at 15 and
  // is 19 - 14 - 1 = 4 characters long: "ab12". An answer without the cookie gives an empty
  // string.
  const size_t eq = cookie.find('='), semi = cookie.find(';');
  return eq == std::string::npos ? "" : cookie.substr(eq + 1, semi - eq - 1);
}

std::string CookieHeader(const std::string& session) { return "Cookie: korvalin_admin=" + session; }

// A JSON answer of the phone API.
void ExpectPhoneJSON(const Answer& got, int status, std::string_view body) {
  EXPECT_EQ(got.status, status) << got.body;
  // The comparison is on the exact text, so key order and spacing count. The daemon ends its JSON
  // with a newline, which is added here so that callers can leave it out.
  EXPECT_EQ(got.body, std::string(body) + "\n");
  EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.Header("Cache-Control"), "no-store");
}

// A JSON answer of the console, which also tells browsers not to sniff it or
// pass the page's address on.
void ExpectJSON(const Answer& got, int status, std::string_view body) {
  ExpectPhoneJSON(got, status, body);
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Header("Referrer-Policy"), "no-referrer");
}

// Runs `korvalind admin <word> --out <data>` with `input`.
Outcome AdminCommand(const PhotoTree& tree, const std::string& word, std::string input) {
  base::ProcessOptions options;
  // Works on the data directory directly, with or without a daemon running over it. The input is
  // the same JSON that the setup route takes as its body.
  options.argv = {KorvalindBinary(), "admin", word, "--out", tree.Data()};
  options.env = MinimalEnv();
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::minutes(1);
  auto result = base::RunProcess(options);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  return {result->exit_code, result->out, result->err};
}

// gtest builds a new fixture object for each test, so each starts from its own tree with no owner,
// library or phone in it.
class ConsoleBlackboxTest : public ::testing::Test {
 protected:
  // The whole file as text. Tests compare it before and after a refused setup, which would catch a
  // rewritten password hash as well as a changed name.
  std::string Account() const { return ReadAll(tree_.Data() + "/admin.json"); }

  PhotoTree tree_{"console"};
};

// Follows one owner from an empty data directory to logout. The steps depend on each other: the
// refusals need a console without an owner, and the logout needs two sessions to show that it ends
// just one.
TEST_F(ConsoleBlackboxTest, SetupLoginAndLogout) {
  Daemon daemon(tree_);
  const std::string port = std::to_string(daemon.Port());
  ExpectJSON(daemon.Get("/admin/api/session"), 200, R"({"authenticated":false,"needsSetup":true})");

  // The mutation gate, then the body: refusals that write nothing.
  struct Refusal {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string code;
  };
  // Each row is built so that one thing alone can cause the refusal. The foreign Origin comes with
  // the required header, and the row with the extra key has a matching Origin, so it passes the
  // gate and is stopped by its body.
  const std::vector<Refusal> refusals = {
      {"no X-Korvalin-Admin", {}, std::string(kAlice), 403, "forbidden"},
      {"another site's Origin",
       {"X-Korvalin-Admin: 1", "Origin: https://evil.example:" + port},
       std::string(kAlice),
       403,
       "forbidden"},
      {"a key too many",
       {"X-Korvalin-Admin: 1", "Origin: https://127.0.0.1:" + port},
       R"({"username":"alice","password":"correct horse","admin":true})",
       400,
       "bad_request"},
      {"a NUL byte in the password",
       {"X-Korvalin-Admin: 1"},
       R"({"username":"alice","password":"correct\u0000horse"})",
       400,
       "weak_password"},
  };
  // Sent through Do because Post would add the X-Korvalin-Admin header that the first row must
  // lack.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Answer got = daemon.Do(
        {.method = "POST", .path = "/admin/api/setup", .headers = r.headers, .body = r.body});
    ExpectJSON(got, r.status, R"({"error":")" + r.code + R"("})");
    EXPECT_EQ(got.Header("Set-Cookie"), "");
  }
  // Checked before the real setup, which would answer 409 if one of the refused calls had left an
  // account behind.
  EXPECT_FALSE(fs::exists(tree_.Data() + "/admin.json"));

  Answer setup = daemon.Post("/admin/api/setup", std::string(kAlice));
  ExpectJSON(setup, 200, R"({"ok":true})");
  // The value is 64 hex digits, that is 32 bytes, and 43200 seconds is 12 hours. Path=/admin keeps
  // browsers from sending the cookie to the phone API under /v1.
  EXPECT_THAT(setup.Header("Set-Cookie"),
              MatchesRegex("korvalin_admin=[0-9a-f]{64}; Path=/admin; Max-Age=43200; HttpOnly; "
                           "Secure; SameSite=Strict"));
  const std::string account = Account();
  // A bcrypt hash with cost 10; the 53 characters after the cost are 22 of salt and 31 of hash.
  // The pattern must match the whole file, so there is no room for another key or for a trailing
  // newline.
  EXPECT_THAT(
      account,
      MatchesRegex(R"(\{"username":"alice","passwordHash":"\$2b\$10\$[./A-Za-z0-9]{53}"\})"));
  EXPECT_EQ(Mode(tree_.Data() + "/admin.json"), 0600u);
  EXPECT_THAT(ReadAll(tree_.Data() + "/admin-shell"), MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_EQ(Mode(tree_.Data() + "/admin-shell"), 0600u);

  // Setup already signs the owner in: its cookie works without a login, as the next call shows.
  const std::string first = SessionOf(setup);
  ExpectJSON(daemon.Get("/admin/api/session", {CookieHeader(first)}), 200,
             R"({"authenticated":true,"needsSetup":false})");
  // Valid credentials under another name, so the existing owner is the only reason for the 409.
  ExpectJSON(daemon.Post("/admin/api/setup", R"({"username":"mallory","password":"a new owner"})"),
             409, R"({"error":"already_initialized"})");
  EXPECT_EQ(Account(), account);

  ExpectJSON(daemon.Post("/admin/api/login", R"({"username":"alice","password":"wrong horse"})"),
             401, R"({"error":"bad_credentials"})");
  Answer login = daemon.Post("/admin/api/login", std::string(kAlice));
  ExpectJSON(login, 200, R"({"ok":true})");
  const std::string second = SessionOf(login);
  // A login opens a session beside the one from setup instead of handing out the same value again.
  EXPECT_NE(second, first);

  Answer logout = daemon.Post("/admin/api/logout", "", {CookieHeader(second)});
  ExpectJSON(logout, 200, R"({"ok":true})");
  // Max-Age=0 makes the browser drop the cookie. Browsers identify a cookie by name and path,
  // among other things, so the path must be the one it was set with or the old cookie would stay.
  EXPECT_EQ(logout.Header("Set-Cookie"),
            "korvalin_admin=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // The old cookie is sent again on purpose: the session has to be gone in the daemon, not just in
  // the browser.
  ExpectJSON(daemon.Get("/admin/api/overview", {CookieHeader(second)}), 401,
             R"({"error":"unauthorized"})");
  // The other session lives on.
  EXPECT_EQ(daemon.Get("/admin/api/overview", {CookieHeader(first)}).status, 200);
}

TEST_F(ConsoleBlackboxTest, NinthLoginIsRefusedEvenWithTheRightPassword) {
  // The owner made beforehand by the companion's subcommand.
  ASSERT_EQ(AdminCommand(tree_, "setup", std::string(kAlice)).status, 0);
  Daemon daemon(tree_);

  // Each of the eight must still be a plain 401, which pins the limit from below; the call after
  // the loop pins it from above.
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    ExpectJSON(daemon.Post("/admin/api/login", R"({"username":"alice","password":"wrong horse"})"),
               401, R"({"error":"bad_credentials"})");
  }
  Answer ninth = daemon.Post("/admin/api/login", std::string(kAlice));
  // The password is right here, so a 429 shows that the lockout comes before a correct password
  // can count.
  ExpectJSON(ninth, 429, R"({"error":"rate_limited"})");
  EXPECT_EQ(ninth.Header("Set-Cookie"), "");
  // The companion's shell token is not subject to the lockout.
  EXPECT_EQ(daemon.CompanionGet("/admin/api/overview").status, 200);
}

TEST_F(ConsoleBlackboxTest, SetupWhileServingNeverReplacesTheOwner) {
  Daemon daemon(tree_);
  // Asked before the account exists, so the daemon has already answered that setup is needed. Had
  // it held on to that answer, the same question after the subcommand would expose it.
  ExpectJSON(daemon.Get("/admin/api/session"), 200, R"({"authenticated":false,"needsSetup":true})");

  // The companion sets the owner up beside the running daemon.
  const Outcome made =
      AdminCommand(tree_, "setup", R"({"username":"bob","password":"bob's password"})");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string account = Account();

  // Seen at once, without a restart and without a setup attempt first.
  ExpectJSON(daemon.Get("/admin/api/session"), 200,
             R"({"authenticated":false,"needsSetup":false})");
  // The running daemon accepts the password written by the other process, so it has read the
  // account itself and not merely noticed the file.
  EXPECT_EQ(
      daemon.Post("/admin/api/login", R"({"username":"bob","password":"bob's password"})").status,
      200);
  ExpectJSON(daemon.Post("/admin/api/setup", std::string(kAlice)), 409,
             R"({"error":"already_initialized"})");
  EXPECT_EQ(Account(), account);
}

TEST_F(ConsoleBlackboxTest, OverviewWithCookieAndWithShellToken) {
  tree_.Image("a/one.jpg", 1);
  // The scan runs to its end before the daemon starts, so the index that the overview reports on
  // is already there.
  ASSERT_EQ(RunKorvalind(tree_.ScanArgs({tree_.Photos()})).status, 0);
  Daemon daemon(tree_);
  // A phone seen with the service token.
  Answer seen = daemon.Do(
      {.path = "/v1/health",
       .headers = {"Authorization: Bearer " + std::string(kToken), "X-Korvalin-Client-Id: phone-1",
                   "X-Korvalin-Client-Name: Ann", "X-Korvalin-Client-Platform: android"}});
  // This request is what puts the phone in the overview's client list, so it must succeed before
  // the overview is fetched.
  ASSERT_EQ(seen.status, 200);
  const std::string session = SessionOf(daemon.Post("/admin/api/setup", std::string(kAlice)));

  ExpectJSON(daemon.Get("/admin/api/overview"), 401, R"({"error":"unauthorized"})");
  ExpectJSON(daemon.Get("/admin/api/overview", {"X-Korvalin-Shell: " + std::string(64, '0')}), 401,
             R"({"error":"unauthorized"})");
  const Answer by_cookie = daemon.Get("/admin/api/overview", {CookieHeader(session)});
  const Answer by_shell = daemon.CompanionGet("/admin/api/overview");
  ASSERT_EQ(by_cookie.status, 200) << by_cookie.body;
  ASSERT_EQ(by_shell.status, 200) << by_shell.body;

  const json overview = by_shell.JSON();
  EXPECT_EQ(overview["deviceID"], "test-device");
  EXPECT_EQ(overview["version"], "1.0.0");
  EXPECT_EQ(overview["phoneListen"], "127.0.0.1:" + std::to_string(daemon.Port()));
  EXPECT_EQ(overview["adminListen"], "/admin");
  EXPECT_EQ(overview["tls"], true);
  EXPECT_EQ(overview["cloudBinding"], "unknown");
  // The two lists differ: the tree's base is the allowed root, while the scan root is the photos
  // folder below it.
  EXPECT_EQ(overview["allowed"], json::parse(R"([{"path":")" + tree_.Base() +
                                             R"(","writableKnown":true,"writable":true}])"));
  EXPECT_EQ(overview["scanRoots"], json::parse(R"([{"path":")" + tree_.Photos() +
                                               R"(","writableKnown":true,"writable":true}])"));
  EXPECT_EQ(overview["scanKnown"], true);
  EXPECT_EQ(overview["scan"]["done"], true);
  EXPECT_EQ(overview["inboxEnabled"], false);
  EXPECT_EQ(overview["storageKnown"], true);
  // The default of 0 makes a missing field fail the comparison.
  EXPECT_GT(overview.value("totalBytes", int64_t{0}), 0);
  // Asserted, since the lines below index the first client.
  ASSERT_EQ(overview["clients"].size(), 1u);
  EXPECT_EQ(overview["clients"][0]["name"], "Ann");
  EXPECT_EQ(overview["clients"][0]["platform"], "android");
  EXPECT_EQ(overview["clients"][0]["remoteAddr"], "127.0.0.1");
  EXPECT_EQ(overview["facePhase"], "idle");
  EXPECT_EQ(overview["bearer"], kToken);
  // The same facts either way, but for the phone's clock.
  EXPECT_EQ(by_cookie.JSON().size(), overview.size());
  ExpectJSON(daemon.Get("/admin/api/delete-jobs", {CookieHeader(session)}), 200, R"({"jobs":[]})");
}

// Sends the same token from two addresses of one namespace, so the peer address is the only thing
// that can change the answer.
TEST_F(ConsoleBlackboxTest, ShellTokenOnlyFromALoopbackPeer) {
  auto ns = NetworkNamespace::Create("console");
  if (!ns) GTEST_SKIP() << "network namespaces are not permitted here: " << ns.error().Message();
  ASSERT_TRUE((*ns)->Add({"lan0", {"10.77.0.1/24"}}).has_value());
  Daemon daemon(tree_, {.ns = ns->get()});

  // The control case: the token works from loopback, so the refusals below cannot come from a
  // wrong token.
  EXPECT_EQ(daemon.CompanionGet("/admin/api/overview").status, 200);
  // The same request from the namespace's LAN address.
  Answer lan = daemon.Do({.path = "/admin/api/overview",
                          .headers = {"X-Korvalin-Shell: " + daemon.ShellToken()},
                          .host = "10.77.0.1"});
  ExpectJSON(lan, 401, R"({"error":"unauthorized"})");
  // The change carries X-Korvalin-Admin too, so it passes the mutation gate; the answer is
  // therefore 401 for the credential and not 403.
  Answer change =
      daemon.Do({.method = "POST",
                 .path = "/admin/api/libraries",
                 .headers = {"X-Korvalin-Admin: 1", "X-Korvalin-Shell: " + daemon.ShellToken()},
                 .body = R"({"name":"Family"})",
                 .host = "10.77.0.1"});
  ExpectJSON(change, 401, R"({"error":"unauthorized"})");
}

TEST_F(ConsoleBlackboxTest, LibrariesAndTheirFolders) {
  tree_.Image("a/one.jpg", 1);
  const std::string a = tree_.Photos() + "/a";
  const std::string b = tree_.Photos() + "/b";
  // This folder exists but is left out of the scan, which gives the list below one organised
  // folder and one that was not.
  fs::create_directories(b);
  ASSERT_EQ(RunKorvalind(tree_.ScanArgs({"a=" + a})).status, 0);
  Daemon daemon(tree_);
  const std::string cookie =
      CookieHeader(SessionOf(daemon.Post("/admin/api/setup", std::string(kAlice))));

  ExpectJSON(daemon.Post("/admin/api/libraries", R"({"name":" "})", {cookie}), 400,
             R"({"error":"bad_name"})");
  Answer created = daemon.Post("/admin/api/libraries", R"({"name":"Family"})", {cookie});
  const std::string id = created.JSON().value("id", "");
  EXPECT_THAT(id, MatchesRegex("lib_[0-9a-f]{16}"));
  ExpectJSON(created, 200,
             R"({"id":")" + id + R"(","name":"Family","directories":[],"backupEnabled":false})");

  // The second folder is sent with a trailing slash, and the answer below has it without one. The
  // first has no name, and its entry comes back without that key instead of with an empty one.
  const json save = {{"id", id},
                     {"name", "Family"},
                     {"directories", {{{"path", a}}, {{"path", b + "/"}, {"name", "Later"}}}}};
  ExpectJSON(daemon.Post("/admin/api/libraries/save", save.dump(), {cookie}), 200,
             R"({"id":")" + id + R"(","name":"Family","directories":[{"path":")" + a +
                 R"("},{"name":"Later","path":")" + b + R"("}],"backupEnabled":false})");
  const std::string file = tree_.Data() + "/libraries.json";
  // Taken after the successful save, as the state that each refusal must leave untouched.
  const std::string stored = ReadAll(file);

  // Refusals leave libraries.json as it was.
  korvalin::fixtures::ScopedTempDir outside("console_outside");
  struct Refusal {
    std::string name;
    json body;
    int status;
    std::string code;
  };
  // Each body is valid but for one thing; the unknown library has no folders, so only its id can
  // be at fault. In these initializers the extra pair of braces around a folder makes an array
  // holding one object; with one pair fewer, nlohmann::json would build a bare object.
  const std::vector<Refusal> refusals = {
      {"a folder outside the allowed roots",
       {{"id", id}, {"name", "Family"}, {"directories", {{{"path", outside.Path()}}}}},
       400,
       "dir_outside"},
      {"a relative folder",
       {{"id", id}, {"name", "Family"}, {"directories", {{{"path", "photos/a"}}}}},
       400,
       "bad_path"},
      {"a library that does not exist",
       {{"id", "lib_0000000000000000"}, {"name", "Family"}, {"directories", json::array()}},
       404,
       "not_found"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ExpectJSON(daemon.Post("/admin/api/libraries/save", r.body.dump(), {cookie}), r.status,
               R"({"error":")" + r.code + R"("})");
    EXPECT_EQ(ReadAll(file), stored);
  }

  // The list carries what the daemon knows of each folder: the scanned root
  // has its files, the other was never organised.
  Answer list = daemon.Get("/admin/api/libraries", {cookie});
  ASSERT_EQ(list.status, 200) << list.body;
  // Entries follow the order in which the folders were saved. The folder that was not organised
  // has no file count at all, rather than a count of 0.
  EXPECT_EQ(list.JSON()["users"][0]["organize"],
            json::parse(R"([{"path":")" + a + R"(","state":"done","timeUnknown":true,"files":1},)" +
                        R"({"path":")" + b + R"(","state":"never"}])"));

  // Only the companion may widen the allowed roots, and only a daemon that
  // lets it.
  ExpectJSON(daemon.Post("/admin/api/allowed-roots", R"({"paths":[")" + outside.Path() + R"("]})",
                         {cookie}),
             403, R"({"error":"forbidden"})");
  // The shell token gets past the 403 that the cookie met, so this refusal comes from the daemon's
  // own setting: it was started without --allow-managed-by-shell.
  ExpectJSON(
      daemon.Companion("/admin/api/allowed-roots", {{"paths", json::array({outside.Path()})}}), 404,
      R"({"error":"allow_frozen"})");
}

// The flag is the difference from the refusal at the end of the test above. The same save is sent
// before and after the roots are widened, so nothing else can explain its change from 400 to 200.
TEST_F(ConsoleBlackboxTest, CompanionWidensTheAllowedRoots) {
  Daemon daemon(tree_, {.flags = {"--allow-managed-by-shell"}});
  korvalin::fixtures::ScopedTempDir more("console_more");
  const std::string created =
      daemon.Companion("/admin/api/libraries", {{"name", "Family"}}).JSON().value("id", "");
  const json save = {
      {"id", created}, {"name", "Family"}, {"directories", {{{"path", more.Path()}}}}};
  ExpectJSON(daemon.Companion("/admin/api/libraries/save", save), 400,
             R"({"error":"dir_outside"})");

  // A root must exist when it is added; this one is a missing folder below an existing one.
  ExpectJSON(daemon.Companion("/admin/api/allowed-roots",
                              {{"paths", json::array({more.Path() + "/none"})}}),
             400, R"({"error":"bad_path"})");
  // The request names the new folder alone, yet the answer lists the tree's base as well: roots
  // are added to those from start-up, not put in their place.
  ExpectJSON(daemon.Companion("/admin/api/allowed-roots", {{"paths", json::array({more.Path()})}}),
             200, R"({"allowed":[")" + tree_.Base() + R"(",")" + more.Path() + R"("]})");

  // Accepted by the same process, so the wider roots apply without a restart.
  EXPECT_EQ(daemon.Companion("/admin/api/libraries/save", save).status, 200);
  const json allowed = daemon.CompanionGet("/admin/api/overview").JSON()["allowed"];
  ASSERT_EQ(allowed.size(), 2u);
}

// The image of a pair-code answer as a phone's camera reads it.
std::string ScanQRCode(const std::string& png_base64, const std::string& dir) {
  auto png = base::RunProcess({.argv = {"base64", "-d"}, .stdin_data = png_base64});
  EXPECT_TRUE(png.has_value() && png->Ok());
  if (!png) return "";
  const std::string path = dir + "/qr.png";
  // The stream is a temporary, so it is closed at the end of this statement and the image is
  // complete on disk before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << png->out;
  // --raw leaves out the symbol type that zbarimg would otherwise print before the text. It still
  // ends the text with a newline, which the caller has to allow for.
  auto read = base::RunProcess({.argv = {"zbarimg", "--raw", "-q", path}});
  EXPECT_TRUE(read.has_value()) << "zbarimg (package zbar-tools) is needed";
  if (!read) return "";
  EXPECT_TRUE(read->Ok()) << read->err;
  return read->out;
}

TEST_F(ConsoleBlackboxTest, PhonePairsByQRCodeAndSeesOnlyItsLibrary) {
  tree_.Image("a/one.jpg", 1);
  tree_.Image("b/two.jpg", 2);
  const std::string a = tree_.Photos() + "/a";
  const std::string b = tree_.Photos() + "/b";
  ASSERT_EQ(RunKorvalind(tree_.ScanArgs({"a=" + a, "b=" + b})).status, 0);
  Daemon daemon(tree_);
  // The first 64 characters are the fingerprint in hex; anything after them, such as a line end,
  // is cut off.
  const std::string fingerprint = ReadAll(tree_.Data() + "/tls/fingerprint").substr(0, 64);
  // Creating a library takes only a name, so the folder is attached by a second call that uses the
  // id from the first.
  auto library = [&](const std::string& name, const std::string& folder) {
    const std::string id =
        daemon.Companion("/admin/api/libraries", {{"name", name}}).JSON().value("id", "");
    EXPECT_EQ(daemon
                  .Companion("/admin/api/libraries/save",
                             {{"id", id}, {"name", name}, {"directories", {{{"path", folder}}}}})
                  .status,
              200);
    return id;
  };
  const std::string family = library("Family", a);
  const std::string trips = library("Trips", b);

  // The page asks for the code with the address it was opened at.
  Answer qr = daemon.Companion("/admin/api/libraries/pair-code",
                               {{"id", family}, {"host", "192.168.1.20:9443"}, {"rotate", false}});
  ASSERT_EQ(qr.status, 200) << qr.body;
  const json answer = qr.JSON();
  // The payload is a JSON document held in a string of the JSON answer, so it is parsed a second
  // time to get at the code.
  const std::string payload = answer.value("payload", "");
  const std::string code = json::parse(payload).value("pairingCode", "");
  EXPECT_THAT(code, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(payload, R"({"host":"192.168.1.20","port":)" + std::to_string(daemon.Port()) +
                         R"(,"libraryId":")" + family + R"(","pairingCode":")" + code +
                         R"(","tlsFingerprint":")" + fingerprint +
                         R"(","deviceName":"test-device"})");
  EXPECT_EQ(ScanQRCode(answer.value("png", ""), tree_.Base()), payload + "\n");

  // The status route and the pairing route take the same body, so the path is a parameter. Neither
  // call carries a credential: the code is what admits the phone.
  auto pair = [&](const std::string& path, const std::string& id, const std::string& with,
                  const std::string& account) {
    return daemon.Phone("POST", path, "",
                        json{{"libraryId", id},
                             {"pairingCode", with},
                             {"accountId", account},
                             {"accountName", "Ann"}}
                            .dump());
  };
  // Asking for the status does not use the code up, since the same code pairs on the next call.
  ExpectPhoneJSON(pair("/v1/pair/status", family, code, "acct-a"), 200,
                  R"({"result":"available","deviceName":"test-device","libraryName":"Family"})");
  Answer paired = pair("/v1/pair", family, code, "acct-a");
  const std::string token = paired.JSON().value("token", "");
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  ExpectPhoneJSON(paired, 200,
                  R"({"token":")" + token + R"(","libraryId":")" + family +
                      R"(","libraryName":"Family","deviceID":"test-device","tlsFingerprint":")" +
                      fingerprint + R"("})");
  // Leaves out "rotate" and returns the code that is valid now, which is a new one if the last was
  // spent. If the answer has no payload the result is an empty string.
  auto live_code = [&](const std::string& id) {
    return json::parse(daemon
                           .Companion("/admin/api/libraries/pair-code",
                                      {{"id", id}, {"host", "192.168.1.20"}})
                           .JSON()
                           .value("payload", "{}"))
        .value("pairingCode", "");
  };
  // The code is spent: it pairs nobody, not even the same phone again.
  for (const char* account : {"acct-a", "acct-b"}) {
    EXPECT_EQ(pair("/v1/pair", family, code, account).status, 400) << account;
  }
  const std::string family_code = live_code(family);
  EXPECT_NE(family_code, code);
  // The bodies are equal to the byte, so an account that is already bound gets its existing token
  // back and a phone that pairs again does not invalidate it.
  EXPECT_EQ(pair("/v1/pair", family, family_code, "acct-a").body, paired.body) << "alreadyBound";
  // The code was just used by acct-a, yet the answer is 409 and not the 400 of a spent code:
  // pairing again as the bound account leaves the code usable.
  ExpectPhoneJSON(pair("/v1/pair", family, family_code, "acct-b"), 409,
                  R"({"result":"libraryTaken"})");
  const std::string trips_code = live_code(trips);
  ExpectPhoneJSON(
      pair("/v1/pair/status", trips, trips_code, "acct-a"), 200,
      R"({"result":"accountBoundElsewhere","deviceName":"test-device","conflictName":"Family"})");
  // A live code is good for its own library only. Family is also taken by now, but the answer is
  // 400 and not 409, so the code is checked first.
  EXPECT_EQ(pair("/v1/pair", family, trips_code, "acct-c").status, 400);

  // The library token sees its own folder's assets only.
  const Answer whole = daemon.Phone("GET", "/v1/manifest", std::string(kToken));
  const Answer scoped = daemon.Phone("GET", "/v1/manifest", token);
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  // Both scans are in the index, so the single asset in the next check is the effect of the token
  // and not of a missing scan.
  EXPECT_EQ(whole.JSON()["assets"].size(), 2u);
  ASSERT_EQ(scoped.JSON()["assets"].size(), 1u);
  EXPECT_NE(scoped.body.find("one.jpg"), std::string::npos);
  EXPECT_EQ(scoped.body.find("two.jpg"), std::string::npos);
  EXPECT_NE(scoped.Header("X-Korvalin-Scope"), "");
  EXPECT_NE(scoped.Header("X-Korvalin-Scope"), whole.Header("X-Korvalin-Scope"));
  // And its own scan roots, without their count.
  const Answer roots = daemon.Phone("GET", "/v1/roots", token);
  ASSERT_EQ(roots.status, 200) << roots.body;
  // The whole document is compared, so an extra key such as "count" would fail here. The service
  // token's answer below does have it.
  EXPECT_EQ(roots.JSON(), json::parse(R"({"roots":[{"name":"a","path":")" + a + R"("}]})"));
  EXPECT_EQ(daemon.Phone("GET", "/v1/roots", std::string(kToken)).JSON()["count"], 2);

  // Unbinding ends the token with the next request.
  ExpectJSON(daemon.Companion("/admin/api/libraries/unbind", {{"id", family}}), 200,
             R"({"ok":true})");
  EXPECT_EQ(daemon.Phone("GET", "/v1/manifest", token).status, 401);
}

TEST_F(ConsoleBlackboxTest, QRCodeNeedsALANAddress) {
  auto ns = NetworkNamespace::Create("console-lan");
  if (!ns) GTEST_SKIP() << "network namespaces are not permitted here: " << ns.error().Message();
  Daemon daemon(tree_, {.ns = ns->get()});
  const std::string id =
      daemon.Companion("/admin/api/libraries", {{"name", "Family"}}).JSON().value("id", "");
  // Opened at loopback, listening everywhere, and the machine has only
  // addresses no phone could reach.
  const json ask = {{"id", id}, {"host", "127.0.0.1:" + std::to_string(daemon.Port())}};
  // The host the page was opened at is loopback, which is no use to a phone, and there is no other
  // address to offer in its place.
  ExpectJSON(daemon.Companion("/admin/api/libraries/pair-code", ask), 409, R"({"error":"no_lan"})");
  ASSERT_TRUE((*ns)->Add({"docker0", {"172.17.0.1/16"}}).has_value());
  ExpectJSON(daemon.Companion("/admin/api/libraries/pair-code", ask), 409, R"({"error":"no_lan"})");

  // Added while the daemon runs, and the very next request finds it: the machine's addresses are
  // looked up for each code and not once at start-up.
  ASSERT_TRUE((*ns)->Add({"eth0", {"192.168.77.5/24"}}).has_value());
  Answer got = daemon.Companion("/admin/api/libraries/pair-code", ask);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.JSON()["host"], "192.168.77.5");
  EXPECT_EQ(got.JSON()["port"], daemon.Port());
}

// A first setup from another host on the LAN is refused, and changes
// nothing, unless it carries the setup code kept in the data directory.
TEST_F(ConsoleBlackboxTest, AFirstSetupFromTheLANNeedsTheSetupCode) {
  auto ns = NetworkNamespace::Create("console-setup");
  if (!ns) GTEST_SKIP() << "network namespaces are not permitted here: " << ns.error().Message();
  // In place before the daemon starts. Requests sent to this address arrive from it as well, so
  // the daemon sees them as coming from the LAN.
  ASSERT_TRUE((*ns)->Add({"eth0", {"192.168.77.5/24"}}).has_value());
  Daemon daemon(tree_, {.ns = ns->get()});
  const std::string code_file = tree_.Data() + "/admin-setup";
  // The code is the first 16 characters of the file, without whatever ends the line.
  const std::string code = ReadAll(code_file).substr(0, 16);
  ASSERT_THAT(code, MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(Mode(code_file), 0600u);
  // Carries the mutation header, so a 403 from this call cannot be blamed on its absence.
  auto from_lan = [&](const json& body) {
    return daemon.Do({.method = "POST",
                      .path = "/admin/api/setup",
                      .headers = {"X-Korvalin-Admin: 1"},
                      .body = body.dump(),
                      .host = "192.168.77.5"});
  };
  // The credentials would be accepted from loopback, which leaves the setup code as the reason for
  // both refusals. The first attempt has none and the second has one of the right form with the
  // wrong value.
  json mallory = {{"username", "mallory"}, {"password", "correct horse"}};

  ExpectJSON(from_lan(mallory), 403, R"({"error":"forbidden"})");
  mallory["setupCode"] = "0123456789abcdef";
  ExpectJSON(from_lan(mallory), 403, R"({"error":"forbidden"})");
  EXPECT_FALSE(fs::exists(tree_.Data() + "/admin.json"));
  EXPECT_EQ(daemon.Do({.path = "/admin/api/overview", .host = "192.168.77.5"}).status, 401);

  const json alice = {{"username", "alice"}, {"password", "correct horse"}, {"setupCode", code}};
  Answer owner = from_lan(alice);
  ExpectJSON(owner, 200, R"({"ok":true})");
  EXPECT_THAT(Account(), ::testing::HasSubstr(R"("username":"alice")"));
  // The code goes once an owner exists, so it cannot be used for a second setup.
  EXPECT_FALSE(fs::exists(code_file));
}

// Creates a library with the system Photos library in it; its id.
std::string PhotosLibrary(const Daemon& daemon) {
  const std::string id =
      daemon.Companion("/admin/api/libraries", {{"name", "Family"}}).JSON().value("id", "");
  // There are no ordinary folders, so whatever a phone of this library sees must come from the
  // Photos import.
  const json save = {{"id", id},
                     {"name", "Family"},
                     {"directories", json::array()},
                     {"systemPhotosEnabled", true}};
  // An EXPECT, because ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(daemon.Companion("/admin/api/libraries/save", save).status, 200);
  return id;
}

// Starts the console's Photos sync for `id` and waits until it has ended;
// its last status.
json SyncPhotos(const Daemon& daemon, const std::string& id) {
  // 202 means that the sync has only been started; its outcome, failure included, shows up in the
  // status route alone.
  ExpectJSON(daemon.Companion("/admin/api/system-photos/sync", {{"id", id}}), 202,
             R"({"id":")" + id + R"(","status":"started"})");
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  json status;
  do {
    ::poll(nullptr, 0, 20);
    // A status without "running" counts as still running, so an odd answer leads to another poll
    // instead of an early end. The loop pauses for 20 ms before each request and gives up at the
    // deadline, where the check below fails and prints the last status.
    status = daemon.CompanionGet("/admin/api/system-photos/status").JSON();
  } while (status.value("running", true) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status["running"], false) << status.dump();
  return status;
}

TEST_F(ConsoleBlackboxTest, PhotosSyncImportsTheSystemPhotosLibrary) {
  // A Photos library with one picture, in the stand-in's own format.
  const std::string photos = tree_.Base() + "/photos-library";
  // Paths given to the tree are relative to its photos folder, so "../" places the picture beside
  // that folder, in the directory named above. Its 64 by 48 pixels agree with the asset record
  // below.
  tree_.Image("../photos-library/r/1.jpg", 3, 64, 48);
  tree_.Write("../photos-library/authorization", "3");
  tree_.Write("../photos-library/assets.jsonl",
              R"({"localIdentifier":"A1B2-0001/L0/001","mediaType":"image","pixelWidth":64,)"
              R"("pixelHeight":48,"creationDate":1700000000,"modificationDate":1700000000,)"
              R"("isFavorite":false,"resources":[{"type":1,"file":"r/1.jpg"}]})"
              "\n");
  Daemon daemon(tree_, {.env = {"KORVALIN_PHOTOS_LIBRARY=" + photos}});
  const std::string id = PhotosLibrary(daemon);

  const json status = SyncPhotos(daemon, id);

  // nlohmann::json sorts object keys, so dump() gives a stable order and the whole status can be
  // compared as one text. The single picture must be counted once in each stage, with no thumbnail
  // errors.
  EXPECT_EQ(status.dump(), R"({"error":"","libraryId":")" + id +
                               R"(","phase":"done","processed":1,"running":false,"thumbErr":0,)"
                               R"("thumbOk":1,"total":1,"upserted":1})");
  // A phone of the library sees the imported picture.
  const std::string code =
      json::parse(
          daemon.Companion("/admin/api/libraries/pair-code", {{"id", id}, {"host", "192.168.1.20"}})
              .JSON()
              .value("payload", "{}"))
          .value("pairingCode", "");
  // No accountName is sent here, so pairing works without it. A failure would leave the token
  // empty and show in the manifest's status.
  const std::string token =
      daemon
          .Phone("POST", "/v1/pair", "",
                 json{{"libraryId", id}, {"pairingCode", code}, {"accountId", "acct-a"}}.dump())
          .JSON()
          .value("token", "");
  const Answer manifest = daemon.Phone("GET", "/v1/manifest", token);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  EXPECT_EQ(manifest.JSON()["assets"].size(), 1u);
}

TEST_F(ConsoleBlackboxTest, PhotosSyncWithoutThePhotosTool) {
  // The daemon alone, without the tool beside it.
  const std::string bin = tree_.Base() + "/bin";
  // A new directory that holds the program and nothing else, so a search beside the binary finds
  // no helper.
  fs::create_directories(bin);
  fs::copy_file(KorvalindBinary(), bin + "/korvalind");
  Daemon daemon(tree_, {.binary = bin + "/korvalind"});
  const std::string id = PhotosLibrary(daemon);

  // The sync is still accepted with 202, which SyncPhotos checks; the missing tool shows only in
  // the status that follows.
  const json status = SyncPhotos(daemon, id);

  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["error"],
            "korvalind-photoskit not found (bundle next to korvalind or set "
            "KORVALIN_PHOTOSKIT_HELPER)");
  // Cancelling after the sync has ended is not an error; the daemon just reports that nothing is
  // running.
  ExpectJSON(daemon.Companion("/admin/api/system-photos/cancel", json::object()), 200,
             R"({"status":"idle"})");
}

// Written without the fixture because each case needs a tree and a daemon of its own. In both
// cases the phone API must keep working while the console is absent.
TEST(ConsoleStartTest, WithoutTheConsoleAdminPathsGoToThePhoneAPI) {
  struct Case {
    std::string name;
    std::string account;  // admin.json written first, when not empty
    std::vector<std::string> flags;
    std::string want_err;  // the start of standard error
    std::string want_last_line;
  };
  // The damaged account file is reported on standard error and adds no console line, so the
  // certificate path is the last thing printed. Switching the console off is no error: standard
  // error stays empty and a line on standard output says so.
  const std::vector<Case> cases = {
      {"a damaged account file", "{not json", {}, std::string(kConsoleFailed), "/tls/cert.pem\n"},
      {"--admin=false", "", {"--admin=false"}, "", "  管理页    已关闭（--admin=false）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoTree tree("console_off");
    // Must be written before the daemon starts, since what is tested is how it starts with such a
    // file.
    if (!c.account.empty()) tree.Write("../data/admin.json", c.account);
    const int port = FreePort();
    std::vector<std::string> flags = c.flags;
    flags.push_back("--mdns=false");
    Child daemon(ServeArgs(tree, port, flags), ServeEnv());
    ASSERT_TRUE(WaitForListener(port));

    EXPECT_EQ(Get("https", port, "/v1/health").status, 200);
    // The empty last argument sends no credential. The refusal is the phone API's plain text and
    // not the console's JSON, which shows who answered.
    const CurlAnswer admin = Get("https", port, "/admin/api/session", "");
    EXPECT_EQ(admin.status, 401);
    EXPECT_EQ(admin.body, "未授权\n");
    // With the default credential the same path passes authentication and turns out not to exist.
    EXPECT_EQ(Get("https", port, "/admin/api/session").status, 404);

    // Stopped before the output is examined, since the last check needs the text printed on the
    // way out.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_TRUE(daemon.Err().starts_with(c.want_err)) << daemon.Err();
    // Every string starts with an empty prefix, so the check above proves nothing in this case and
    // standard error has to be compared outright.
    if (c.want_err.empty()) {
      EXPECT_EQ(daemon.Err(), "");
    }
    EXPECT_EQ(daemon.Out().find("  管理页    https://"), std::string::npos) << daemon.Out();
    // The expected line already ends in a newline, so the one added here stands for a blank line.
    // The exit message must follow it directly, which proves that nothing was printed after the
    // expected last line.
    EXPECT_NE(daemon.Out().find(c.want_last_line + "\n收到退出信号"), std::string::npos)
        << daemon.Out();
  }
}

}  // namespace
}  // namespace korvalin::cli::blackbox
