// The console installed in a real LAN server, as the daemon wires them: a
// phone pairs through /v1/pair, its token limits the manifest to its
// library, and unbinding ends it at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/adminui/handler_testing.h"
#include "internal/base/format.h"
#include "internal/serve/serve.h"

namespace korvalin::adminui {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::MatchesRegex;

// The server's own token. The pairing test uses it as the view of the whole catalog, to compare
// with the narrower view of a phone's token.
constexpr std::string_view kServiceToken = "service-token-0123456789abcdef";

// Puts a real serve::Server and the console handler behind one Mount and records answers in
// process. Library state is changed through /admin calls and then observed through /v1 calls, so
// the tests cover the link between the two halves.
class ConsoleServerTest : public ConsoleTest {
 protected:
  // The base SetUp has to run first, because tmp_, library_ and handler_ are used right after it;
  // Mount comes last because it needs both finished handlers.
  void SetUp() override {
    ConsoleTest::SetUp();
    // Symbolic links in the temporary path are resolved up front, because Identity hashes the path
    // as text and another spelling of the same folder would give another digest.
    photos_ = fs::canonical(tmp_.Path()).string() + "/photos";
    fs::create_directories(photos_ + "/a");
    fs::create_directories(photos_ + "/b");
    library_->allowed = {photos_};
    library_->overview.device_id = "nas-studio";
    serve::Options options;
    options.store_path = tmp_.File("state.db");
    options.thumbnail_dir = tmp_.File("thumbnails");
    options.device_id = "nas-studio";
    options.token = std::string(kServiceToken);
    options.allowed_roots = {photos_};
    options.clock = &clock_;
    auto server = serve::Server::New(std::move(options));
    // A failed ASSERT leaves SetUp with server_ still null, which is why TearDown tests the
    // pointer.
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    // Without this link the server would not know the libraries and pairing codes that are made
    // through the console.
    server_->SetLibraryAccess(handler_);
    chain_ = Mount(server_->ApiHandler(), handler_->AsHandler());
  }

  void TearDown() override {
    if (server_) (void)server_->Close();  // the test's own failures are already reported
  }

  // The caller's headers are set after Host, so a test can replace the default Host value.
  RecordedResponse Send(const std::string& method, const std::string& target, std::string body,
                        std::map<std::string, std::string> headers = {}) {
    httpx::Request r = httpx::Request::Make(method, target, std::move(body));
    r.Headers().Set("Host", "192.168.1.20:8765");
    for (const auto& [key, value] : headers) r.Headers().Set(key, value);
    r.SetRemoteAddr(method == "POST" && target.starts_with("/admin") ? std::string(kLoopbackPeer)
                                                                     : "192.168.1.77:50000");
    return httpx::Record(chain_, r);
  }

  // An administrator call as the companion makes it, through the mount.
  nlohmann::json Admin(const std::string& path, const nlohmann::json& body) {
    // The first header gets the call past AllowMutation, and the second stands in for a session
    // cookie, so no test has to set up an owner or log in.
    RecordedResponse got = Send("POST", path, body.dump(),
                                {{"X-Korvalin-Admin", "1"}, {"X-Korvalin-Shell", ShellToken()}});
    EXPECT_EQ(got.status, 200) << path << ": " << got.body;
    return nlohmann::json::parse(got.body, nullptr, false);
  }

  // Takes two calls because creating a library accepts a name only; the folder is added by the
  // save. The nested braces produce an array with one object, [{"path": ".../photos/a"}] for
  // folder "a".
  std::string NewLibrary(const std::string& name, const std::string& folder) {
    const std::string id = Admin("/admin/api/libraries", {{"name", name}}).value("id", "");
    Admin("/admin/api/libraries/save",
          {{"id", id}, {"name", name}, {"directories", {{{"path", photos_ + "/" + folder}}}}});
    return id;
  }

  // The answer's "payload" is a string that itself holds JSON, the text of the QR code, so it is
  // parsed a second time to get at the code.
  std::string PairingCode(const std::string& id) {
    nlohmann::json answer =
        Admin("/admin/api/libraries/pair-code", {{"id", id}, {"host", "192.168.1.20:8765"}});
    return nlohmann::json::parse(answer.value("payload", "{}")).value("pairingCode", "");
  }

  // accountName is left out of the body entirely when no name is given, rather than sent as an
  // empty string.
  RecordedResponse Phone(const std::string& path, const std::string& library,
                         const std::string& code, const std::string& account,
                         const std::string& name = "") {
    nlohmann::json body = {{"libraryId", library}, {"pairingCode", code}, {"accountId", account}};
    if (!name.empty()) body["accountName"] = name;
    return Send("POST", path, body.dump());
  }

  RecordedResponse Manifest(const std::string& token) {
    return Send("GET", "/v1/manifest", "", {{"Authorization", "Bearer " + token}});
  }

  // The scope identity of a library over its folders.
  static std::string Identity(const std::string& library_id, const std::string& folder) {
    // The explicit length 18 is the 17 characters of the prefix plus its zero byte; without it the
    // string would end before that zero. The second zero keeps id and folder apart, so "ab" with
    // "c" and "a" with "bc" hash differently.
    const std::string bytes = std::string("korvalin-scope-v1\0", 18) + library_id + '\0' + folder;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  }

