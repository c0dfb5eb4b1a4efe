// The administrator API client against the built daemon over HTTPS on
// loopback: the records and codes of every call the companion makes.

#include "KorvalinCompanion/model/library_admin_client.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/model/admin_test_daemon.h"

namespace korvalin::companion::model {
namespace {

// Registered during static initialization, so that the environment is in place before the first
// test runs. GoogleTest owns the object and deletes it.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

}  // namespace
}  // namespace korvalin::companion::model

// Connections that the session abandons are torn down on Qt's network
// thread; what Qt and OpenSSL allocate for them may outlive the process's
// last owner.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook itself, hence the `used` attribute on a function without
  // callers. Each line is one pattern, matched against the frames of an allocation's stack, so a
  // leak made through one of these libraries by the tests themselves stays silent too.
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}

namespace korvalin::companion::model {
namespace {

using core::AdminLibrary;
using core::LibraryAdminError;

// One request as the fetch function saw it.
struct Sent {
  std::string verb;
  std::string url;
  // Keyed by the exact spelling of the name: std::map minds case where HTTP does not, so the
  // lookups below must spell headers as the request does.
  std::map<std::string, std::string> headers;
  std::string body;
};

// The application's fetch, with every request recorded on its way.
LibraryAdminClient RecordingClient(std::shared_ptr<std::vector<Sent>> sent, bool use_tls = true) {
  // Taken once and captured by value below, so the recording function stays usable after this
  // helper returns.
  AdminFetch shared = SharedAdminFetch();
  // The list is held by shared pointer because the client copies its fetch function for each call;
  // all the copies must record into the one list the test reads.
  return LibraryAdminClient{
      .use_tls = use_tls,
      .fetch = [sent, shared](QNetworkRequest request, QByteArray verb, QByteArray body) {
        // Recorded before the arguments are moved into the real fetch, which leaves them empty. A
        // request that then fails in transport is therefore in the list as well.
        Sent s{verb.toStdString(), request.url().toString().toStdString(), {}, body.toStdString()};
        for (const QByteArray& name : request.rawHeaderList()) {
          s.headers[name.toStdString()] = request.rawHeader(name).toStdString();
        }
        sent->push_back(std::move(s));
        return shared(std::move(request), std::move(verb), std::move(body));
      }};
}

// Blocks the test while Qt's event loop runs, until the task has finished. The task is consumed,
// so its result can be taken once.
template <typename T>
T Wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// The LibraryAdminError of a failed call, or a note that there was none.
template <typename T>
std::string Code(const core::AdminResult<T>& result) {
  // A daemon's refusal gives its bare code; angle brackets mark everything else. So "unavailable"
  // is a code drawn from an answer, while "<unavailable>" is an error of the kind kUnavailable.
  if (result) return "<success>";
  const LibraryAdminError* admin = core::AsLibraryAdminError(result.error());
  if (admin == nullptr) return "<other: " + core::Describe(result.error()) + ">";
  switch (admin->kind) {
    case LibraryAdminError::Case::kRejected:
      return admin->code;
    case LibraryAdminError::Case::kUnavailable:
      return "<unavailable>";
    case LibraryAdminError::Case::kNoLan:
      return "<noLan>";
  }
  // Reached only if `kind` holds none of the listed cases. The switch has no default, so compilers
  // can warn when a case is added.
  return "?";
}

// One daemon serves the whole suite, while each test gets its own client and its own record of
// requests. Libraries and allowed roots from an earlier test may still be there, so tests look for
// their own entries by id or path and do not count what the daemon holds.
class LibraryAdminClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new testing::AdminDaemon();
    ASSERT_TRUE(daemon_->WaitReady());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  int Port() const { return daemon_->Port(); }
  std::string Token() const { return daemon_->Shell().value_or(""); }

  AdminLibrary Create(const std::string& name) {
    auto created = Wait(client_.createLibrary(name, Port(), Token()));
    // EXPECT, because ASSERT needs a function returning void. After a failure the test goes on
    // with an empty library, whose later checks may fail in turn.
    EXPECT_TRUE(created.has_value()) << Code(created);
    return created.value_or(AdminLibrary{});
  }

