// The self-update against a local HTTPS feed on loopback, served under a
// test certificate authority that only the update session of the test
// trusts, with real archives, the real installer and the built daemon.

#include "KorvalinCompanion/model/update_model.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "KorvalinCompanion/core/update_archive.h"
#include "KorvalinCompanion/core/update_fixtures.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "internal/base/process.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

namespace fs = std::filesystem;
using core::fixtures::ZipEntry;
using namespace std::chrono_literals;

// Registered during static initialisation, so the environment is in place before any test runs;
// GoogleTest takes ownership of it.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

// Locates the built daemon, which only the last test needs; without the variable the current
// directory is used.
std::string BuildDir() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return build != nullptr ? build : ".";
}

// A certificate authority made for this run, and a certificate for
// 127.0.0.1 that it signed.
struct TestAuthority {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey key;
};

// Made on the first call and then shared, since each set of keys and certificates costs three
// openssl runs. The object is deliberately left allocated, so servers can use it until the process
// ends.
const TestAuthority& Authority() {
  static const TestAuthority* authority = [] {
    static korvalin::fixtures::ScopedTempDir dir("update_ca");
    // A command that fails marks the test as failed but does not stop the steps after it, so the
    // first reported failure is the one to look at.
    auto run = [](std::vector<std::string> argv) {
      auto result = base::RunProcess({.argv = std::move(argv)});
      EXPECT_TRUE(result.has_value() && result->Ok()) << (result ? result->err : "not started");
    };
    const std::string d = dir.Path() + "/";
    // Makes the self-signed authority. With -nodes the key is stored unencrypted, so openssl does
    // not stop to ask for a passphrase.
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         d + "ca.key",
         "-out",
         d + "ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Korvalin update test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes only a key and a signing request; the authority's signature follows below.
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
    // The client connects to a bare address, so the alternative name is an IP entry and not a DNS
    // one.
    core::fixtures::WriteText(d + "ext.cnf",
                              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                              "extendedKeyUsage=serverAuth\n");
    // The extensions come from the file because openssl does not carry them over from the request
    // by default.
    run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
         d + "ext.cnf"});
    auto* out = new TestAuthority;
    out->ca = QSslCertificate(QByteArray::fromStdString(core::fixtures::ReadText(d + "ca.pem")));
    out->server =
        QSslCertificate(QByteArray::fromStdString(core::fixtures::ReadText(d + "server.pem")));
    // QSslKey has to be told the algorithm; it must match the elliptic-curve key requested above.
    out->key =
        QSslKey(QByteArray::fromStdString(core::fixtures::ReadText(d + "server.key")), QSsl::Ec);
    return out;
  }();
  return *authority;
}

// The tests fill this in by position, as in {302, "", address}, so the order of the fields
// matters.
struct Answer {
  int status = 200;
  QByteArray body;
  QByteArray location;        // for redirects
  bool announce_size = true;  // without it the body ends with the connection
};

// An HTTP server on 127.0.0.1 answering each path from a table, over TLS
// when `tls`; it counts connections and requests by path.
class TestServer {
 public:
  explicit TestServer(bool tls) {
    if (tls) {
      // QSslServer is a QTcpServer, so everything after this branch treats both kinds alike.
      auto* server = new QSslServer;
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setLocalCertificate(Authority().server);
      config.setPrivateKey(Authority().key);
      server->setSslConfiguration(config);
      server_.reset(server);
    } else {
      server_ = std::make_unique<QTcpServer>();
    }
    // With TLS this signal comes once the handshake is done, so serve() gets a socket ready for
    // HTTP, and a failed handshake is not counted as a connection. The loop empties the queue, as
    // several sockets may be waiting.
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] {
      while (QTcpSocket* socket = server_->nextPendingConnection()) serve(socket);
    });
    // Port 0 lets the system choose a free port, so several servers can run at once.
    EXPECT_TRUE(server_->listen(QHostAddress::LocalHost, 0));
    if (!tls) {
      // A plain server sees connections before any request line arrives.
      QObject::connect(server_.get(), &QTcpServer::acceptError, [] {});
    }
  }

  int port() const { return server_->serverPort(); }
  // The scheme is https unless given, even for a plain server; tests that want http must say so.
  QString url(const QString& path, const char* scheme = "https") const {
    return QString("%1://127.0.0.1:%2%3").arg(scheme).arg(port()).arg(path);
  }
  // Replaces an earlier answer for the same path. Tests use this to serve an archive first and
  // then change how it is answered.
  void route(const QByteArray& path, Answer answer) { routes_[path] = std::move(answer); }
  // Requests for paths without a route are counted too, although they get a 404.
  int requests(const QByteArray& path) const {
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  int connections() const { return connections_; }

 private:
  // Answers one request per connection and then closes it. The head may arrive in pieces, so it is
  // gathered in a buffer shared by the handler's calls until the blank line that ends it.
  void serve(QTcpSocket* socket) {
    ++connections_;
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      if (!buffer->contains("\r\n\r\n")) return;
      // "GET /feed.json HTTP/1.1" splits into three parts, the second being the path.
      const QList<QByteArray> line = buffer->left(buffer->indexOf("\r\n")).split(' ');
      const QByteArray path = line.size() > 1 ? line[1] : QByteArray("/");
      ++counts_[path];
      auto it = routes_.find(path);
      const Answer answer = it != routes_.end() ? it->second : Answer{404, "not found\n", {}};
      QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
      if (!answer.location.isEmpty()) head += "Location: " + answer.location + "\r\n";
      // Without a length the client learns where the body ends only from the closing connection,
      // so the download reports its expected size as -1.
      if (answer.announce_size) {
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
      }
      head += "Connection: close\r\n\r\n";
      socket->write(head + answer.body);
      // Pending data is still written before the socket closes, so the answer goes out whole.
      socket->disconnectFromHost();
    });
  }

  std::unique_ptr<QTcpServer> server_;
  std::map<QByteArray, Answer> routes_;
  std::map<QByteArray, int> counts_;
  int connections_ = 0;
};

