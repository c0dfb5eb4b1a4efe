// The loopback sessions against the built daemon: `korvalind serve` started
// with the companion's own argument list and token file on free loopback
// ports, Bonjour off, and a listening socket that never answers.

#include "KorvalinCompanion/model/loopback_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/core/daemon_arguments.h"
#include "KorvalinCompanion/core/data_directory.h"
#include "KorvalinCompanion/core/token_store.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

using namespace std::chrono_literals;

// A safety net against a daemon that never starts, never a measure of speed.
constexpr auto kPatience = 60s;

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

}  // namespace
}  // namespace korvalin::companion::model

// A connection that the session abandons mid-handshake is torn down on Qt's
// network thread; when the process ends first, LeakSanitizer finds that
// connection's Qt objects and OpenSSL state without an owner. The tests here
// abandon such handshakes on purpose, so what Qt and OpenSSL allocate for
// them is not counted.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}

namespace korvalin::companion::model {
namespace {

// A TCP socket bound to a free port on `host`, and that port.
std::pair<int, int> BoundSocket(const char* host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return {fd, ntohs(addr.sin_port)};
}

// A port on `host` that was free a moment ago.
int FreePort(const char* host) {
  const auto [fd, port] = BoundSocket(host);
  ::close(fd);
  return port;
}

std::string KorvalindBinary() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/cmd/korvalind/korvalind";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Points the stored configuration's data directory at `data_dir`, as the
// owner's settings would.
void StoreDataDir(const std::string& data_dir) {
  core::ConfigModel config;
  config.data_dir = data_dir;
  ASSERT_TRUE(core::ConfigStore(core::UserDefaults::Standard()).Save(config).has_value());
}

// `korvalind serve` started the way the companion starts it: its token from
// the keychain store through the token file, its command line from the
// configuration, with the listener kept on `host` and Bonjour off. Stopped
// when it goes away.
class Daemon {
 public:
  explicit Daemon(const char* host)
      : root_("companion_daemon"), host_(host), port_(FreePort(host)) {
    core::TokenStore store(std::make_shared<core::FileKeychainItemStore>(root_.File("keychain")),
                           std::string(core::kTokenService), std::string(core::kTokenAccount));
    auto token = core::LoadOrCreateToken(store);
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    token_ = token.value_or("");
    auto token_file = core::WriteTokenFile(token_, root_.File("KorvalinCompanion"));
    EXPECT_TRUE(token_file.has_value()) << token_file.error().Message();

    core::ConfigModel config;
    config.authorized_roots = {root_.File("photos")};
    config.data_dir = DataDir();
    config.port = port_;
    std::filesystem::create_directories(root_.File("photos"));
    std::vector<std::string> args = core::DaemonArguments(config, token_file.value_or(""));
    // The last --listen wins: loopback only, never every interface.
    args.insert(args.end(),
                {"--listen", std::string(host) + ":" + std::to_string(port_), "--mdns=false"});

    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("TZ", "UTC");
    env.insert("HOME", QString::fromStdString(root_.Path()));
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvalin-bus");
    process_.setProcessEnvironment(env);
    QStringList arguments;
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    process_.start(QString::fromStdString(KorvalindBinary()), arguments);
  }

  ~Daemon() {
    process_.terminate();
    if (!process_.waitForFinished(30000)) process_.kill();
    process_.waitForFinished();
  }

  // Waits until the listener takes connections; false when the daemon ended.
  bool WaitListening() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_.state() == QProcess::NotRunning) break;
      QTcpSocket socket;
      socket.connectToHost(QString::fromLatin1(host_), port_);
      if (socket.waitForConnected(1000)) return true;
      QThread::msleep(20);
    }
    ADD_FAILURE() << "korvalind is not listening: "
                  << process_.readAllStandardError().toStdString();
    return false;
  }

  std::string DataDir() const { return root_.File("data"); }
  std::string Fingerprint() const { return core::ReadTLSFingerprint(DataDir()).value_or(""); }
  const std::string& Token() const { return token_; }

  QNetworkRequest Health(const char* host = nullptr, bool with_token = true) const {
    QNetworkRequest request(
        QUrl(QString::fromStdString("https://" + std::string(host != nullptr ? host : host_) + ":" +
                                    std::to_string(port_) + "/v1/health")));
    if (with_token)
      request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token_));
    return request;
  }

 private:
  fixtures::ScopedTempDir root_;
  const char* host_;
  int port_;
  std::string token_;
  QProcess process_;
};

base::Result<LoopbackAnswer> Fetch(LoopbackSession& session, const QNetworkRequest& request) {
  return QCoro::waitFor(session.fetch(request));
}