  static testing::AdminDaemon* daemon_;
  std::shared_ptr<std::vector<Sent>> sent_ = std::make_shared<std::vector<Sent>>();
  // Must stay below sent_: members are initialized in order of declaration, and the client
  // captures the pointer.
  LibraryAdminClient client_ = RecordingClient(sent_);
};

testing::AdminDaemon* LibraryAdminClientTest::daemon_ = nullptr;

TEST_F(LibraryAdminClientTest, CreateListRenameAndEveryRequestsShape) {
  AdminLibrary created = Create("家庭");
  EXPECT_TRUE(created.id.starts_with("lib_")) << created.id;
  EXPECT_EQ(created.name, "家庭");
  // Compares an optional with a vector, so it passes only when the list is present and empty; an
  // absent list would fail.
  EXPECT_EQ(created.directories, std::vector<core::AdminLibraryDir>{});
  EXPECT_FALSE(created.backup_enabled);
  EXPECT_EQ(created.BoundAccountLabel(), "");

  // The whole record goes back with one field changed, as a save carries the library and not a
  // difference.
  AdminLibrary renamed = created;
  renamed.name = "家庭相册";
  auto saved = Wait(client_.saveLibrary(renamed, Port(), Token()));
  ASSERT_TRUE(saved.has_value()) << Code(saved);
  EXPECT_EQ(saved->id, created.id);
  EXPECT_EQ(saved->name, "家庭相册");

  auto listed = Wait(client_.listLibraries(Port(), Token()));
  ASSERT_TRUE(listed.has_value()) << Code(listed);
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const AdminLibrary& l) { return l.id == created.id; });
  ASSERT_NE(it, listed->end());
  EXPECT_EQ(it->name, "家庭相册");

  // Three requests, each to 127.0.0.1 over https with both headers; only
  // the two with a body say what it is.
  ASSERT_EQ(sent_->size(), 3u);
  const std::string base = "https://127.0.0.1:" + std::to_string(Port());
  EXPECT_EQ((*sent_)[0].verb, "POST");
  EXPECT_EQ((*sent_)[0].url, base + "/admin/api/libraries");
  // Parsed before comparing, so spacing and the order of keys do not matter.
  EXPECT_EQ(nlohmann::json::parse((*sent_)[0].body), (nlohmann::json{{"name", "家庭"}}));
  EXPECT_EQ((*sent_)[1].url, base + "/admin/api/libraries/save");
  EXPECT_EQ((*sent_)[2].verb, "GET");
  EXPECT_EQ((*sent_)[2].url, base + "/admin/api/libraries");
  EXPECT_EQ((*sent_)[2].body, "");
  for (const Sent& s : *sent_) {
    SCOPED_TRACE(s.url);
    // at() throws if the header is missing, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(s.headers.at("X-Korvalin-Admin"), "1");
    EXPECT_EQ(s.headers.at("X-Korvalin-Shell"), Token());
    EXPECT_EQ(s.headers.count("Content-Type"), s.verb == "GET" ? 0u : 1u);
    EXPECT_EQ(s.headers.count("Cookie"), 0u);
  }
}

TEST_F(LibraryAdminClientTest, FoldersAndBackupSettings) {
  AdminLibrary library = Create("旅行");
  const std::string trip = daemon_->Photos() + "/trip";
  // The folder's first field is filled in here, yet the comparison below expects the saved folder
  // back without it.
  library.directories = std::vector<core::AdminLibraryDir>{{"显示名不发送", trip}};
  library.backup_enabled = true;
  library.backup_inbox = trip + "/inbox";
  library.backup_user = "mom";
  auto saved = Wait(client_.saveLibrary(library, Port(), Token()));
  ASSERT_TRUE(saved.has_value()) << Code(saved);
  ASSERT_TRUE(saved->directories.has_value());
  EXPECT_EQ(*saved->directories, (std::vector<core::AdminLibraryDir>{{std::nullopt, trip}}));
  EXPECT_TRUE(saved->backup_enabled);
  EXPECT_EQ(saved->backup_inbox, trip + "/inbox");
  EXPECT_EQ(saved->backup_user, "mom");
  EXPECT_FALSE(saved->organize.has_value()) << "a save answers without organise state";

  // The list carries each folder's organise state.
  auto listed = Wait(client_.listLibraries(Port(), Token()));
  ASSERT_TRUE(listed.has_value()) << Code(listed);
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const AdminLibrary& l) { return l.id == library.id; });
  ASSERT_NE(it, listed->end());
  ASSERT_TRUE(it->organize.has_value());
  ASSERT_EQ(it->organize->size(), 1u);
  EXPECT_EQ(it->organize->at(0).path, trip);
  EXPECT_EQ(it->organize->at(0).state, "never");

  // Each case breaks one thing in a library the daemon has just accepted, so the code that comes
  // back can be put down to that change alone.
  struct Case {
    const char* name;
    std::function<void(AdminLibrary&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"a folder outside the allowed roots",
       [&](AdminLibrary& l) {
         l.directories->push_back({std::nullopt, daemon_->Dir("elsewhere")});
       },
       "dir_outside"},
      {"a relative folder",
       [](AdminLibrary& l) {
         l.directories = std::vector<core::AdminLibraryDir>{{{}, "rel/dir"}};
       },
       "bad_path"},
      {"a backup target outside the library's folders",
       [&](AdminLibrary& l) { l.backup_inbox = daemon_->Photos() + "/other"; }, "backup_outside"},
      {"a backup user in Chinese", [](AdminLibrary& l) { l.backup_user = "妈妈"; }, "bad_backup"},
      {"a blank name", [](AdminLibrary& l) { l.name = "  "; }, "bad_name"},
      {"an unknown library", [](AdminLibrary& l) { l.id = "lib_0000000000000000"; }, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's change out of the next.
    AdminLibrary changed = *saved;
    c.change(changed);
    auto refused = Wait(client_.saveLibrary(changed, Port(), Token()));
    EXPECT_EQ(Code(refused), c.want);
    // Each of these codes must also lead to some text for the user.
    EXPECT_EQ(core::AdminErrorMessage(Code(refused)).empty(), false);
  }
}

