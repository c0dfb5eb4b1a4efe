// The status client over real loopback HTTP: crafted answers from a small
// server on the test's own event loop, and the built `korvalind serve` over
// pinned HTTPS, held in the middle of a scan with a phone connected.

#include "KorvalinCompanion/model/daemon_status_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/daemon_arguments.h"
#include "KorvalinCompanion/core/data_directory.h"
#include "KorvalinCompanion/core/token_store.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

using namespace std::chrono_literals;

// A safety net against a daemon that never starts, never a measure of speed.
constexpr auto kPatience = 60s;

// Registered during static initialisation, so the environment is set up before the first test
// runs; GoogleTest takes ownership of it.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

}  // namespace
}  // namespace korvalin::companion::model

// Qt's network thread may still hold a connection's TLS state when the
// process ends; that is not counted as a leak of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // One pattern per line: a leak is ignored when its allocation stack passes through one of these
  // libraries, while other leaks are still reported.
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}

namespace korvalin::companion::model {
namespace {

// Blocks the test but keeps the Qt event loop turning until the task ends. CraftedServer lives on
// this same thread and could not answer if the wait stopped the loop.
template <typename T>
base::Result<T> Wait(QCoro::Task<base::Result<T>> task) {
  return QCoro::waitFor(std::move(task));
}

// One request as the crafted server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A raw HTTP answer.
std::string Answer(int status, std::string_view content_type, std::string_view body,
                   std::string_view extra_headers = "") {
  // Builds the answer as text. `extra_headers` is inserted as it stands, so each header in it must
  // bring its own line ending.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += std::string(extra_headers);
  // The length is in bytes, not characters: the refusal text used below is three 3-byte characters
  // and a newline, so it is announced as 10.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// An HTTP server on 127.0.0.1 that runs on the test's own event loop (no
// thread of its own): it answers each request with `answer` and keeps what
// it was asked.
class CraftedServer {
 public:
  CraftedServer() {
    // Port 0 lets the system choose a free port, so several servers can run side by side in one
    // test.
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal can stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // A request may arrive in several pieces, so the bytes read so far have to outlast one
        // readyRead call. The buffer belongs to the socket's lifetime and is freed when the socket
        // is destroyed.
        auto* buffer = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, buffer] {
          buffer->append(socket->readAll());
          // Until the request is whole Parse returns nothing, and the handler simply waits for the
          // next piece.
          if (auto seen = Parse(*buffer)) {
            seen_.push_back(std::move(*seen));
            socket->write(QByteArray::fromStdString(answer));
            // Qt sends what is still waiting to be written before it closes, so the answer is not
            // cut short.
            socket->disconnectFromHost();
          }
        });
        // Deletion waits for the event loop because the socket is still emitting its own signal
        // here.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  int Port() const { return server_.serverPort(); }
  const std::vector<Seen>& SeenRequests() const { return seen_; }
  // Forgets the recorded requests only; `answer` stays as it was last set.
  void Clear() { seen_.clear(); }

  // Read when a request is complete, so a test can change it between calls without a new server.
  std::string answer = Answer(200, "application/json", "{}");

 private:
  // A whole request in `buffer`, once its head and body have arrived.
  static std::optional<Seen> Parse(const QByteArray& buffer) {
    // Runs again from the start of the buffer on each new piece; it keeps no state of its own.
    const std::string text = buffer.toStdString();
    const size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    Seen seen;
    size_t line_end = text.find("\r\n");
    const std::string request_line = text.substr(0, line_end);
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.find(' ', sp1 + 1);
    seen.method = request_line.substr(0, sp1);
    // For "GET /v1/health HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from position 4.
    seen.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    // `head_end` is also where the last header line ends. After that line `pos` is `head_end` + 2,
    // which stops the loop before the blank line is taken for a header.
    while (pos < head_end) {
      line_end = text.find("\r\n", pos);
      const std::string line = text.substr(pos, line_end - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.erase(0, 1);
      // A header sent twice keeps its last value.
      seen.headers[name] = value;
      pos = line_end + 2;
    }
    // Without a Content-Length the body counts as empty, so a GET is complete as soon as its head
    // is.
    const size_t length =
        seen.headers.contains("content-length") ? std::stoul(seen.headers["content-length"]) : 0;
    // The 4 is the blank-line separator. With the 18-byte body {"paths":["/p/b"]} the request is
    // whole once `head_end` + 22 bytes are there.
    if (text.size() < head_end + 4 + length) return std::nullopt;
    seen.body = text.substr(head_end + 4, length);
    return seen;
  }

  QTcpServer server_;
  std::vector<Seen> seen_;
};

// The application's client, over plain HTTP to the crafted server.
DaemonStatusClient PlainClient() {
  // Keeps the application's fetch and session and changes only the scheme, so these tests run the
  // same sending code as the real client.
  DaemonStatusClient client = MakeDaemonStatusClient();
  client.use_tls = false;
  return client;
}

// Sends each crafted answer through the matching read and checks both sides: what the server was
// asked, and whether the body became a record or a decoding error.
TEST(DaemonStatusClientTest, CraftedAnswersToReads) {
  CraftedServer server;
  // The target of the redirect row. It must end the test with no request recorded.
  CraftedServer elsewhere;
  const DaemonStatusClient client = PlainClient();
  const std::string health = R"({"deviceID":"d","version":"v","status":"ok"})";
  struct Row {
    std::string name;
    std::string answer;
    std::string path;
    bool decodes;
  };
  // The status never decides the outcome: a 500 with a fitting body decodes, while a 200 with an
  // empty body, a null array or a missing key does not.
  const std::vector<Row> rows = {
      {"a plain-text 401", Answer(401, "text/plain; charset=utf-8", "未授权\n"), "/v1/health",
       false},
      {"an empty body", Answer(200, "application/json", ""), "/v1/health", false},
      {"a 500 whose JSON happens to fit", Answer(500, "application/json", health), "/v1/health",
       true},
      {"a redirect is not followed",
       Answer(302, "", "",
              "Location: http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/v1/health\r\n"),
       "/v1/health", false},
      {"a fractional integer",
       Answer(200, "application/json",
              R"({"clients":[{"id":"p","name":"n","remoteAddr":"a","lastSeenAt":1.5}]})"),
       "/v1/clients", false},
      {"a null array", Answer(200, "application/json", R"({"clients":null})"), "/v1/clients",
       false},
      {"a missing key", Answer(200, "application/json", R"({"roots":[]})"), "/v1/roots", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.Clear();
    server.answer = row.answer;
    // The three reads return different record types. Only success or the error is kept here, so
    // the checks below can be shared.
    base::Result<void> got;
    if (row.path == "/v1/health") {
      auto record = Wait(client.Get<core::DaemonHealth>(row.path, server.Port(), "tok"));
      if (record) {
        EXPECT_EQ(record->device_id, "d");
      }
      got = record ? base::Result<void>{} : std::unexpected(record.error());
    } else if (row.path == "/v1/clients") {
      auto record =
          Wait(client.Get<core::ConnectedClientsResponse>(row.path, server.Port(), "tok"));
      got = record ? base::Result<void>{} : std::unexpected(record.error());
    } else {
      // Only the "/v1/roots" row gets here; a row with a new path would be decoded as scan roots
      // too.
      auto record = Wait(client.Get<core::ScanRootsResponse>(row.path, server.Port(), "tok"));
      got = record ? base::Result<void>{} : std::unexpected(record.error());
    }

    // Exactly one request per row shows that a failed decode is not tried again. It relies on the
    // Clear at the top of the loop.
    ASSERT_EQ(server.SeenRequests().size(), 1u);
    const Seen& seen = server.SeenRequests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, row.path);
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok");
    // A read has no body, so it must not announce a type for one.
    EXPECT_FALSE(seen.headers.contains("content-type"));
    EXPECT_EQ(seen.body, "");
    if (row.decodes) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), core::ErrStatusDecoding)) << got.error().Message();
    // The prefix names the path that was asked, for example "decoding /v1/clients: ", so a log
    // line shows which read failed.
    EXPECT_TRUE(got.error().Message().starts_with("decoding " + row.path + ": "))
        << got.error().Message();
  }
  // The service token never went anywhere else.
  EXPECT_TRUE(elsewhere.SeenRequests().empty());
}