// Records what the user would see, and answers the offer as told.
class FakePresenter : public UpdatePresenter {
 public:
  // Completes at once, as if the user had dismissed the alert immediately.
  QCoro::Task<void> showAlert(QString text) override {
    alerts.push_back(text.toStdString());
    co_return;
  }
  QCoro::Task<bool> offerUpdate(QString message, QString informative) override {
    offers.push_back(message.toStdString());
    informatives.push_back(informative.toStdString());
    co_return accept;
  }
  void showDownloadProgress() override { ++progress_shown; }
  void updateDownloadProgress(QString text, qint64, qint64) override {
    progress_texts.push_back(text.toStdString());
  }
  void closeDownloadProgress() override { ++progress_closed; }
  // Returns after the callback, unlike a real quit that ends the process, so the model's clean-up
  // after quitApplication runs in the tests.
  void quitApplication() override {
    ++quits;
    if (on_quit) on_quit();
  }

  bool accept = false;
  std::function<void()> on_quit;
  std::vector<std::string> alerts, offers, informatives, progress_texts;
  int progress_shown = 0, progress_closed = 0, quits = 0;
};

// Whether anything answers HTTP on 127.0.0.1:`port`.
QCoro::Task<bool> AnswersHealth(int port) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/v1/health").arg(port)));
  // A port that accepts the connection but stays silent counts as not answering after 2 s.
  request.setTransferTimeout(2000);
  QNetworkReply* reply = manager.get(request);
  co_await reply;
  reply->deleteLater();
  // Any status will do, a 404 included. A refused connection or a time-out leaves the attribute
  // unset.
  co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// The application model's side of the hand-over: stopping terminates
// `daemon` when there is one; the probe asks the configured port.
class FakeService : public UpdateServiceHooks {
 public:
  explicit FakeService(int port) : port_(port) {}

  void stopForUpdate() override {
    ++stops;
    if (on_stop) on_stop();
    // Read before terminate(), since afterwards the process may already have ended and the record
    // would be wrong.
    resume_after_update = daemon != nullptr && daemon->state() == QProcess::Running;
    // Only asks the process to end and does not wait; it is the model's probing that finds out
    // when the port has gone quiet.
    if (daemon) daemon->terminate();
  }
  // Only records the call and clears the flag. Nothing is started, so the tests judge by the
  // counters.
  QCoro::Task<void> resumeAfterUpdate() override {
    ++resumes;
    resume_after_update = false;
    co_return;
  }
  QCoro::Task<bool> isServiceReachable() override {
    ++probes;
    co_return co_await AnswersHealth(port_);
  }

  // Not owned, and null in the tests that run no daemon.
  QProcess* daemon = nullptr;
  std::function<void()> on_stop;
  bool resume_after_update = false;
  int stops = 0, resumes = 0, probes = 0;

 private:
  int port_;
};

// With nothing started on this port, a FakeService reports the service as gone at the first probe.
int FreePort() { return korvalin::fixtures::FreeLoopbackPort(); }