TEST_F(LibraryAdminClientTest, PairCodeAndUnbind) {
  AdminLibrary library = Create("手机");
  // Goes through send directly, as the client has no call of its own for pair codes.
  auto body = Wait(
      client_.send("POST", "/admin/api/libraries/pair-code",
                   nlohmann::json{{"id", library.id}, {"host", "192.168.7.20"}, {"rotate", false}},
                   Port(), Token()));
  ASSERT_TRUE(body.has_value()) << Code(body);
  auto code = core::DecodePairCodeResponse(*body);
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_FALSE(code->png.empty());
  EXPECT_NE(code->payload.find("192.168.7.20"), std::string::npos) << code->payload;
  // The picture arrives as base64. `P` is not a hex digit, so the escape ends after 89 and the
  // literal is the four bytes 89 50 4E 47 that open a PNG file.
  EXPECT_TRUE(QByteArray::fromBase64(QByteArray::fromStdString(code->png)).startsWith("\x89PNG"));

  auto unknown = Wait(client_.send(
      "POST", "/admin/api/libraries/pair-code",
      nlohmann::json{{"id", "lib_ffffffffffffffff"}, {"host", "192.168.7.20"}, {"rotate", true}},
      Port(), Token()));
  EXPECT_EQ(Code(unknown), "not_found");

  // An unbound library unbinds without complaint; the answer's body is not read.
  auto unbound = Wait(client_.unbindLibrary(library.id, Port(), Token()));
  EXPECT_TRUE(unbound.has_value()) << Code(unbound);
  EXPECT_EQ(Code(Wait(client_.unbindLibrary("lib_ffffffffffffffff", Port(), Token()))),
            "not_found");
}

TEST_F(LibraryAdminClientTest, AllowedRootsAndOverview) {
  const std::string added = daemon_->Dir("added");
  std::filesystem::create_directories(added);
  auto allowed = Wait(client_.setAllowedRoots({daemon_->Photos(), added}, Port(), Token()));
  ASSERT_TRUE(allowed.has_value()) << Code(allowed);
  // Refused for its relative path. The overview below must still show `added`, so this also checks
  // that a refused call leaves the earlier roots in force.
  EXPECT_EQ(Code(Wait(client_.setAllowedRoots({"relative/dir"}, Port(), Token()))), "bad_path");

  auto overview = Wait(client_.fetchOverview(Port(), Token()));
  ASSERT_TRUE(overview.has_value()) << Code(overview);
  EXPECT_TRUE(overview->tls);
  EXPECT_EQ(overview->admin_listen.empty(), false);
  ASSERT_TRUE(overview->allowed.has_value());
  std::vector<std::string> paths;
  for (const core::AdminPath& p : *overview->allowed) paths.push_back(p.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), added), paths.end());

  // A library may now hold a folder in the new root.
  AdminLibrary library = Create("新目录");
  library.directories = std::vector<core::AdminLibraryDir>{{std::nullopt, added}};
  auto saved = Wait(client_.saveLibrary(library, Port(), Token()));
  EXPECT_TRUE(saved.has_value()) << Code(saved);
}

TEST_F(LibraryAdminClientTest, RefusalsAndFailuresOfTheCallItself) {
  // A wrong token is tried on a GET and on a POST, as both must be turned away.
  EXPECT_EQ(Code(Wait(client_.listLibraries(Port(), "not-the-token"))), "unauthorized");
  EXPECT_EQ(Code(Wait(client_.createLibrary("x", Port(), "not-the-token"))), "unauthorized");
  // A route the daemon does not serve answers 404 without an error body.
  EXPECT_EQ(
      Code(Wait(client_.send("GET", "/admin/api/nothing-here", std::nullopt, Port(), Token()))),
      "unavailable");
  // The client does not check the name; the empty string travels to the daemon, and the refusal is
  // the daemon's.
  EXPECT_EQ(Code(Wait(client_.createLibrary("", Port(), Token()))), "bad_name");

  // No request at all for a port that cannot be.
  const size_t before = sent_->size();
  // One value on each side of the valid ports 1 to 65535. The angle brackets in the expected text
  // show that the client itself gave up.
  for (int64_t port : {0, 70000}) {
    EXPECT_EQ(Code(Wait(client_.listLibraries(port, Token()))), "<unavailable>");
  }
  EXPECT_EQ(sent_->size(), before);

  // Plain HTTP to the TLS listener: the transport's failure, passed on.
  LibraryAdminClient http = RecordingClient(sent_, /*use_tls=*/false);
  auto plain = Wait(http.listLibraries(Port(), Token()));
  ASSERT_FALSE(plain.has_value());
  // Null means that the error is not a LibraryAdminError: the transport's own error must come
  // through without being turned into one.
  EXPECT_EQ(core::AsLibraryAdminError(plain.error()), nullptr) << Code(plain);
  EXPECT_TRUE(sent_->back().url.starts_with("http://127.0.0.1:")) << sent_->back().url;
}

}  // namespace
}  // namespace korvalin::companion::model