// Checks the bytes of the two POST calls, including when a body is left out, and how each call
// treats answers that are not a success.
TEST(DaemonStatusClientTest, ScanTriggerAndCancelOnTheWire) {
  CraftedServer server;
  const DaemonStatusClient client = PlainClient();
  using Roots = std::map<std::string, std::string>;

  // A busy daemon's 409 is an answer, not a failure.
  server.answer =
      Answer(409, "application/json", R"({"error":"scan already running","status":"busy"})");
  // Both `roots` and `paths` are set, and only `paths` goes out. The blank entry is dropped and
  // "/p/b " loses its trailing space, which leaves the single path in the expected body.
  auto busy = Wait(client.PostScan(
      {.roots = Roots{{"a", "/p/a"}}, .paths = std::vector<std::string>{" ", "/p/b "}},
      server.Port(), "tok"));
  ASSERT_TRUE(busy.has_value()) << busy.error().Message();
  EXPECT_EQ(*busy, (core::ScanTriggerResponse{"busy", "scan already running"}));
  ASSERT_EQ(server.SeenRequests().size(), 1u);
  EXPECT_EQ(server.SeenRequests()[0].method, "POST");
  EXPECT_EQ(server.SeenRequests()[0].target, "/v1/scan");
  EXPECT_EQ(server.SeenRequests()[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(server.SeenRequests()[0].body, R"({"paths":["/p/b"]})");

  // Nothing asked: a POST without a body or its type.
  server.Clear();
  server.answer = Answer(202, "application/json", R"({"status":"started"})");
  auto started = Wait(client.PostScan({}, server.Port(), "tok"));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(started->status, "started");
  ASSERT_EQ(server.SeenRequests().size(), 1u);
  EXPECT_EQ(server.SeenRequests()[0].method, "POST");
  EXPECT_FALSE(server.SeenRequests()[0].headers.contains("content-type"));
  EXPECT_EQ(server.SeenRequests()[0].body, "");

  // A refused token answers plain text.
  server.answer = Answer(401, "text/plain; charset=utf-8", "未授权\n");
  // The request list is not cleared before this call, so the check on the header below takes the
  // last entry. An empty token still sends the header, as "Bearer " with nothing after it.
  auto refused = Wait(client.PostScan({.path = "/p"}, server.Port(), ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), core::ErrStatusDecoding));
  EXPECT_TRUE(refused.error().Message().starts_with("decoding /v1/scan: "));
  EXPECT_EQ(server.SeenRequests().back().headers.at("authorization"), "Bearer ");

  // Whatever the daemon answers to a cancel is success.
  struct Cancel {
    std::string name;
    std::optional<std::string> path;
    std::string answer;
    // The body expected on the wire; nullopt means that neither a body nor a Content-Type is sent.
    std::optional<std::string> body;
  };
  // Unlike scan paths, a cancel path is sent untrimmed: " /p/a" keeps its leading space. A path of
  // nothing but white space counts as no path.
  const std::vector<Cancel> cancels = {
      {"403 with a path", " /p/a", Answer(403, "application/json", R"({"status":"forbidden"})"),
       R"({"path":" /p/a"})"},
      {"blank path: the whole run", " \n", Answer(200, "application/json", R"({"status":"idle"})"),
       std::nullopt},
      {"plain text", std::nullopt, Answer(401, "text/plain", "未授权\n"), std::nullopt},
  };
  for (const Cancel& cancel : cancels) {
    SCOPED_TRACE(cancel.name);
    server.Clear();
    server.answer = cancel.answer;
    auto got = Wait(client.PostScanCancel(cancel.path, server.Port(), "tok"));
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(server.SeenRequests().size(), 1u);
    const Seen& seen = server.SeenRequests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/scan-cancel");
    EXPECT_EQ(seen.headers.contains("content-type"), cancel.body.has_value());
    EXPECT_EQ(seen.body, cancel.body.value_or(""));
  }
}

// Separates the two failures that come before decoding: a port refused before anything is sent,
// and an exchange that gets no answer.
TEST(DaemonStatusClientTest, InvalidPortsSendNothingAndTransportErrorsPassThrough) {
  int fetches = 0;
  DaemonStatusClient counting = PlainClient();
  // `inner` takes its copy before the assignment replaces `fetch`, so the wrapper calls the
  // original and not itself.
  counting.fetch = [&fetches, inner = counting.fetch](QNetworkRequest r, QByteArray v,
                                                      QByteArray b) {
    ++fetches;
    return inner(std::move(r), std::move(v), std::move(b));
  };
  // The values lie just outside 1 to 65535 at both ends, plus a negative one. The explicit type
  // gives the list one element type and keeps 65536 from being narrowed on the way in.
  for (int64_t port : {int64_t{0}, int64_t{65536}, int64_t{-1}}) {
    SCOPED_TRACE(port);
    auto read = Wait(counting.Get<core::DaemonHealth>("/v1/health", port, "tok"));
    auto scan = Wait(counting.PostScan({}, port, "tok"));
    auto cancel = Wait(counting.PostScanCancel("/p", port, "tok"));
    // All three must have failed before their errors may be read below.
    ASSERT_FALSE(read || scan || cancel);
    EXPECT_TRUE(base::Is(read.error(), core::ErrStatusInvalidPort));
    EXPECT_TRUE(base::Is(scan.error(), core::ErrStatusInvalidPort));
    EXPECT_TRUE(base::Is(cancel.error(), core::ErrStatusInvalidPort));
  }
  // Nine calls were made and none reached `fetch`, so the port is checked while the request is
  // being built.
  EXPECT_EQ(fetches, 0);

  // Nothing listens: the session's own error, not a decoding one.
  const int closed = fixtures::FreeLoopbackPort();
  auto got = Wait(counting.Get<core::DaemonHealth>("/v1/health", closed, "tok"));
  EXPECT_EQ(fetches, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), core::ErrStatusDecoding));
  // The session's message begins with the verb and the full URL, and the client passes it on
  // without adding its own prefix.
  EXPECT_TRUE(got.error().Message().starts_with("GET http://127.0.0.1:" + std::to_string(closed) +
                                                "/v1/health: "))
      << got.error().Message();
}