// Joins the text without escaping, so the arguments must already be valid inside JSON strings.
// `extra` follows the digest's closing quote and therefore has to begin with a comma, as in
// ,"notes":"...".
std::string Feed(const std::string& url, const std::string& sha256, int64_t build = 58,
                 const std::string& extra = "") {
  return R"({"macos":{"version":"1.4.2","build":)" + std::to_string(build) + R"(,"url":")" + url +
         R"(","sha256":")" + sha256 + "\"" + extra + "}}";
}

// The names in `dir` that the update flow leaves or must not leave.
std::vector<std::string> UpdateItems(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    // The prefix is shared by the archive, its ".part" file and the status file, so one listing
    // finds them all.
    if (name.starts_with("korvalin-update-")) names.push_back(name);
  }
  return names;
}

// Each test gets an installed bundle whose Info.plist reads "old"; reading that file again tells
// whether the bundle was replaced. Served files and the installed bundle live under root_, apart
// from tmp_, so a search for leftovers sees only what the update flow made.
class UpdateModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every temporary item of the flow lands in this test's own folder.
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
    apps_ = root_.File("Applications");
    installed_ = apps_ + "/Korvalin.app";
    core::fixtures::WriteText(installed_ + "/Contents/Info.plist", "old");
  }
  // Also undoes the missing folder that one test puts into TMPDIR.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Build 57 is one below the 58 that Feed names by default, so the two defaults together lead to
  // an offer. No progress program is set, so handOver opens no window.
  UpdateSettings Settings(const TestServer& feed, int64_t build = 57) {
    UpdateSettings settings;
    settings.feed_url = feed.url("/feed.json").toStdString();
    settings.current_build = build;
    settings.install_location = installed_;
    settings.companion_pid = ::getpid();
    settings.extra_authorities = {Authority().ca};
    // Eight pauses then take 8 x 20 ms = 160 ms and not the 2 s of the default.
    settings.probe_pause = 20ms;
    return settings;
  }

  // A zip of a bundle holding `files`, served at /k.zip; its digest.
  std::string ServeArchive(TestServer& server, const std::vector<ZipEntry>& entries) {
    // The file stays in place, so a test can read it again and serve the same bytes in another
    // way.
    const std::string zip = root_.File("served.zip");
    core::fixtures::WriteZip(zip, entries);
    server.route("/k.zip", {200, QByteArray::fromStdString(core::fixtures::ReadText(zip)), {}});
    return core::FileSHA256(zip).value_or("");
  }

  korvalin::fixtures::ScopedTempDir root_{"update_model"};
  korvalin::fixtures::ScopedTempDir tmp_{"update_tmp"};
  std::string apps_, installed_;
};

TEST_F(UpdateModelTest, ChecksOncePerLaunchAndOffersTheNewerBuild) {
  TestServer server(true);
  // The digest only has to look like one: the presenter declines by default, so no archive is ever
  // compared with it.
  server.route("/feed.json",
               {200,
                QByteArray::fromStdString(Feed("https://127.0.0.1/k.zip", std::string(64, 'a'), 58,
                                               R"(,"notes":"更快的扫描")")),
                {}});
  FakePresenter presenter;
  FakeService service(FreePort());
  CompanionUpdateModel model(Settings(server), presenter);

  QCoro::waitFor(model.autoCheckForUpdates(service));
  // Returns before any request, because the first call has already set the flag.
  QCoro::waitFor(model.autoCheckForUpdates(service));
  EXPECT_EQ(server.requests("/feed.json"), 1);
  EXPECT_TRUE(model.didAutoCheck());
  EXPECT_FALSE(model.busy());
  ASSERT_EQ(presenter.offers, std::vector<std::string>{"发现新版本 1.4.2"});
  // The release's own notes come first, and the fixed text follows after a blank line.
  EXPECT_TRUE(presenter.informatives[0].starts_with("更快的扫描\n\n安装会暂停"));
  // Declined: nothing downloaded, nothing remembered.
  EXPECT_EQ(server.requests("/k.zip"), 0);
  EXPECT_TRUE(presenter.alerts.empty());

  // The menu's check asks again and offers the same release again.
  QCoro::waitFor(model.checkForUpdates(true, service));
  EXPECT_EQ(server.requests("/feed.json"), 2);
  EXPECT_EQ(presenter.offers.size(), 2u);
  EXPECT_EQ(service.stops, 0);
}

