/*
 * Tests HTTPS end to end over loopback: a server started in the test process is met by curl, by
 * openssl s_client, by a client built on OpenSSL's API or by a fixture socket, and the outcome is
 * judged from the client's side. TestTLS supplies a self-signed configuration and EchoTLS answers
 * with what the server saw, so a reply proves both the request and the TLS flag. One test starts
 * no server and only feeds bad PEM text to the configuration. Curl and s_client run as child
 * processes and must be installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/httpx/httpx_testing.h"
#include "internal/httpx/server.h"
#include "testing/temp_dir.h"

namespace korvalin::httpx {
namespace {

using fixtures::Dial;
using fixtures::Socket;
using ::testing::HasSubstr;

// The static pair is made on the first call and reused, so the cost of making a key is paid once;
// the TLSConfig itself is built anew for each caller.
std::shared_ptr<const TLSConfig> TestTLS() {
  static const fixtures::CertPair pair = fixtures::MakeSelfSignedCert();
  auto tls = TLSConfig::FromPem(pair.cert_pem, pair.key_pem);
  EXPECT_TRUE(tls.has_value()) << tls.error().Message();
  return std::make_shared<TLSConfig>(std::move(*tls));
}

// The reply must end in the tls field: Client::Exchange stops reading when it sees "tls=true" at
// the end.
void EchoTLS(ResponseWriter& w, Request& r) {
  (void)w.Write(fmt::format("{} {} tls={}", r.Method(), r.Path(), r.TLS()));
}

// A TLS client made with OpenSSL's API, limited to the versions given.
struct Client {
  // `alpn` is in wire form, each name after a byte with its length; an empty view offers no
  // protocol at all.
  Client(int port, int min_version, int max_version, std::string_view alpn) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    // Let the client offer old versions at all; the server must refuse them.
    SSL_CTX_set_security_level(ctx, 0);
    // The list governs suites up to TLS 1.2 only; those of TLS 1.3 are set apart from it and stay
    // at their defaults.
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    socket = Dial("127.0.0.1", port);
    ssl = SSL_new(ctx);
    // SSL_set_fd does not take ownership: `socket` still closes the descriptor, after the
    // destructor's body has freed `ssl`.
    SSL_set_fd(ssl, socket.fd());
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // OpenSSL clients do not verify the server's certificate unless told to, so the self-signed one
  // passes here; the curl test is where it is checked.
  bool Handshake() { return SSL_connect(ssl) == 1; }
  std::string Alpn() const {
    const unsigned char* data = nullptr;
    unsigned len = 0;
    // Yields a pointer into the session's memory with no terminating zero, hence the copy by
    // length.
    SSL_get0_alpn_selected(ssl, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  // Returns the head and body as received, or what had come when SSL_read reported a close or an
  // error.
  std::string Exchange(std::string_view request) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    std::string out;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
      out.append(buf, static_cast<size_t>(n));
      // HTTP/1.1 keeps the connection open after a reply, so waiting for its end could hang. Both
      // conditions are needed because a reply may come in pieces: the head must be complete and
      // the body's last field present.
      if (out.find("\r\n\r\n") != std::string::npos && out.ends_with("tls=true")) break;
    }
    return out;
  }

  SSL_CTX* ctx = nullptr;
  Socket socket;
  SSL* ssl = nullptr;
};

TEST(TLSTest, CurlGetsAnAnswerOverHTTPS) {
  fixtures::CertPair pair = fixtures::MakeSelfSignedCert();
  const korvalin::fixtures::ScopedTempDir dir("httpx_tls");
  const std::string cert_path = dir.File("cert.pem");
  const std::string key_path = dir.File("key.pem");
  ASSERT_TRUE(base::WriteFileAtomic(cert_path, pair.cert_pem).has_value());
  ASSERT_TRUE(base::WriteSecretFile(key_path, pair.key_pem).has_value());
  auto tls = TLSConfig::FromPemFiles(cert_path, key_path);
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  auto server =
      fixtures::StartServer(EchoTLS, "127.0.0.1:0", std::make_shared<TLSConfig>(std::move(*tls)));
  ASSERT_NE(server, nullptr);

  // --cacert makes curl verify the chain and the name, so the certificate must cover "localhost".
  // The -w text follows the body, which puts " 1.1" at the end of the expected output.
  auto run = base::RunProcess(
      {.argv = {"curl", "-sS", "--cacert", cert_path, "-o", "-", "-w", " %{http_version}",
                fmt::format("https://localhost:{}/a/b", server->Port())},
       .timeout = std::chrono::seconds(30)});

  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_TRUE(run->Ok()) << run->err;
  EXPECT_EQ(run->out, "GET /a/b tls=true 1.1");
}

TEST(TLSTest, OffersHTTP11AndRefusesOldVersions) {
  auto server = fixtures::StartServer(EchoTLS, "127.0.0.1:0", TestTLS());
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string_view name;
    int min_version;
    int max_version;
    bool want_handshake;
  };
  const Case kCases[] = {
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Twelve bytes: 1 + 2 for h2 and 1 + 8 for http/1.1. h2 comes first, so the answer http/1.1
    // shows that the server does not just follow the client's preference.
    Client client(server->Port(), c.min_version, c.max_version,
                  std::string_view("\x02h2\x08http/1.1", 12));

    bool ok = client.Handshake();
    // A refused handshake leaves entries in this thread's OpenSSL error queue, which would
    // otherwise carry over into the next case.
    ERR_clear_error();

    ASSERT_EQ(ok, c.want_handshake);
    if (!ok) continue;
    EXPECT_EQ(client.Alpn(), "http/1.1");
    EXPECT_THAT(client.Exchange("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"),
                HasSubstr("\r\n\r\nGET /x tls=true"));
  }
}

TEST(TLSTest, TLS12OffersOnlyForwardSecretAEADSuites) {
  auto server = fixtures::StartServer(EchoTLS, "127.0.0.1:0", TestTLS());
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string_view name;
    std::vector<std::string> flags;  // s_client's, after -connect
    std::string_view want;           // "Protocol, Cipher is ..."; empty: refused
  };
  // -tls1_2 matters in the -cipher rows, since that flag has no say over TLS 1.3. The rows that
  // succeed with ECDHE-ECDSA suites show that the certificate's key fits them, so the CBC rows
  // fail for the suite and not for the key.
  const Case kCases[] = {
      {"CBC with SHA-1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, ""},
      {"CBC with SHA-384", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, ""},
      {"AES-128-GCM",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"AES-256-GCM",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ChaCha20-Poly1305",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       "TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.2 defaults", {"-tls1_2"}, "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"defaults", {}, "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     fmt::format("127.0.0.1:{}", server->Port())};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());

    auto run =
        base::RunProcess({.argv = argv, .stdin_data = "", .timeout = std::chrono::seconds(30)});

    ASSERT_TRUE(run.has_value()) << run.error().Message();
    if (c.want.empty()) {
      EXPECT_FALSE(run->Ok()) << run->out;
      // Tells a handshake that agreed on no cipher from a connection that was never made, which
      // would fail too but print no such line.
      EXPECT_THAT(run->out, HasSubstr("Cipher is (NONE)"));
      continue;
    }
    EXPECT_TRUE(run->Ok()) << run->err;
    EXPECT_THAT(run->out, HasSubstr(fmt::format("New, {}", c.want)));
  }
}

TEST(TLSTest, HandshakeCountsTowardTheHeaderTime) {
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = EchoTLS;
  options.tls = TestTLS();
  options.read_header_timeout = std::chrono::milliseconds(300);
  auto server = Listener::Listen(std::move(options));
  ASSERT_TRUE(server.has_value());
  (*server)->Start();

  // Never starts the handshake.
  Socket silent = Dial("127.0.0.1", (*server)->Port());
  // Finishes the handshake, then never sends a request.
  Client quiet((*server)->Port(), TLS1_2_VERSION, TLS1_3_VERSION, "");
  ASSERT_TRUE(quiet.Handshake());

  EXPECT_TRUE(silent.PeerClosed());
  char byte;
  // Zero or less covers an orderly close and an error alike; a positive result would mean the
  // server sent data before closing.
  EXPECT_LE(SSL_read(quiet.ssl, &byte, 1), 0);
}

TEST(TLSTest, BadKeyMaterialIsAnError) {
  fixtures::CertPair one = fixtures::MakeSelfSignedCert();
  fixtures::CertPair two = fixtures::MakeSelfSignedCert();

  EXPECT_FALSE(TLSConfig::FromPem("not a certificate", one.key_pem).has_value());
  EXPECT_FALSE(TLSConfig::FromPem(one.cert_pem, "not a key").has_value());
  // Each half is valid by itself, so only comparing the key with the certificate can find this
  // error.
  auto mismatch = TLSConfig::FromPem(one.cert_pem, two.key_pem);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_THAT(mismatch.error().Message(), HasSubstr("does not match"));
}

TEST(TLSTest, AdoptsACallersContext) {
  fixtures::CertPair pair = fixtures::MakeSelfSignedCert();
  auto prepared = TLSConfig::FromPem(pair.cert_pem, pair.key_pem);
  ASSERT_TRUE(prepared.has_value());
  // `prepared` is declared before the adopted configuration and the server, so it outlives both
  // and keeps this pointer valid throughout.
  SSL_CTX* ctx = prepared->Context();

  auto adopted = TLSConfig::FromContext(ctx);
  ASSERT_TRUE(adopted.has_value());
  auto server = fixtures::StartServer(EchoTLS, "127.0.0.1:0",
                                      std::make_shared<TLSConfig>(std::move(*adopted)));
  ASSERT_NE(server, nullptr);
  Client client(server->Port(), TLS1_2_VERSION, TLS1_3_VERSION,
                std::string_view("\x08http/1.1", 9));

  ASSERT_TRUE(client.Handshake());
  EXPECT_EQ(client.Alpn(), "http/1.1");
}

// Bytes that show a piece out of place: no run of 251 repeats.
std::string Numbered(size_t size) {
  std::string s(size, '\0');
  // 251 shares no factor with a record's 16384 bytes: a piece displaced by one record is off by
  // 16384 % 251 = 69 and cannot match.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(TLSTest, AConnectionQuietForAWhileStillAnswersWhole) {
  // A TLS connection waiting for its next request keeps its buffers while
  // it is busy and gives them back once it has been quiet for a moment (at
  // the deadline sweep's next turn, a tenth of a second here). Either way
  // its next requests are read whole, and replies of several records, from
  // the I/O thread and from a worker, arrive byte for byte.
  static const std::string kBody = Numbered(40000);
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.tls = TestTLS();
  // At 40000 bytes the large body needs at least three records, 16384 + 16384 + 7232, before the
  // head is counted.
  options.handler = [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.Path() == "/small" ? std::string_view("small") : kBody);
  };
  // Returning false, before anything is written, passes the request on to `handler`; so /worker
  // and /small are answered there.
  options.quick = [](ResponseWriter& w, Request& r) {
    if (r.Path() != "/quick") return false;
    (void)w.Write(kBody);
    return true;
  };
  auto server = fixtures::StartServer(std::move(options));
  ASSERT_NE(server, nullptr);
  fixtures::TLSSocket s(Dial("127.0.0.1", server->Port()));
  ASSERT_TRUE(s.Handshake());
  auto get = [](std::string_view path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", path);
  };
  // The first round sleeps right after the handshake, and later ones after a busy exchange, so the
  // buffers are given back and made again from both states.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Quiet long enough to give the buffers back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Three requests go out in one send, and the replies must come back in the same order although
    // different threads make them; /small must not overtake the large body before it.
    ASSERT_TRUE(s.Send(get("/quick") + get("/worker") + get("/small")));
    for (std::string_view want :
         {std::string_view(kBody), std::string_view(kBody), std::string_view("small")}) {
      auto got = fixtures::ReadResponse(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status, 200);
      // Compared inside EXPECT_TRUE so that a failure prints the size and not 40000 bytes of
      // binary.
      EXPECT_TRUE(got->body == want) << "body of " << got->body.size() << " bytes differs";
    }
    // Busy: answered at once, with the buffers kept.
    ASSERT_TRUE(s.Send(get("/quick")));
    auto again = fixtures::ReadResponse(s);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->body == kBody);
  }
}

}  // namespace
}  // namespace korvalin::httpx