// Without KORVALIN_BUILD_DIR the path is taken from the current directory, so the tests then have
// to be started from the build tree.
std::string KorvalindBinary() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/cmd/korvalind/korvalind";
}

std::string StallLibrary() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/testing/stall_preload.so";
}

// `korvalind serve` started as the companion starts it (its token through
// the token file, its command line from the configuration, TLS on), kept on
// 127.0.0.1 with Bonjour off, and held by a preloaded library at the first
// file named "hold.jpg" it touches until the test releases it.
class HeldDaemon {
 public:
  // Prepares the photos, token file and saved configuration before starting the process, since the
  // daemon's command line refers to them. Failures are recorded with EXPECT, so the constructor
  // runs on and the test stops at WaitListening.
  HeldDaemon() : root_("status_daemon"), port_(fixtures::FreeLoopbackPort()) {
    std::filesystem::create_directories(Photos());
    std::filesystem::create_directories(root_.File("stall"));
    // The contents are not a real image; the file is there for its name, which KORVALIN_STALL_NAME
    // repeats below.
    std::ofstream(Photos() + "/hold.jpg") << "held";
    core::TokenStore store(std::make_shared<core::FileKeychainItemStore>(root_.File("keychain")),
                           std::string(core::kTokenService), std::string(core::kTokenAccount));
    auto token = core::LoadOrCreateToken(store);
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    token_ = token.value_or("");
    auto token_file = core::WriteTokenFile(token_, root_.File("KorvalinCompanion"));
    EXPECT_TRUE(token_file.has_value()) << token_file.error().Message();

    core::ConfigModel config;
    config.authorized_roots = {Photos()};
    config.data_dir = DataDir();
    config.port = port_;
    // The trust delegate pins the certificate named in this data directory.
    EXPECT_TRUE(core::ConfigStore(core::UserDefaults::Standard()).Save(config).has_value());
    std::vector<std::string> args = core::DaemonArguments(config, token_file.value_or(""));
    // Added after the companion's own arguments, to hold the listener to loopback on the port the
    // client will ask.
    args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port_), "--mdns=false"});

    // Starts empty, so the daemon inherits nothing from the test's environment. HOME points into
    // the temporary directory, and the bus address leads to a socket that does not exist.
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("TZ", "UTC");
    env.insert("HOME", QString::fromStdString(root_.Path()));
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvalin-bus");
    env.insert("LD_PRELOAD", QString::fromStdString(StallLibrary()));
    env.insert("KORVALIN_STALL_NAME", "hold.jpg");
    env.insert("KORVALIN_STALL_DIR", QString::fromStdString(root_.File("stall")));
    // An instrumented daemon accepts a library ahead of its runtime.
    env.insert("ASAN_OPTIONS", "verify_asan_link_order=0");
    process_.setProcessEnvironment(env);
    QStringList arguments;
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    // Returns before the daemon is ready; call WaitListening before sending any request.
    process_.start(QString::fromStdString(KorvalindBinary()), arguments);
  }

  ~HeldDaemon() {
    // Released first, so that the daemon is not still held at the file when it is asked to end. It
    // then has 30 seconds before it is killed, and the last wait collects the ended process before
    // its directory goes away.
    Release();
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
      socket.connectToHost("127.0.0.1", port_);
      // A bare TCP connection is enough here; no TLS handshake or token is involved. Each attempt
      // may take a second, with a 20 ms pause between attempts.
      if (socket.waitForConnected(1000)) return true;
      QThread::msleep(20);
    }
    // The daemon's own error output goes into the failure, since it usually holds the reason.
    ADD_FAILURE() << "korvalind is not listening: "
                  << process_.readAllStandardError().toStdString();
    return false;
  }

  // Waits until the scan is held at "hold.jpg".
  bool WaitHeld() const {
    // Watches for the "reached" marker in the stall directory. The daemon is a separate process,
    // so a file is how the two sides signal each other.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!std::filesystem::exists(root_.File("stall/reached"))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QThread::msleep(10);
    }
    return true;
  }
  // Creates the "release" marker. A second call, as when the test releases and the destructor
  // follows, only rewrites the empty file.
  void Release() const { std::ofstream(root_.File("stall/release")) << ""; }

  std::string Photos() const { return root_.File("photos"); }
  std::string DataDir() const { return root_.File("data"); }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

 private:
  // Declared first and so destroyed last: the directory outlives the process that works in it.
  fixtures::ScopedTempDir root_;
  int port_;
  std::string token_;
  QProcess process_;
};