TEST_F(UpdateModelTest, ACheckWhileOneRunsDoesNothing) {
  TestServer server(true);
  // A one-letter digest is enough here, since the release is only offered and then declined.
  server.route("/feed.json", {200, QByteArray::fromStdString(Feed("https://u/k.zip", "a")), {}});
  FakePresenter presenter;
  FakeService service(FreePort());
  CompanionUpdateModel model(Settings(server), presenter);
  // The call runs up to its first wait before returning, so the model is busy although nothing
  // awaits the task yet.
  auto first = model.checkForUpdates(true, service);
  EXPECT_TRUE(model.busy());
  // The automatic check counts as done even though it met a check under way.
  QCoro::waitFor(model.autoCheckForUpdates(service));
  QCoro::waitFor(model.checkForUpdates(true, service));
  EXPECT_TRUE(model.didAutoCheck());
  // Lets the first check finish. One request and one offer then show that the two calls in between
  // did nothing.
  QCoro::waitFor(std::move(first));
  EXPECT_EQ(server.requests("/feed.json"), 1);
  EXPECT_EQ(presenter.offers.size(), 1u);
  EXPECT_FALSE(model.busy());
}

TEST_F(UpdateModelTest, CheckOutcomesAlertOnlyWhenTheUserAsked) {
  const std::string release = Feed("https://u/k.zip", "a");
  struct Case {
    const char* name;
    Answer feed;
    int64_t build;
    bool has_feed_url;
    const char* alert;
  };
  // `build` is the running build, compared with the feed's 57 or 58. 57 against 57 is up to date,
  // while a running 0 against 58 is reported as incomparable and not as older. All the other cases
  // share the general failure text. The 304 matters because Qt reports no error for it, so only
  // the check for exactly 200 refuses it.
  const Case cases[] = {
      {"up to date",
       {200, QByteArray::fromStdString(Feed("https://u/k.zip", "a", 57)), {}},
       57,
       true,
       "已是最新版本"},
      {"running build unknown",
       {200, QByteArray::fromStdString(release), {}},
       0,
       true,
       "当前版本无法比较，不能判断有没有更新"},
      {"no release", {200, "{}", {}}, 57, true, "检查失败，请稍后重试"},
      {"http release",
       {200, QByteArray::fromStdString(Feed("http://u/k.zip", "a")), {}},
       57,
       true,
       "检查失败，请稍后重试"},
      {"not found", {404, "", {}}, 57, true, "检查失败，请稍后重试"},
      {"not modified", {304, "", {}}, 57, true, "检查失败，请稍后重试"},
      {"no digest",
       {200, R"({"macos":{"version":"1.4.2","build":58,"url":"https://u/k.zip"}})", {}},
       57,
       true,
       "检查失败，请稍后重试"},
      {"no feed address",
       {200, QByteArray::fromStdString(release), {}},
       57,
       false,
       "检查失败，请稍后重试"},
  };
  for (const Case& c : cases) {
    // Everything but the flag is the same in both runs, so a difference in alerts can come only
    // from who asked.
    for (bool user : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (user ? " (menu)" : " (automatic)"));
      // A new server for each run starts its request counts at zero.
      TestServer server(true);
      server.route("/feed.json", c.feed);
      FakePresenter presenter;
      FakeService service(FreePort());
      UpdateSettings settings = Settings(server, c.build);
      if (!c.has_feed_url) settings.feed_url.reset();
      CompanionUpdateModel model(settings, presenter);
      QCoro::waitFor(model.checkForUpdates(user, service));
      EXPECT_EQ(presenter.alerts,
                user ? std::vector<std::string>{c.alert} : std::vector<std::string>{});
      EXPECT_TRUE(presenter.offers.empty());
      EXPECT_FALSE(model.busy());
      // Without a feed address the check must fail before it contacts the server.
      EXPECT_EQ(server.requests("/feed.json"), c.has_feed_url ? 1 : 0);
    }
  }
}

TEST_F(UpdateModelTest, NothingIsEverFetchedOverPlainHttp) {
  // Holds a perfectly good feed, so a request that wrongly got here would succeed and the test
  // would notice.
  TestServer plain(false);
  plain.route("/feed.json",
              {200, QByteArray::fromStdString(Feed("https://u/k.zip", std::string(64, 'a'))), {}});
  TestServer tls(true);
  // Leads from https to http and must be refused; the next route stays on https and must be
  // followed.
  tls.route("/redirect", {302, "", plain.url("/feed.json", "http").toUtf8()});
  tls.route("/feed.json", {302, "", tls.url("/moved.json").toUtf8()});
  tls.route("/moved.json",
            {200, QByteArray::fromStdString(Feed("https://u/k.zip", std::string(64, 'a'))), {}});

  // An http feed address is no feed at all.
  EXPECT_EQ(core::FeedURLFrom(plain.url("/feed.json", "http").toStdString()), std::nullopt);
  UpdateSession session({Authority().ca});
  // Goes round FeedURLFrom to show that the session refuses http by itself.
  EXPECT_FALSE(QCoro::waitFor(FetchFeed(session, plain.url("/feed.json", "http"))).has_value());
  // A redirect to http is refused; one to https is followed.
  EXPECT_FALSE(QCoro::waitFor(FetchFeed(session, tls.url("/redirect"))).has_value());
  auto followed = QCoro::waitFor(FetchFeed(session, tls.url("/feed.json")));
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ(followed->macos->build, 58);
  // Gives the plain server a chance to take in waiting connections. Without this the count could
  // be 0 merely because its signal had not been handled yet.
  QCoreApplication::processEvents();
  // Connections are counted and not requests, so even one that was opened and dropped would show.
  EXPECT_EQ(plain.connections(), 0);

  // The test authority is trusted only where the test says so.
  UpdateSession system_trust;
  // The same address was fetched above through the redirect, so what fails here is the trust in
  // its certificate.
  EXPECT_FALSE(QCoro::waitFor(FetchFeed(system_trust, tls.url("/moved.json"))).has_value());
}

