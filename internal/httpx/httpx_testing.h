#pragma once

// Test helpers: a blocking raw HTTP client over real sockets, a server fixture
// and a self-signed certificate made with OpenSSL.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "internal/httpx/httpx.h"
#include "internal/httpx/server.h"

namespace korvalin::httpx {

// Lets gtest show headers in failures.
inline void PrintTo(const Header& h, std::ostream* os) {
  for (const auto& [key, values] : h) {
    for (const std::string& v : values) *os << "\n  " << key << ": " << v;
  }
}

}  // namespace korvalin::httpx

namespace korvalin::httpx::fixtures {

// A connected client socket; closed when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Socket() { Close(); }

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Up to `max` bytes (blocking); "" at the end of the stream or on error.
  std::string ReadSome(size_t max = 64 * 1024) {
    if (!pending_.empty()) return std::exchange(pending_, {});
    std::string buf(max, '\0');
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  // Everything until the peer closes.
  std::string ReadAll() {
    std::string out;
    for (std::string part = ReadSome(); !part.empty(); part = ReadSome()) out += part;
    return out;
  }

  // True when the peer closed (EOF or reset) before sending anything more.
  bool PeerClosed() {
    std::string more = ReadSome();
    if (more.empty()) return true;
    pending_ = more + pending_;
    return false;
  }

  // Bytes read past a response, kept for the next one.
  void Unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

inline Socket Dial(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Socket();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    ::close(fd);
    return Socket();
  }
  return Socket(fd);
}

// The local port of a connected socket.
inline int LocalPort(const Socket& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

struct WireResponse {
  std::string status_line;
  int status = 0;
  Header header;
  std::string body;  // de-chunked
  bool chunked = false;
};

// A TLS client connection over a Socket, with the same reading interface.
// Certificates are not checked: the tests' servers use self-signed ones.
class TLSSocket {
 public:
  explicit TLSSocket(Socket socket) : socket_(std::move(socket)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), socket_.fd());
  }

  bool Handshake() { return SSL_connect(ssl_.get()) == 1; }
  int fd() const { return socket_.fd(); }
  // Drops the connection without a TLS close_notify, as a client that dies.
  void Close() { socket_.Close(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string ReadSome(size_t max = 64 * 1024) {
    if (!pending_.empty()) return std::exchange(pending_, {});
    std::string buf(max, '\0');
    int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  std::string ReadAll() {
    std::string out;
    for (std::string part = ReadSome(); !part.empty(); part = ReadSome()) out += part;
    return out;
  }

  void Unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }

 private:
  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  Socket socket_;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;  // freed before ctx_
  std::string pending_;
};

// Reads one response from `s`, a Socket or a TLSSocket (Content-Length,
// chunked, or to the end of the stream). `head` is true for replies to HEAD.
// Returns nullopt when the connection ended before a whole response came.
template <typename Stream>
std::optional<WireResponse> ReadResponse(Stream& s, bool head = false) {
  std::string data;
  auto fill = [&]() {
    std::string more = s.ReadSome();
    if (more.empty()) return false;
    data += more;
    return true;
  };
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  WireResponse resp;
  std::string_view head_text(data.data(), end);
  size_t eol = head_text.find("\r\n");
  resp.status_line = std::string(head_text.substr(0, eol));
  resp.status = std::atoi(resp.status_line.c_str() + 9);
  std::string_view rest = eol == std::string_view::npos ? "" : head_text.substr(eol + 2);
  while (!rest.empty()) {
    size_t line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    resp.header.Add(line.substr(0, colon), value);
    if (line_end == std::string_view::npos) break;
    rest.remove_prefix(line_end + 2);
  }
  std::string body = data.substr(end + 4);
  bool no_body = head || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1;
  if (no_body) {
    s.Unread(std::move(body));
    return resp;
  }
  if (resp.header.Get("Transfer-Encoding") == "chunked") {
    resp.chunked = true;
    std::string raw = std::move(body);
    size_t pos = 0;
    for (;;) {
      size_t line_end;
      while ((line_end = raw.find("\r\n", pos)) == std::string::npos) {
        std::string more = s.ReadSome();
        if (more.empty()) return std::nullopt;
        raw += more;
      }
      size_t size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
      size_t need = line_end + 2 + size + 2;
      while (raw.size() < need) {
        std::string more = s.ReadSome();
        if (more.empty()) return std::nullopt;
        raw += more;
      }
      if (size == 0) {
        s.Unread(raw.substr(need));
        return resp;
      }
      resp.body += raw.substr(line_end + 2, size);
      pos = need;
    }
  }
  if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
    size_t want = std::stoul(std::string(cl));
    while (body.size() < want) {
      std::string more = s.ReadSome();
      if (more.empty()) return std::nullopt;
      body += more;
    }
    s.Unread(body.substr(want));
    body.resize(want);
    resp.body = std::move(body);
    return resp;
  }
  resp.body = body + s.ReadAll();
  return resp;
}

// A server with `options`, serving on its own threads until the test ends.
inline std::unique_ptr<Listener> StartServer(ListenerOptions options) {
  auto server = Listener::Listen(std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

// A server on a loopback port, serving on its own threads until the test ends.
inline std::unique_ptr<Listener> StartServer(Handler handler, std::string address = "127.0.0.1:0",
                                             std::shared_ptr<const TLSConfig> tls = nullptr) {
  ListenerOptions options;
  options.address = std::move(address);
  options.handler = std::move(handler);
  options.tls = std::move(tls);
  return StartServer(std::move(options));
}

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for "localhost" and 127.0.0.1, with a P-256 key.
inline CertPair MakeSelfSignedCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  CertPair pair;
  pair.cert_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(bio, &data);
  pair.key_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace korvalin::httpx::fixtures
