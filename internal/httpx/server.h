#pragma once

// The HTTP/1.1 server: plain TCP or TLS, handlers on worker threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/httpx/httpx.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace korvalin::httpx {

namespace internal {
struct ServerState;  // private to httpx
}

// What Serve returns once Shutdown or Close was called.
inline const base::Error ErrServerClosed = base::Error::Fixed("http: Server closed");
// Shutdown's answer when handlers were still running at its deadline.
inline const base::Error ErrShutdownTimeout =
    base::Error::Fixed("http: shutdown timed out with handlers still running");

// TLSConfig is the server side of TLS: TLS 1.2 or later, ALPN "http/1.1".
// TLS 1.2 offers only forward-secret AEAD suites (ECDHE with AES-GCM or
// ChaCha20-Poly1305); TLS 1.3 keeps OpenSSL's suites. Copies share the same
// OpenSSL context. Thread-safe once built.
class TLSConfig {
 public:
  // From a certificate chain and a private key, both PEM.
  static base::Result<TLSConfig> FromPem(std::string_view cert_pem, std::string_view key_pem);
  static base::Result<TLSConfig> FromPemFiles(const std::string& cert_path,
                                              const std::string& key_path);
  // Adopts a context the caller prepared (it keeps its own reference); the
  // version floor and the ALPN choice are set on it here.
  static base::Result<TLSConfig> FromContext(ssl_ctx_st* ctx);

  ssl_ctx_st* Context() const { return ctx_.get(); }

 private:
  explicit TLSConfig(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// Connections a server keeps open at once unless told otherwise. A new
// connection at the cap takes the place of the one idle the longest (silent
// since it connected, or waiting for its next request), which is closed;
// when every connection is busy, the new one is closed at once. A home's
// phones hold a few connections each, so 512 leaves ample room while
// bounding what connections hold: a silent one costs a few kilobytes, an
// idle TLS one about 75 KB, so some 40 MB at the cap.
inline constexpr int kDefaultMaxConnections = 512;
// Handlers running at once unless told otherwise, each on a worker thread
// of its own; more wait in line. Long downloads and uploads each hold one.
inline constexpr int kDefaultMaxHandlers = 64;

struct ListenerOptions {
  // ":8080" listens on every address, IPv6 and IPv4 alike; "0.0.0.0:8080"
  // IPv4 only; "127.0.0.1:0", "[::1]:0" one address (port 0 picks a free one).
  std::string address;
  Handler handler;
  // Offered each request without a body first, on the I/O thread; when it
  // declines, `handler` runs on a worker as usual. Optional.
  QuickHandler quick;
  // Set for HTTPS.
  std::shared_ptr<const TLSConfig> tls;
  // From accept (TLS handshake included), and from a request's first byte on
  // a kept-alive connection, to the end of its header.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(5);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // A request body must keep arriving while its handler waits for it: no
  // more than `body_idle_timeout` between bytes, and, past `body_grace`, an
  // average of at least `body_min_rate` bytes a second over the time spent
  // waiting (0: no rate). A client that falls behind is disconnected.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds body_grace = std::chrono::seconds(20);
  int64_t body_min_rate = 500;
  // An answer must keep being read: a client that takes none of it for this
  // long is disconnected.
  std::chrono::milliseconds write_idle_timeout = std::chrono::seconds(30);
  // Bodies up to this size (and the start of those whose size is unknown)
  // are read on the I/O thread before a worker is taken, so that a client
  // trickling its body holds no handler slot.
  size_t prebuffer_bytes = 64 * 1024;
  size_t max_header_bytes = 1 << 20;
  // Threads that run the sockets; 0 picks from the machine's cores.
  int io_threads = 0;
  // Connections open at once (see kDefaultMaxConnections); at least 1.
  int max_connections = kDefaultMaxConnections;
  // Handlers running at once, which is also the most worker threads; more
  // wait in line. Blocking handlers (uploads, child processes) each hold one.
  // Threads beyond a few end after some seconds with nothing to do.
  int max_handlers = kDefaultMaxHandlers;
};

// Listener holds the listening socket and the connections it accepts, and
// runs `handler` for every request, on worker threads so that slow handlers
// never hold up other connections. Small
// request bodies are read before the handler starts, larger ones on demand,
// each under the body time limits. Thread-safe.
class Listener {
 public:
  // Binds and listens at once, so the port is known before serving.
  static base::Result<std::unique_ptr<Listener>> Listen(ListenerOptions options);
  // Shuts down (waiting up to 5 s for handlers), then closes what is left and
  // waits for the remaining handlers to return.
  ~Listener();

  // The bound port (the chosen one when asked for port 0).
  int Port() const;

  // Starts accepting on background threads and returns.
  void Start();
  // Start, then wait until Shutdown or Close; returns ErrServerClosed.
  base::Result<void> Serve();

  // Stops accepting at once, cancels every request's token, closes idle
  // connections and those whose reply ends, and waits up to `timeout` for
  // running handlers (ErrShutdownTimeout when some are still running).
  base::Result<void> Shutdown(std::chrono::milliseconds timeout);
  // Shutdown without waiting, and every connection closed at once.
  void Close();

 private:
  explicit Listener(std::unique_ptr<internal::ServerState> impl);
  std::unique_ptr<internal::ServerState> impl_;
};

}  // namespace korvalin::httpx