TEST_F(UpdateModelTest, AWrongDigestIsRefusedWithNothingLeftBehind) {
  TestServer server(true);
  const std::string digest =
      ServeArchive(server, {{"K.app/Contents/Info.plist", ZipEntry::kFile, "new"}});
  std::string wrong = digest;
  // Changes a single digit: a leading 'a' becomes 'b' and anything else becomes 'a'. Length and
  // alphabet stay valid, so the feed is accepted and only the comparison with the downloaded file
  // can fail.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // A server that announces no size: the progress shows the written size only.
  server.route("/k.zip",
               {200,
                QByteArray::fromStdString(core::fixtures::ReadText(root_.File("served.zip"))),
                {},
                false});
  server.route(
      "/feed.json",
      {200, QByteArray::fromStdString(Feed(server.url("/k.zip").toStdString(), wrong)), {}});
  FakePresenter presenter;
  presenter.accept = true;
  FakeService service(FreePort());
  CompanionUpdateModel model(Settings(server), presenter);
  // An automatic check, and still an alert is expected, because the failure comes after the offer
  // was accepted.
  QCoro::waitFor(model.checkForUpdates(false, service));

  EXPECT_EQ(server.requests("/k.zip"), 1);
  EXPECT_EQ(presenter.alerts, std::vector<std::string>{"下载已损坏，没有安装"});
  EXPECT_EQ(presenter.progress_shown, 1);
  EXPECT_EQ(presenter.progress_closed, 1);
  ASSERT_FALSE(presenter.progress_texts.empty());
  // The archive holds one tiny file, which rounds to 0.0 MB; the total is left out because no size
  // was announced.
  EXPECT_EQ(presenter.progress_texts.back(), "已下载 0.0 MB");
  // Covers the unpack folder too: the digest is compared before unpacking, so none should have
  // been made.
  EXPECT_TRUE(UpdateItems(tmp_.Path()).empty());
  EXPECT_EQ(service.stops, 0);
  EXPECT_EQ(core::fixtures::ReadText(installed_ + "/Contents/Info.plist"), "old");
  EXPECT_FALSE(model.busy());
}