  std::string photos_;
  std::unique_ptr<serve::Server> server_;
  httpx::Handler chain_;
};

TEST_F(ConsoleServerTest, PhonePairsAndSeesOnlyItsLibrary) {
  const std::string family = NewLibrary("Family", "a");
  const std::string trips = NewLibrary("Trips", "b");
  const std::string family_code = PairingCode(family);
  const std::string trips_code = PairingCode(trips);

  // Asking for the status does not spend the code: the same family_code still pairs in the next
  // step.
  RecordedResponse status = Phone("/v1/pair/status", family, family_code, "acct-a");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"result":"available","deviceName":"nas-studio","libraryName":"Family"})"
            "\n");

  RecordedResponse paired = Phone("/v1/pair", family, family_code, "acct-a", "Ann");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = nlohmann::json::parse(paired.body).value("token", "");
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(paired.body, R"({"token":")" + token + R"(","libraryId":")" + family +
                             R"(","libraryName":"Family","deviceID":"nas-studio",)"
                             R"("tlsFingerprint":""})"
                             "\n");
  // The code is spent; the page's next code gives the same phone its token.
  EXPECT_EQ(Phone("/v1/pair", family, family_code, "acct-a").status, 400);
  const std::string next_code = PairingCode(family);
  EXPECT_NE(next_code, family_code);
  // No accountName is sent this time, yet "Ann" is still the conflictName further down, so pairing
  // again without a name keeps the stored one.
  EXPECT_EQ(Phone("/v1/pair", family, next_code, "acct-a").body, paired.body)
      << "the same phone gets the same token";

  // The token sees its own library's view, not the whole catalog's.
  RecordedResponse scoped = Manifest(token);
  EXPECT_EQ(scoped.status, 200) << scoped.body;
  // The expected scope is computed here from the library id and its folder, independently of the
  // server, so a change to the hashed layout fails this line.
  EXPECT_EQ(scoped.header.Get("X-Korvalin-Scope"), Identity(family, photos_ + "/a"));
  RecordedResponse whole = Manifest(std::string(kServiceToken));
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.header.Get("X-Korvalin-Scope"), scoped.header.Get("X-Korvalin-Scope"));

  // The result table as the phone sees it.
  RecordedResponse taken = Phone("/v1/pair", family, next_code, "acct-b", "Bob");
  // The 409 instead of a 400 shows that next_code still counts after acct-a paired again with it;
  // what stands in the way is the library's existing phone.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, R"({"result":"libraryTaken"})"
                        "\n");
  EXPECT_EQ(Phone("/v1/pair/status", family, next_code, "acct-b").body,
            R"({"result":"libraryTaken","deviceName":"nas-studio","libraryName":"Family",)"
            R"("conflictName":"Ann"})"
            "\n");
  // Here conflictName is a library, while for libraryTaken it is the name of the other account.
  // The status is a warning and no refusal: the same account and code do pair with Trips below.
  EXPECT_EQ(Phone("/v1/pair/status", trips, trips_code, "acct-a").body,
            R"({"result":"accountBoundElsewhere","deviceName":"nas-studio",)"
            R"("conflictName":"Family"})"
            "\n");
  // The library and code are the ones that just gave acct-b a 409, so the 400 comes from the
  // 129-character account id.
  RecordedResponse bad_account = Phone("/v1/pair", family, next_code, std::string(129, 'a'));
  EXPECT_EQ(bad_account.status, 400);
  EXPECT_EQ(bad_account.body, "pairing invalid\n");
  // A code belongs to one library: the one issued for Trips is refused when sent with Family's id.
  RecordedResponse wrong_code = Phone("/v1/pair", family, trips_code, "acct-c");
  EXPECT_EQ(wrong_code.status, 400);

  // The phone moves: its old token ends, the new one sees the other library.
  RecordedResponse moved = Phone("/v1/pair", trips, trips_code, "acct-a");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string moved_token = nlohmann::json::parse(moved.body).value("token", "");
  EXPECT_NE(moved_token, token);
  // An account holds one library at a time, so moving to Trips has to end the Family token as well
  // as issue a new one.
  EXPECT_EQ(Manifest(token).status, 401);
  RecordedResponse trips_view = Manifest(moved_token);
  EXPECT_EQ(trips_view.status, 200);
  EXPECT_EQ(trips_view.header.Get("X-Korvalin-Scope"), Identity(trips, photos_ + "/b"));

  // Unbinding ends the token with the next request.
  Admin("/admin/api/libraries/unbind", {{"id", trips}});
  EXPECT_EQ(Manifest(moved_token).status, 401);

  // Ten minutes on, the code no longer pairs.
  clock_.Advance(seconds(600));
  RecordedResponse expired = Phone("/v1/pair", trips, trips_code, "acct-a");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body, "pairing invalid\n");
}

TEST_F(ConsoleServerTest, AdminPathsReachOnlyTheConsole) {
  // The console answers under /admin; the phone API never sees those paths.
  RecordedResponse admin = Send("GET", "/admin/api/libraries", "");
  // The request comes from a LAN address and carries neither cookie nor shell token, so
  // RequireAuth answers it.
  EXPECT_EQ(admin.status, 401);
  EXPECT_EQ(admin.body, R"({"error":"unauthorized"})"
                        "\n");
  RecordedResponse phone = Send("GET", "/v1/manifest", "");
  EXPECT_EQ(phone.status, 401);
  // Both requests end in 401, so the status cannot tell who answered; the console's JSON body and
  // this plain text can.
  EXPECT_EQ(phone.body, "未授权\n");
}

}  // namespace
}  // namespace korvalin::adminui
