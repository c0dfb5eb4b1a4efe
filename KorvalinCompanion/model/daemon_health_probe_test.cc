// The health probe: the schemes in order, ports that are never asked, and
// real answers: the built daemon over HTTPS (its certificate pinned) and over
// plain HTTP, a server that answers with an error status, a closed port.

#include "KorvalinCompanion/model/daemon_health_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "KorvalinCompanion/core/daemon_process.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

namespace fx = core::fixtures;
namespace kt = korvalin::fixtures;

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

}  // namespace
}  // namespace korvalin::companion::model

// Connections abandoned mid-handshake are torn down on Qt's network thread,
// possibly after the process has begun to end (see loopback_session_test).
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}

namespace korvalin::companion::model {
namespace {

std::vector<std::string> Texts(const std::vector<QUrl>& urls) {
  std::vector<std::string> texts;
  for (const QUrl& url : urls) texts.push_back(url.toString().toStdString());
  return texts;
}

TEST(DaemonHealthProbeTest, SchemesInOrderAndPortsNeverAsked) {
  EXPECT_EQ(Texts(HealthProbeUrls(8765, true)),
            (std::vector<std::string>{"https://127.0.0.1:8765/v1/health",
                                      "http://127.0.0.1:8765/v1/health"}));
  EXPECT_EQ(
      Texts(HealthProbeUrls(1, false)),
      (std::vector<std::string>{"http://127.0.0.1:1/v1/health", "https://127.0.0.1:1/v1/health"}));
  EXPECT_TRUE(HealthProbeUrls(65535, false).size() == 2);

  struct Case {
    std::string name;
    int port;
    std::vector<bool> answers;  // per call: an HTTP answer or a failure
    bool want;
    size_t want_calls;
  };
  const std::vector<Case> cases = {
      {"port 0", 0, {true, true}, false, 0},
      {"port 70000", 70000, {true, true}, false, 0},
      {"a negative port", -1, {true, true}, false, 0},
      {"the first scheme answers", 8765, {true, true}, true, 1},
      {"only the second answers", 8765, {false, true}, true, 2},
      {"neither answers", 8765, {false, false}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<std::vector<QUrl>>();
    DaemonHealthProbe probe{
        [calls, answers = c.answers](QUrl url) -> QCoro::Task<base::Result<LoopbackAnswer>> {
          const bool answered = answers[calls->size()];
          calls->push_back(url);
          if (!answered) co_return base::Fail("connection refused");
          co_return LoopbackAnswer{503, {}, {}};
        }};
    EXPECT_EQ(QCoro::waitFor(probe.IsReachable(c.port, true)), c.want);
    EXPECT_EQ(calls->size(), c.want_calls);
  }
}

// A plain HTTP server on the main thread that answers every request with
// `status` and closes.
class StatusServer {
 public:
  explicit StatusServer(int status) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this, status] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, status] {
          socket->readAll();
          socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(status) +
                        " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  int Port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

TEST(DaemonHealthProbeTest, AnyHttpAnswerCountsAndAClosedPortDoesNot) {
  const DaemonHealthProbe probe = MakeDaemonHealthProbe();
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    StatusServer server(status);
    EXPECT_TRUE(QCoro::waitFor(probe.IsReachable(server.Port(), false)));
    // With TLS on, the handshake fails first and plain HTTP answers.
    EXPECT_TRUE(QCoro::waitFor(probe.IsReachable(server.Port(), true)));
  }
  EXPECT_FALSE(QCoro::waitFor(probe.IsReachable(kt::FreeLoopbackPort(), true)));

  // Calls in flight at the same time answer each for its own port.
  StatusServer server(200);
  QCoro::Task<bool> answering = probe.IsReachable(server.Port(), true);
  QCoro::Task<bool> closed = probe.IsReachable(kt::FreeLoopbackPort(), false);
  QCoro::Task<bool> again = probe.IsReachable(server.Port(), false);
  EXPECT_FALSE(QCoro::waitFor(std::move(closed)));
  EXPECT_TRUE(QCoro::waitFor(std::move(answering)));
  EXPECT_TRUE(QCoro::waitFor(std::move(again)));
  EXPECT_FALSE(QCoro::waitFor(probe.IsReachable(0, true)));
}

// The application's probe, with each URL it asks and whether it answered.
struct RecordingProbe {
  std::shared_ptr<std::vector<std::pair<std::string, bool>>> asked =
      std::make_shared<std::vector<std::pair<std::string, bool>>>();
  DaemonHealthProbe probe{[asked = asked](QUrl url) -> QCoro::Task<base::Result<LoopbackAnswer>> {
    base::Result<LoopbackAnswer> answer = co_await MakeDaemonHealthProbe().fetch(url);
    asked->emplace_back(url.scheme().toStdString(), answer.has_value());
    co_return answer;
  }};
};

TEST(DaemonHealthProbeTest, RealDaemonAnswersOverItsOwnScheme) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    kt::ScopedTempDir root("probe_daemon");
    const int port = kt::FreeLoopbackPort();
    core::ConfigModel config;
    config.data_dir = root.File("data");
    ASSERT_TRUE(core::ConfigStore(core::UserDefaults::Standard()).Save(config).has_value());
    auto daemon = core::PosixDaemonProcessLauncher().Start(
        fx::KorvalindBinary(), fx::ServeArguments(root.Path(), port, tls), {});
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
    ASSERT_TRUE(fx::WaitFor([&] { return fx::Listening(port) || !(*daemon)->IsRunning(); }));

    // Configured as the daemon runs: the first scheme answers.
    RecordingProbe same;
    EXPECT_TRUE(QCoro::waitFor(same.probe.IsReachable(port, tls)));
    EXPECT_EQ(*same.asked,
              (std::vector<std::pair<std::string, bool>>{{tls ? "https" : "http", true}}));

    // Configured the other way: the first scheme fails, the second answers.
    RecordingProbe other;
    EXPECT_TRUE(QCoro::waitFor(other.probe.IsReachable(port, !tls)));
    EXPECT_EQ(*other.asked, (std::vector<std::pair<std::string, bool>>{
                                {tls ? "http" : "https", false}, {tls ? "https" : "http", true}}));

    (*daemon)->Terminate();
    EXPECT_EQ((*daemon)->WaitForExit(fx::kPatience), (core::ChildExit{0, 0}));
    EXPECT_FALSE(QCoro::waitFor(MakeDaemonHealthProbe().IsReachable(port, tls)));
  }
}

}  // namespace
}  // namespace korvalin::companion::model