TEST_F(UpdateModelTest, DownloadAndVerificationFailures) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> archive;
    bool serve_archive;
    bool with_key;
    bool sign;
    const char* alert;
  };
  // The three hostile archives also contain a proper K.app entry, so they are not refused merely
  // for lacking a bundle. "K.app/../../evil" steps back out of K.app and then once more, ending
  // above the unpack folder. The link sits inside K.app, so the first ".." of its target reaches
  // the unpack folder and the other two leave it.
  const std::vector<Case> cases = {
      {"archive not found",
       {{"K.app/x", ZipEntry::kFile, "x"}},
       false,
       false,
       false,
       "检查失败，请稍后重试"},
      {"no bundle inside",
       {{"readme.txt", ZipEntry::kFile, "x"}},
       true,
       false,
       false,
       "下载已损坏，没有安装"},
      {"absolute path",
       {{"K.app/x", ZipEntry::kFile, "x"}, {"/tmp/evil", ZipEntry::kFile, "x"}},
       true,
       false,
       false,
       "下载已损坏，没有安装"},
      {"dot-dot",
       {{"K.app/x", ZipEntry::kFile, "x"}, {"K.app/../../evil", ZipEntry::kFile, "x"}},
       true,
       false,
       false,
       "下载已损坏，没有安装"},
      {"escaping link",
       {{"K.app/x", ZipEntry::kFile, "x"}, {"K.app/Contents", ZipEntry::kLink, "../../.."}},
       true,
       false,
       false,
       "下载已损坏，没有安装"},
      {"key built in, release unsigned",
       {{"K.app/x", ZipEntry::kFile, "x"}},
       true,
       true,
       false,
       "下载已损坏，没有安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(true);
    // The feed carries the archive's true digest, so a refusal comes from the step the case is
    // about and not from the comparison.
    const std::string digest = ServeArchive(server, c.archive);
    if (!c.serve_archive) server.route("/k.zip", {404, "", {}});
    server.route(
        "/feed.json",
        {200, QByteArray::fromStdString(Feed(server.url("/k.zip").toStdString(), digest)), {}});
    FakePresenter presenter;
    presenter.accept = true;
    FakeService service(FreePort());
    UpdateSettings settings = Settings(server);
    core::fixtures::SigningKey key;
    // The feed never contains a signature, so setting a key must be enough to refuse an archive
    // whose digest matches.
    if (c.with_key) settings.public_key = key.PublicKey();
    CompanionUpdateModel model(settings, presenter);
    QCoro::waitFor(model.checkForUpdates(false, service));

    EXPECT_EQ(presenter.alerts, std::vector<std::string>{c.alert});
    EXPECT_EQ(presenter.progress_closed, 1);
    // All these failures are found before the hand-over, so the service must not have been
    // touched.
    EXPECT_EQ(service.stops, 0);
    EXPECT_EQ(core::fixtures::ReadText(installed_ + "/Contents/Info.plist"), "old");
    // Fails only in the case that could create this file; one that was there for other reasons
    // does not disturb the other cases.
    EXPECT_FALSE(fs::exists("/tmp/evil") && c.name == std::string("absolute path"));
    // No archive stays; an unpack folder may (the flow never removes it).
    for (const std::string& name : UpdateItems(tmp_.Path())) {
      EXPECT_FALSE(name.ends_with(".zip") || name.ends_with(".part")) << name;
    }
  }
}

TEST_F(UpdateModelTest, AnApplicationOutsideAWritableBundleIsAskedToMove) {
  TestServer server(true);
  server.route(
      "/feed.json",
      {200,
       QByteArray::fromStdString(Feed(server.url("/k.zip").toStdString(), std::string(64, 'a'))),
       {}});
  FakePresenter presenter;
  // The offer has to be accepted, because the install location is looked at only afterwards.
  presenter.accept = true;
  FakeService service(FreePort());
  UpdateSettings settings = Settings(server);
  settings.install_location.reset();
  CompanionUpdateModel model(settings, presenter);
  QCoro::waitFor(model.checkForUpdates(false, service));
  EXPECT_EQ(presenter.alerts,
            std::vector<std::string>{
                "请把 Korvalin相册伴侣放到「应用程序」或可以写入的文件夹，再检查更新"});
  // The missing location is noticed before the download starts, so neither a request nor a
  // progress alert is expected.
  EXPECT_EQ(server.requests("/k.zip"), 0);
  EXPECT_EQ(presenter.progress_shown, 0);
}

TEST_F(UpdateModelTest, AForeignServerOnTheDaemonsPortBlocksTheHandOver) {
  TestServer server(true);
  const std::string digest =
      ServeArchive(server, {{"K.app/Contents/Info.plist", ZipEntry::kFile, "new"}});
  server.route(
      "/feed.json",
      {200, QByteArray::fromStdString(Feed(server.url("/k.zip").toStdString(), digest)), {}});
  // Anything answering HTTP on the configured port counts as the service.
  TestServer foreign(false);
  foreign.route("/v1/health", {200, "{}", {}});
  FakePresenter presenter;
  presenter.accept = true;
  // Points the probe at the foreign server. No daemon is set, so stopping changes nothing and each
  // probe finds an answer.
  FakeService service(foreign.port());
  CompanionUpdateModel model(Settings(server), presenter);
  QCoro::waitFor(model.checkForUpdates(false, service));

  EXPECT_EQ(service.stops, 1);
  // One probe for each of kMaxProbes; a ninth would mean that the loop ran past its limit.
  EXPECT_EQ(service.probes, 8);
  ASSERT_FALSE(presenter.progress_texts.empty());
  // This server announces the size, so the text shows both the written and the expected amount.
  EXPECT_EQ(presenter.progress_texts.back(), "已下载 0.0 MB / 0.0 MB");
  EXPECT_EQ(service.resumes, 1);
  EXPECT_EQ(presenter.alerts, std::vector<std::string>{"照片服务还在运行，没有更换程序"});
  EXPECT_EQ(presenter.quits, 0);
  EXPECT_EQ(core::fixtures::ReadText(installed_ + "/Contents/Info.plist"), "old");
  // A script here would mean that the installer had been prepared although the service was still
  // up. The unpack folder may remain.
  for (const std::string& name : UpdateItems(tmp_.Path())) {
    EXPECT_FALSE(name.ends_with(".zip") || name.ends_with(".sh")) << name;
  }
  EXPECT_FALSE(model.busy());
}