TEST(LoopbackSessionTest, OnlyThePinnedCertificateOfTheRealDaemonIsAccepted) {
  Daemon daemon("127.0.0.1");
  ASSERT_TRUE(daemon.WaitListening());
  const std::string fingerprint = daemon.Fingerprint();
  ASSERT_EQ(fingerprint.size(), 64u);
  fixtures::ScopedTempDir pins("pins");
  std::string upper = fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Step {
    std::string name;
    std::string data_dir;                    // the stored configuration's dataDir
    std::optional<std::string> fingerprint;  // written to <data_dir>/tls/fingerprint
    const char* host;
    bool with_token;
    int want_status;  // 0: refused
  };
  // Refusals first: an accepted connection is kept alive and reused, and a
  // certificate is judged once per connection.
  const std::vector<Step> steps = {
      {"no fingerprint file", pins.File("none"), std::nullopt, "127.0.0.1", true, 0},
      {"another certificate's fingerprint", pins.Path(), std::string(64, 'e') + "\n", "127.0.0.1",
       true, 0},
      {"a malformed fingerprint", pins.Path(), fingerprint.substr(1) + "\n", "127.0.0.1", true, 0},
      {"the same server once the file names its certificate", pins.Path(), upper + "\r\n",
       "127.0.0.1", true, 200},
      {"any status is an answer", pins.Path(), std::nullopt, "127.0.0.1", false, 401},
      {"localhost, pinned by the daemon's own data directory", daemon.DataDir(), std::nullopt,
       "localhost", true, 200},
  };
  auto session = MakeLoopbackSession(8s);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    StoreDataDir(step.data_dir);
    if (step.fingerprint) WriteFile(step.data_dir + "/tls/fingerprint", *step.fingerprint);

    auto got = Fetch(*session, daemon.Health(step.host, step.with_token));

    if (step.want_status == 0) {
      ASSERT_FALSE(got.has_value()) << got->status;
      EXPECT_FALSE(base::Is(got.error(), ErrTimedOut)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->status, step.want_status);
    if (step.want_status == 200) {
      EXPECT_NE(got->body.indexOf(R"("status":"ok")"), -1) << got->body.toStdString();
    }
  }
}

TEST(LoopbackSessionTest, OtherHostsAreLeftToTheSystemsEvaluation) {
  // 127.0.0.2 reaches this machine but is none of the three loopback names,
  // so even the pinned certificate is refused there.
  Daemon daemon("127.0.0.2");
  ASSERT_TRUE(daemon.WaitListening());
  StoreDataDir(daemon.DataDir());
  ASSERT_EQ(daemon.Fingerprint().size(), 64u);

  auto got = Fetch(TwoSecondSession(), daemon.Health());

  ASSERT_FALSE(got.has_value()) << got->status;
  EXPECT_FALSE(base::Is(got.error(), ErrTimedOut)) << got.error().Message();
}

// A socket that takes connections (the kernel completes them) and never
// reads or answers anything.
class SilentPort {
 public:
  SilentPort() {
    std::tie(fd_, port_) = BoundSocket("127.0.0.1");
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentPort() { ::close(fd_); }

  QNetworkRequest Request(const char* scheme) const {
    return QNetworkRequest(QUrl(QString::fromStdString(
        std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/v1/health")));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LoopbackSessionTest, SilentPortEndsAtTheSessionTimeout) {
  SilentPort silent;
  auto short_session = MakeLoopbackSession(300ms);
  struct Row {
    std::string name;
    LoopbackSession* session;
    const char* scheme;
  };
  const std::vector<Row> rows = {
      {"plain HTTP, no answer to the request", short_session.get(), "http"},
      {"HTTPS, no answer to the handshake", short_session.get(), "https"},
      {"the shared 2-second session", &TwoSecondSession(), "https"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QNetworkRequest request = silent.Request(row.scheme);
    // The request's own, longer time-out does not stretch the session's.
    request.setTransferTimeout(60000);

    auto got = Fetch(*row.session, request);

    ASSERT_FALSE(got.has_value()) << got->status;
    EXPECT_TRUE(base::Is(got.error(), ErrTimedOut)) << got.error().Message();
    EXPECT_EQ(got.error().Message(),
              "GET " + request.url().toString().toStdString() + ": request timed out");
  }
}

TEST(LoopbackSessionTest, ClosedPortFailsWithoutWaiting) {
  const int port = FreePort("127.0.0.1");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/health";

  auto got = Fetch(TwoSecondSession(), QNetworkRequest(QUrl(QString::fromStdString(url))));

  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), ErrTimedOut));
  EXPECT_TRUE(got.error().Message().starts_with("GET " + url + ": ")) << got.error().Message();
}

TEST(LoopbackSessionTest, TwoSharedSessions) {
  EXPECT_EQ(TwoSecondSession().timeout(), 2s);
  EXPECT_EQ(EightSecondSession().timeout(), 8s);
  EXPECT_EQ(&TwoSecondSession(), &TwoSecondSession());
  EXPECT_NE(static_cast<void*>(&TwoSecondSession()), static_cast<void*>(&EightSecondSession()));
}

}  // namespace
}  // namespace korvalin::companion::model