// A phone's request, as the daemon's client tracking sees it.
void ConnectPhone(const HeldDaemon& daemon) {
  // Uses the session directly because the status client has no way to add the client headers.
  QNetworkRequest request(QUrl(
      QString::fromStdString("https://127.0.0.1:" + std::to_string(daemon.Port()) + "/v1/health")));
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + daemon.Token()));
  request.setRawHeader("X-Korvalin-Client-Id", "phone-1");
  request.setRawHeader("X-Korvalin-Client-Name", "Ann's phone");
  request.setRawHeader("X-Korvalin-Client-Platform", "iOS");
  auto answer = QCoro::waitFor(TwoSecondSession().fetch(request));
  // A failed ASSERT leaves only this helper, not the test that called it; the test would then fail
  // at its check for one client.
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  ASSERT_EQ(answer->status, 200);
}

// The order matters: the scan is started and held first, so that the reads, the busy answer and
// the cancel all meet a run that cannot finish on its own.
TEST(DaemonStatusClientTest, TheRealDaemonMidScanWithAPhoneConnected) {
  HeldDaemon daemon;
  ASSERT_TRUE(daemon.WaitListening());
  const DaemonStatusClient client = MakeDaemonStatusClient();  // https, pinned
  const int port = daemon.Port();
  const std::string token = daemon.Token();

  auto health = Wait(client.Get<core::DaemonHealth>("/v1/health", port, token));
  ASSERT_TRUE(health.has_value()) << health.error().Message();
  EXPECT_EQ(health->status, "ok");
  EXPECT_FALSE(health->version.empty());

  // The path is given with a trailing space. The root reported below has none, so it was trimmed
  // on the way.
  auto started = Wait(
      client.PostScan({.paths = std::vector<std::string>{daemon.Photos() + " "}}, port, token));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(*started, (core::ScanTriggerResponse{"started", std::nullopt}));
  ASSERT_TRUE(daemon.WaitHeld());
  ConnectPhone(daemon);

  auto scan = Wait(client.Get<core::ScanStatus>("/v1/scan-status", port, token));
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  EXPECT_FALSE(scan->done);
  EXPECT_NE(scan->phase, "unknown");
  // Held in the walk: one root running, its zero counts left out.
  ASSERT_TRUE(scan->roots.has_value());
  ASSERT_EQ(scan->roots->size(), 1u);
  EXPECT_EQ((*scan->roots)[0].path, daemon.Photos());
  EXPECT_EQ((*scan->roots)[0].state, "running");
  EXPECT_EQ((*scan->roots)[0].processed, std::nullopt);

  // A request with no paths is refused as well while a run is held, and the refusal decodes as a
  // normal answer.
  auto busy = Wait(client.PostScan({}, port, token));
  ASSERT_TRUE(busy.has_value()) << busy.error().Message();
  EXPECT_EQ(busy->status, "busy");
  EXPECT_TRUE(busy->error.has_value());

  auto roots = Wait(client.Get<core::ScanRootsResponse>("/v1/roots", port, token));
  ASSERT_TRUE(roots.has_value()) << roots.error().Message();
  EXPECT_EQ(roots->count, static_cast<int64_t>(roots->roots.size()));
  ASSERT_EQ(roots->roots.size(), 1u);
  EXPECT_EQ(roots->roots[0].path, daemon.Photos());

  auto storage = Wait(client.Get<core::StorageStatus>("/v1/storage", port, token));
  ASSERT_TRUE(storage.has_value()) << storage.error().Message();
  EXPECT_GT(storage->total_bytes, 0);

  auto clients = Wait(client.Get<core::ConnectedClientsResponse>("/v1/clients", port, token));
  ASSERT_TRUE(clients.has_value()) << clients.error().Message();
  // The test's own reads carry no client headers and are not counted, so only the phone is listed.
  ASSERT_EQ(clients->clients.size(), 1u);
  EXPECT_EQ(clients->clients[0].id, "phone-1");
  EXPECT_EQ(clients->clients[0].remote_addr, "127.0.0.1");
  const auto now = std::chrono::system_clock::now();
  // The same single client is shown in two ways, and the flag is the only difference: true gives
  // the count and platform, false the client's name and platform.
  EXPECT_EQ(core::ConnectedChipState(clients->clients, now, true, core::kChipActiveWithinSeconds,
                                     core::kChipStaleWithinSeconds),
            core::ConnectedClientChipState::Active("1 台 · iOS"));
  EXPECT_EQ(core::ConnectedChipState(clients->clients, now, false, core::kChipActiveWithinSeconds,
                                     core::kChipStaleWithinSeconds),
            core::ConnectedClientChipState::Active("Ann's phone · iOS"));

  // Face status: a daemon without face models still answers it.
  auto faces = Wait(client.Get<core::FaceStatus>("/v1/face-status", port, token));
  ASSERT_TRUE(faces.has_value()) << faces.error().Message();
  // Compares the two counts instead of fixing values, so it also holds when both are zero.
  EXPECT_LE(faces->analyzed, faces->candidates);

  // A wrong token: the daemon's plain-text refusal.
  auto refused = Wait(client.Get<core::DaemonHealth>("/v1/health", port, token + "x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), core::ErrStatusDecoding)) << refused.error().Message();

  // Cancel the whole run, then let it go: it ends.
  auto cancelled = Wait(client.PostScanCancel(std::nullopt, port, token));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Message();
  daemon.Release();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto status = Wait(client.Get<core::ScanStatus>("/v1/scan-status", port, token));
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    // Checked before the deadline, so a run that has ended passes even if the last answer came
    // late. Otherwise the status is asked again every 50 ms for up to 60 seconds.
    if (status->done) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scan never ended";
    QThread::msleep(50);
  }
}

}  // namespace
}  // namespace korvalin::companion::model