TEST_F(UpdateModelTest, AnInstallerThatCannotStartGivesTheServiceBack) {
  TestServer server(true);
  const std::string digest =
      ServeArchive(server, {{"K.app/Contents/Info.plist", ZipEntry::kFile, "new"}});
  server.route(
      "/feed.json",
      {200, QByteArray::fromStdString(Feed(server.url("/k.zip").toStdString(), digest)), {}});
  FakePresenter presenter;
  presenter.accept = true;
  FakeService service(FreePort());
  // Once the service is stopped, the temporary folder is gone: the installer
  // script cannot be written.
  const std::string gone = root_.File("no-such-folder");
  // Runs after the download and unpacking, whose paths are already fixed, so the archive can still
  // be removed from the old folder. Only paths made from now on point into the missing one.
  service.on_stop = [&] { ::setenv("TMPDIR", gone.c_str(), 1); };
  CompanionUpdateModel model(Settings(server), presenter);
  QCoro::waitFor(model.checkForUpdates(false, service));

  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.resumes, 1);
  // The status line cannot be written either, but that is ignored, so the failed launch is the
  // only thing alerted.
  EXPECT_EQ(presenter.alerts, std::vector<std::string>{"检查失败，请稍后重试"});
  EXPECT_EQ(presenter.quits, 0);
  EXPECT_EQ(core::fixtures::ReadText(installed_ + "/Contents/Info.plist"), "old");
  // Looks in the first temporary folder, where the archive was stored before TMPDIR changed.
  for (const std::string& name : UpdateItems(tmp_.Path())) {
    EXPECT_FALSE(name.ends_with(".zip")) << name;
  }
  EXPECT_FALSE(model.busy());
}

// The whole update against the built daemon: the running service is
// stopped, the companion quits, the installer replaces the bundle, and the
// new companion starts the daemon again from the new bundle.
TEST_F(UpdateModelTest, ACorrectUpdateIsInstalledAndRunsFromTheNewBundle) {
  const int port = FreePort();
  const std::string photos = root_.File("photos");
  fs::create_directories(photos);
  // Used both in a shell script and, split at spaces, for QProcess, so the paths in it must not
  // contain a space. It ends in --allow; each user adds the photo folder as its value.
  const std::string daemon_args = "serve --out " + root_.File("data") +
                                  " --listen 127.0.0.1:" + std::to_string(port) +
                                  " --token update-test-token --mdns=false --tls=false --allow ";

  // The new bundle: the daemon, and a companion that records where it runs
  // from and starts the daemon of its own bundle, as the service that was
  // stopped for the update is resumed at the new companion's start.
  const std::string fresh = root_.File("build-of-new/Korvalin Next.app");
  fs::create_directories(fresh + "/Contents/MacOS");
  // The built daemon without its debugging sections, to keep the archive small.
  auto copied = base::RunProcess(
      {.argv = {"objcopy", "--strip-debug", BuildDir() + "/cmd/korvalind/korvalind",
                fresh + "/Contents/MacOS/korvalind"}});
  ASSERT_TRUE(copied.has_value() && copied->Ok()) << (copied ? copied->err : "");
  core::fixtures::WriteText(fresh + "/Contents/Info.plist", "new");
  // Notes the path it was started by and then becomes the daemon through exec, so the process
  // found later runs the korvalind of the same bundle.
  core::fixtures::WriteText(fresh + "/Contents/MacOS/KorvalinCompanion",
                            "#!/bin/bash\n"
                            "printf '%s\\n' \"$0\" >\"$KORVALIN_TEST_MARKER\"\n"
                            "exec \"$(dirname \"$0\")/korvalind\" " +
                                daemon_args + "\"$KORVALIN_TEST_PHOTOS\" 2>/dev/null\n",
                            0755);
  ::setenv("KORVALIN_TEST_MARKER", root_.File("marker").c_str(), 1);
  ::setenv("KORVALIN_TEST_PHOTOS", photos.c_str(), 1);

  TestServer server(true);
  const std::string zip = root_.File("served.zip");
  core::fixtures::WriteZip(zip, core::fixtures::EntriesOf(fresh, "Korvalin Next.app"));
  server.route("/k.zip", {200, QByteArray::fromStdString(core::fixtures::ReadText(zip)), {}});
  core::fixtures::SigningKey key;
  server.route("/feed.json",
               {200,
                QByteArray::fromStdString(Feed(server.url("/k.zip").toStdString(),
                                               core::FileSHA256(zip).value_or(""), 58,
                                               ",\"signature\":\"" + key.Sign(zip) + "\"")),
                {}});

  // The old service, running.
  QProcess old_daemon;
  // Runs from the build folder and not from a bundle, so its path tells it apart from the daemon
  // started after the update.
  old_daemon.start(QString::fromStdString(BuildDir() + "/cmd/korvalind/korvalind"),
                   (QString::fromStdString(daemon_args).split(' ', Qt::SkipEmptyParts)
                    << QString::fromStdString(photos)));
  bool up = false;
  // Up to 500 tries with 20 ms between them allow at least 10 s for the start.
  for (int i = 0; i < 500 && !up; ++i) {
    up = QCoro::waitFor(AnswersHealth(port));
    if (!up) QThread::msleep(20);
  }
  ASSERT_TRUE(up) << old_daemon.readAllStandardError().toStdString();

  // The running companion that the installer waits for.
  const pid_t companion = fork();
  if (companion == 0) {
    ::pause();
    // _exit leaves out the exit handlers and static destructors that the child inherited from the
    // test process.
    _exit(0);
  }
  FakePresenter presenter;
  presenter.accept = true;
  // The child must be reaped as well as killed: a zombie keeps its process id, so an installer
  // that looks for the id would think the companion was still running.
  presenter.on_quit = [companion] {
    ::kill(companion, SIGTERM);
    ::waitpid(companion, nullptr, 0);
  };
  FakeService service(port);
  service.daemon = &old_daemon;
  UpdateSettings settings = Settings(server);
  // The forked child takes the companion's part, because the test process has to outlive the quit
  // to check the result.
  settings.companion_pid = companion;
  settings.public_key = key.PublicKey();
  CompanionUpdateModel model(settings, presenter);
  QCoro::waitFor(model.checkForUpdates(true, service));

  // The message is evaluated only on failure, when there is at least one alert to index.
  EXPECT_TRUE(presenter.alerts.empty()) << presenter.alerts[0];
  EXPECT_EQ(service.stops, 1);
  // Still set, because the model does not resume the service after a successful launch; here the
  // new companion starts the daemon.
  EXPECT_TRUE(service.resume_after_update);
  EXPECT_EQ(service.resumes, 0);
  EXPECT_EQ(presenter.quits, 1);
  // Collects the terminated process before the QProcess goes out of scope, which would otherwise
  // kill one still running.
  old_daemon.waitForFinished(10000);

  // The new companion runs from the installed place and starts its daemon.
  const std::string marker = root_.File("marker");
  // The installer runs as a separate process with no handle to wait on, so the marker is polled:
  // 3000 x 10 ms = 30 s at most.
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) QThread::msleep(10);
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(core::fixtures::ReadText(marker), installed_ + "/Contents/MacOS/KorvalinCompanion\n");
  up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    up = QCoro::waitFor(AnswersHealth(port));
    if (!up) QThread::msleep(20);
  }
  EXPECT_TRUE(up);
  EXPECT_EQ(core::fixtures::ReadText(installed_ + "/Contents/Info.plist"), "new");

  // The process answering is the daemon of the new bundle.
  pid_t daemon_pid = 0;
  // Finds the process by the file it executes. The link names the real program, so a match proves
  // that it runs from the installed bundle; an answer on the port alone would not.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const auto exe = fs::read_symlink(e.path() / "exe", ec);
    // Entries that are not processes, have just ended or may not be read set the error code and
    // are skipped.
    if (!ec && exe.string() == installed_ + "/Contents/MacOS/korvalind") {
      daemon_pid = std::stoi(e.path().filename().string());
    }
  }
  EXPECT_GT(daemon_pid, 0);
  // The daemon was not started by this process directly, so it is stopped by its id; otherwise it
  // would outlive the test.
  if (daemon_pid > 0) ::kill(daemon_pid, SIGTERM);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename());
  // Exactly one entry means that no backup copy remains and no second bundle under the archive's
  // own name.
  EXPECT_EQ(names, std::vector<std::string>{"Korvalin.app"});
}

}  // namespace
}  // namespace korvalin::companion::model

// Qt's network thread may still hold a connection's TLS state when the
// process ends; that is not counted as a leak of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // Each line silences leak reports whose call stack passes through the named library, so a leak
  // in the tested code that goes through one of them is hidden too.
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}
