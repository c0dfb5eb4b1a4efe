// One connection on its I/O thread: reading requests with Beast's parser,
// handing them to the worker pool, writing the replies, keep-alive and
// closing. Boost.Beast stays in this file: it is heavy to compile, and
// nothing outside needs it.
//
// An idle connection holds as little as it can: nothing beyond the socket
// until the client's first byte arrives (the TLS state is made then), and
// the request parser and read buffer go back between requests.

#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// Boost 1.74's parser trips a false maybe-uninitialized warning under the
// sanitizers; it is theirs, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "internal/base/log.h"
#include "internal/httpx/request_parser.h"
#include "internal/httpx/server_internal.h"
#include "internal/httpx/tls_stream.h"

namespace korvalin::httpx::internal {

namespace {

// After a reply that closes the connection, unread request bytes are
// drained for this long so the kernel does not answer them with a reset
// that could destroy the reply in flight.
constexpr auto kLingerBeforeClose = std::chrono::seconds(1);
// The buffer for bytes that are read only to be dropped (draining, lingering).
constexpr size_t kScratchSize = 16 * 1024;
// What a TLS connection reads while it waits for the next request.
constexpr size_t kWatchRead = 4096;
// The read buffer of a connection while a large request body streams in.
constexpr size_t kBodyReadSize = 64 * 1024;
// The most file bytes one turn of a connection's thread sends.
constexpr size_t kSendFileTurn = 4 << 20;
// The same through TLS, which encrypts them on this thread.
constexpr size_t kTLSFileTurn = 1 << 20;
// The file bytes a TLS connection reads and encrypts at a time: small
// enough to be encrypted while still in the core's cache.
constexpr size_t kFilePiece = 64 * 1024;
// A TLS connection waiting for its next request keeps its buffers, ready for
// it, until it has been quiet this long; then it waits on the socket alone.
constexpr auto kQuietBeforeParking = std::chrono::milliseconds(20);
// What TLS encrypts of a write in its first turn.
constexpr size_t kTLSWriteTurn = TLSStream::kWriteTurn;
// The most memory a reply leaves for the next: a quick reply's.
constexpr size_t kKeptReplyBytes = 192 * 1024;

// Replies that went out, emptied, for the next replies of any connection of
// this thread: the memory the last one wrote is the one the next writes,
// still in the core's cache, and a connection holds none while it waits.
// A few, for replies whose writes overlap.
class SpareWires {
 public:
  std::shared_ptr<Exchange::Wire> Take() {
    if (gone_ || wires_.empty()) return nullptr;
    std::shared_ptr<Exchange::Wire> wire = std::move(wires_.back());
    wires_.pop_back();
    return wire;
  }
  // The next one Take would hand out, or null.
  Exchange::Wire* Peek() { return gone_ || wires_.empty() ? nullptr : wires_.back().get(); }
  void Keep(std::shared_ptr<Exchange::Wire> wire) {
    if (gone_ || wires_.size() >= kKept) return;
    if (wires_.capacity() == 0) wires_.reserve(kKept);
    wires_.push_back(std::move(wire));
  }
  ~SpareWires() { gone_ = true; }

 private:
  static constexpr size_t kKept = 2;
  std::vector<std::shared_ptr<Exchange::Wire>> wires_;
  // Trivially destroyed: still readable after the thread's end destroyed
  // the list.
  static thread_local bool gone_;
};
thread_local bool SpareWires::gone_ = false;
thread_local SpareWires spare_wires;

beast::string_view View(std::string_view s) { return {s.data(), s.size()}; }

bool IsHTTPParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category();
}

// Only "chunked", alone, is a transfer coding this server reads. Any other
// would leave the body's end unknown, so the request is refused rather than
// routed without its body.
bool SupportedTransferEncoding(const Header& header) {
  std::span<const std::string> codings = header.Values("Transfer-Encoding");
  return codings.empty() || (codings.size() == 1 && beast::iequals(codings[0], "chunked"));
}

// Takes the connection out of the server's registry as the very last step
// of its destruction, once the socket and every buffer are gone.
struct Registration {
  ServerState& server;
  ConnBase* conn;
  ~Registration() { server.Unregister(conn); }
};

template <typename Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

 public:
  Conn(ServerState& server, DeadlineSweep& sweep, TCPSocket socket, std::string remote)
      : registration_{server, this},
        server_(server),
        executor_(socket.get_executor()),
        waiting_(std::move(socket)),
        sweep_(sweep),
        remote_(std::move(remote)) {
    idle_since.store(SteadyNanos(), std::memory_order_relaxed);
  }

  void Start() {
    const bool accepted = server_.Register(this, this->weak_from_this());
    asio::post(executor_, [self = this->shared_from_this(), accepted] {
      self->sweep_.conns.emplace(self.get(), self);
      if (!accepted) return self->Close();
      self->SetDeadline(self->server_.options.read_header_timeout);
      self->AwaitFirstByte();
    });
  }

  // ---- From workers ----

  void TransmitHere(Outgoing out) override { Write(std::move(out), nullptr); }

  void TakeReplyMemory(std::string* head, std::string* body) override {
    Exchange::Wire* spare = spare_wires.Peek();
    if (spare == nullptr) return;
    Outgoing& kept = spare->out;
    kept.head.clear();
    kept.owned_body.clear();
    std::swap(*head, kept.head);
    std::swap(*body, kept.owned_body);
  }

  base::Result<void> Transmit(Outgoing out) override {
    if (out.last) {
      asio::post(executor_, [self = this->shared_from_this(), out = std::move(out)]() mutable {
        self->Write(std::move(out), nullptr);
      });
      return {};
    }
    Waiter waiter;
    asio::post(executor_, [self = this->shared_from_this(), out = std::move(out),
                           &waiter]() mutable { self->Write(std::move(out), &waiter); });
    auto done = waiter.Wait();
    if (!done) return std::unexpected(done.error());
    return {};
  }

  bool SendsFiles() const override { return true; }

  base::Result<size_t> ReadBody(std::span<char> buffer, bool full) override {
    Waiter waiter;
    asio::post(executor_, [self = this->shared_from_this(), buffer, full, &waiter] {
      self->StartBodyRead(buffer, full, &waiter);
    });
    return waiter.Wait();
  }

  void RefuseRest() override {
    asio::post(executor_,
               [self = this->shared_from_this()] { self->exchange_.close_after = true; });
  }

  void Abort() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      self->handler_running_ = false;
      self->Close();
    });
  }

  void OnShutdown() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->handler_running_) {
        if (self->cancel_) self->cancel_->Cancel();
        self->exchange_.close_after = true;
      } else {
        self->Close();
      }
    });
  }

  void ForceClose() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->Close(); });
  }

  void Evict() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->closed_) return;  // its Unregister settles the count
      if (self->idle_) return self->Close();
      self->server_.KeptAfterEviction(self.get());
    });
  }

 private:
  enum class Watch { kIdle, kPending, kData, kGone };

  TCPSocket& Socket() { return stream_ ? beast::get_lowest_layer(*stream_) : waiting_; }

  // Idle: silent since it was accepted, or waiting for its next request.
  // Such a connection may be evicted to make room for a new one.
  void SetIdle(bool idle) {
    if (!idle) {
      idle_ = false;
      idle_since.store(0, std::memory_order_relaxed);
      return;
    }
    SetIdleSince(std::chrono::steady_clock::now());
  }

  void SetIdleSince(std::chrono::steady_clock::time_point now) {
    idle_ = true;
    idle_since.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
        std::memory_order_relaxed);
    idle_at_ = now;
  }

  std::span<char> Scratch() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchSize);
    return {scratch_.get(), kScratchSize};
  }

  // ---- Deadlines ----

  void SetDeadline(std::chrono::milliseconds d) {
    SetDeadline(d, std::chrono::steady_clock::now());
  }
  void SetDeadline(std::chrono::milliseconds d, std::chrono::steady_clock::time_point now) {
    deadline_ = now + d;
  }

  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  // A body read begins: the client's time runs while the read waits.
  void BodyWaitStarts() {
    body_wait_start_ = std::chrono::steady_clock::now();
    UpdateBodyDeadline(body_wait_start_);
  }

  // `n` body bytes arrived during a read.
  void BodyProgress(size_t n) {
    const auto now = std::chrono::steady_clock::now();
    body_waited_ += now - body_wait_start_;
    body_wait_start_ = now;
    body_bytes_ += n;
    UpdateBodyDeadline(now);
  }

  // The read is over; the handler's own time does not count.
  void BodyWaitEnds() {
    body_waited_ += std::chrono::steady_clock::now() - body_wait_start_;
    ClearDeadline();
  }

  // The sooner of: the idle limit from now, and the moment the average rate
  // over the time waited so far would drop below the minimum.
  void UpdateBodyDeadline(std::chrono::steady_clock::time_point now) {
    const ListenerOptions& o = server_.options;
    std::chrono::steady_clock::duration allowed = o.body_idle_timeout;
    if (o.body_min_rate > 0) {
      const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(body_bytes_) /
                                        static_cast<double>(o.body_min_rate)));
      const auto budget = o.body_grace + earned - body_waited_;
      allowed = std::min(allowed, std::max(budget, std::chrono::steady_clock::duration::zero()));
    }
    deadline_ = now + allowed;
  }

  // Part of an answer went out: the client is reading.
  void WriteProgress() { SetDeadline(server_.options.write_idle_timeout); }

  void CheckDeadline(std::chrono::steady_clock::time_point now) override {
    if (closed_) return;
    if (now < deadline_) {
      if constexpr (kTLS) MaybePark(now);
      return;
    }
    ClearDeadline();
    timed_out_ = true;
    beast::error_code ignored;
    // Closing the socket ends whatever wait, read or handshake is pending.
    Socket().close(ignored);
  }

  // ---- The first bytes ----

  // A client that connects and stays silent costs the socket alone; the
  // stream (for TLS, its buffers and OpenSSL's state) is made when it speaks.
  void AwaitFirstByte() {
    waiting_.async_wait(tcp::socket::wait_read,
                        [self = this->shared_from_this()](beast::error_code ec) {
                          // Readable with nothing to read: the client left
                          // before it said anything.
                          if (ec || self->waiting_.available(ec) == 0 || ec) return self->Close();
                          self->SetIdle(false);
                          self->OpenStream();
                        });
  }

  void OpenStream() {
    if constexpr (kTLS) {
      stream_.emplace(std::move(waiting_), server_.ssl->native_handle());
      stream_->async_handshake([self = this->shared_from_this()](const beast::error_code& ec) {
        if (ec) return self->Close();
        self->ReadHeader();
      });
    } else {
      stream_.emplace(std::move(waiting_));
      ReadHeader();
    }
  }

  // ---- Reading requests ----

  void ReadHeader() {
    parser_.emplace(head_);
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(server_.options.max_header_bytes, UINT32_MAX)));
    // Each handler sets its own body limit. (Boost 1.74 mishandles an unset
    // limit against a Content-Length, so "none" is the largest value.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      return RefuseRaw("431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Close();
    if (ec) {
      if (IsHTTPParseError(ec)) return RefuseRaw("400 Bad Request");
      return Close();
    }
    ClearDeadline();
    RequestParser& p = *parser_;
    // The connection's own request, cleared: what the last one held keeps
    // its memory for this one.
    Request& req = request_;
    req.Reset();
    if (!req.SetTarget(head_.method, head_.target)) return RefuseRaw("400 Bad Request");
    if (!SupportedTransferEncoding(head_.header)) {
      return RefuseRaw("501 Not Implemented", "Unsupported transfer encoding");
    }
    // The parsed fields go to the request; the request's old ones, cleared,
    // take the next request's fields.
    req.Headers() = std::move(head_.header);
    exchange_.Begin(p.version, p.keep_alive(),
                    beast::iequals(View(req.Headers().Get("Expect")), "100-continue"));
    watch_ = Watch::kIdle;
    direct_ = false;
    if (parser_->is_done()) {
      req.SetContentLength(0);
    } else if (auto length = parser_->content_length()) {
      req.SetContentLength(static_cast<int64_t>(*length));
      // A body of known length needs no parsing: it goes from the stream
      // straight into the handler's buffer.
      direct_ = !parser_->chunked();
      body_left_ = *length;
    } else {
      req.SetContentLength(-1);
    }
    req.SetRemoteAddr(remote_);
    req.SetTLS(kTLS);
    // A source of its own rather than a child of a server-wide one: every
    // request would otherwise take the same lock twice. Shutdown reaches
    // each running request through its connection instead. The last quick
    // request's source serves again when nothing saw it.
    if (!std::exchange(cancel_reusable_, false) || !cancel_ || cancel_->IsCancelled()) {
      cancel_ = std::make_shared<base::CancelSource>();
    }
    if (server_.ShuttingDown()) cancel_->Cancel();
    req.SetToken(cancel_->Token());
    handler_running_ = true;
    body_bytes_ = 0;
    body_waited_ = {};
    timed_out_ = false;
    if (!BodyDone()) {
      const auto length = parser_->content_length();
      const size_t limit = server_.options.prebuffer_bytes;
      if (limit > 0 && (!length || *length <= limit)) {
        return Prebuffer(std::move(req), length ? static_cast<size_t>(*length) : limit);
      }
    }
    Dispatch(std::move(req), /*prebuffered=*/false);
  }

  // Hands the request to a worker, or a request without a body to the
  // quick handler first. The request is taken only when a worker runs it.
  void Dispatch(Request&& req, bool prebuffered) {
    if (BodyDone()) {
      StartWatch();
      // A request without a body has no reader: the quick handler reads
      // nothing, and a read would wait for this very thread.
      if (!prebuffered && server_.options.quick && RunQuick(req)) return;
    }
    auto self = this->shared_from_this();
    if (!prebuffered) req.SetBody(std::make_unique<ConnBody>(self));
    server_.pool.Post([self, cancel = cancel_, req = std::move(req)]() mutable {
      self->RunHandler(req);
      cancel->Cancel();
    });
  }

  // Reads up to `size` bytes of the body here, under the body time limits,
  // before the handler takes a worker: a client that trickles a small body
  // holds its connection and nothing more. The handler reads those bytes
  // first, then whatever follows them.
  void Prebuffer(Request req, size_t size) {
    prebuffered_ = std::make_unique<Prebuffered>(std::move(req), std::string(size, '\0'));
    prebuffered_->waiter.emplace([self = this->shared_from_this()](base::Result<size_t> got) {
      std::unique_ptr<Prebuffered> done = std::move(self->prebuffered_);
      if (!got) {
        self->handler_running_ = false;
        return self->Close();
      }
      done->body.resize(*got);
      done->req.SetBody(std::make_unique<ConnBody>(self, std::move(done->body)));
      self->Dispatch(std::move(done->req), /*prebuffered=*/true);
    });
    std::string& body = prebuffered_->body;
    StartBodyRead(std::span<char>(body.data(), body.size()), /*full=*/true, &*prebuffered_->waiter);
  }

  // Offers a request without a body to the quick handler, here on the I/O
  // thread; whether it answered. Its reply goes out whole, as a worker's
  // last part does.
  bool RunQuick(Request& req) {
    ConnWriter w(this->shared_from_this(), req.Method(), exchange_.version, /*gather=*/true);
    try {
      if (!server_.options.quick(w, req)) return false;
    } catch (const std::exception& e) {
      base::Logf("http: panic serving {}: {}", remote_, e.what());
      Abort();
      return true;
    } catch (...) {
      base::Logf("http: panic serving {}", remote_);
      Abort();
      return true;
    }
    // A failed finish has closed the connection already; nobody else to tell.
    (void)w.Finish();
    // The handler has returned: its token is cancelled, unless nothing kept
    // it, and then it stays as it is for the next request.
    req.SetToken({});
    if (cancel_->Unobserved()) {
      cancel_reusable_ = true;
    } else {
      cancel_->Cancel();
    }
    return true;
  }

  void RunHandler(Request& req) {
    ConnWriter w(this->shared_from_this(), req.Method(), exchange_.version);
    try {
      server_.options.handler(w, req);
    } catch (const std::exception& e) {
      base::Logf("http: panic serving {}: {}", remote_, e.what());
      return Abort();
    } catch (...) {
      base::Logf("http: panic serving {}", remote_);
      return Abort();
    }
    // A failed finish has closed the connection already; nobody else to tell.
    (void)w.Finish();
  }

  // ---- Request bodies ----

  // Whether the whole request body has been read.
  bool BodyDone() const { return direct_ ? body_left_ == 0 : parser_->is_done(); }

  // How much of the request body is still to come, when that is known.
  std::optional<uint64_t> BodyLeft() const {
    if (direct_) return body_left_;
    if (auto left = parser_->content_length_remaining()) return *left;
    return std::nullopt;
  }

  // `full`: the handler's buffer is filled up to the end of the body before
  // its thread wakes.
  void StartBodyRead(std::span<char> buffer, bool full, Waiter* waiter) {
    if (closed_) return waiter->Complete(std::unexpected(ErrConnectionClosed));
    if (BodyDone()) return waiter->Complete(size_t{0});
    BodyWaitStarts();
    if (exchange_.ContinueDue()) {
      exchange_.continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this(), buffer, full, waiter](
                            const beast::error_code& ec, size_t) {
                          if (ec) return self->FailBodyRead(ec, waiter);
                          self->DoBodyRead(buffer, full, waiter);
                        });
      return;
    }
    DoBodyRead(buffer, full, waiter);
  }

  // Fills the handler's buffer with as much of the body as has arrived: a
  // hand-off per socket read would cost two thread switches per few
  // kilobytes of an upload.
  void DoBodyRead(std::span<char> buffer, bool full, Waiter* waiter) {
    if (direct_) {
      return ReadDirect(buffer, 0,
                        [self = this->shared_from_this(), full, waiter](
                            const beast::error_code& ec, std::span<char> buffer, size_t got) {
                          if (ec) return self->FailBodyRead(ec, waiter);
                          return self->BodyReadDone(buffer, got, full, waiter);
                        });
    }
    parser_->SetSink(buffer);
    // Room for large socket reads while a large body streams in; the buffer
    // shrinks again once the request is over.
    if (buffer.size() >= kBodyReadSize) buffer_.reserve(kBodyReadSize);
    ContinueBodyRead(buffer, full, waiter);
  }

  void ContinueBodyRead(std::span<char> buffer, bool full, Waiter* waiter) {
    http::async_read_some(
        *stream_, buffer_, *parser_,
        [self = this->shared_from_this(), buffer, full, waiter](beast::error_code ec, size_t n) {
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return self->FailBodyRead(ec, waiter);
          self->BodyProgress(n);
          const size_t got = self->parser_->filled;
          if (self->BodyReadMore(buffer, got, full)) {
            return self->ContinueBodyRead(buffer, full, waiter);
          }
          self->BodyReadDone(buffer, got, full, waiter);
        });
  }

  // Whether a body read that placed `got` bytes in `buffer` goes on: nothing
  // yet, or more waiting, or the handler asked for a full buffer.
  bool BodyReadMore(std::span<char> buffer, size_t got, bool full) {
    if (BodyDone() || got == buffer.size()) return false;
    return got == 0 || full || MoreBodyWaiting();
  }

  void BodyReadDone(std::span<char> buffer, size_t got, bool full, Waiter* waiter) {
    if (direct_ && BodyReadMore(buffer, got, full)) {
      return ReadDirect(buffer, got,
                        [self = this->shared_from_this(), full, waiter](
                            const beast::error_code& ec, std::span<char> buffer, size_t got) {
                          if (ec) return self->FailBodyRead(ec, waiter);
                          return self->BodyReadDone(buffer, got, full, waiter);
                        });
    }
    BodyWaitEnds();
    if (BodyDone()) StartWatch();
    waiter->Complete(got);
  }

  // Reads the next bytes of a body of known length into `buffer` after its
  // first `got` bytes: those the header's read brought along, else one read
  // of the stream. `done(ec, buffer, got)` follows, never inside this call's
  // own frame when the stream is read.
  template <typename Done>
  void ReadDirect(std::span<char> buffer, size_t got, Done done) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size() - got, body_left_));
    if (buffer_.size() > 0) {
      const size_t n = std::min(want, buffer_.size());
      std::memcpy(buffer.data() + got, buffer_.data().data(), n);
      buffer_.consume(n);
      body_left_ -= n;
      return done(beast::error_code{}, buffer, got + n);
    }
    stream_->async_read_some(asio::buffer(buffer.data() + got, want),
                             [self = this->shared_from_this(), buffer, got, done = std::move(done)](
                                 beast::error_code ec, size_t n) mutable {
                               self->body_left_ -= n;
                               if (n > 0) self->BodyProgress(n);
                               // The end of the stream inside the body, as the parser words it.
                               if (ec == asio::error::eof) ec = http::error::partial_message;
                               done(ec, buffer, got + n);
                             });
  }

  // Whether more body bytes can be read without waiting for the client.
  bool MoreBodyWaiting() {
    beast::error_code ec;
    if (buffer_.size() > 0) return true;
    if constexpr (kTLS) {
      if (stream_->Buffered()) return true;
    }
    return Socket().available(ec) > 0 && !ec;
  }

  void FailBodyRead(const beast::error_code& ec, Waiter* waiter) {
    BodyWaitEnds();
    exchange_.close_after = true;
    if (!IsHTTPParseError(ec) || ec == http::error::partial_message) {
      // The client went away in the middle of its body.
      if (cancel_) cancel_->Cancel();
    }
    std::string text = timed_out_                           ? "i/o timeout"
                       : ec == http::error::partial_message ? "unexpected EOF"
                                                            : ec.message();
    waiter->Complete(base::Fail("read request body: " + text));
  }

  // ---- Noticing the client leave, and the next request ----

  // Once the body is read, the only bytes that can come are the next request
  // or the end of the connection; watching for them now tells us at once
  // when the client goes away while its handler still runs.
  void StartWatch() {
    if (watch_ != Watch::kIdle || closed_) return;
    if (buffer_.size() > 0) {
      watch_ = Watch::kData;
      return;
    }
    watch_ = Watch::kPending;
    if constexpr (kTLS) {
      // The next request is read as soon as it comes, into the buffers this
      // one used: waiting for the socket first would cost a system call to
      // change what the poller watches, and the buffers' memory would be
      // taken and given back for every request. The sweep parks the
      // connection once it stays quiet.
      WatchThroughTLS();
    } else {
      // Nothing buffered: the buffer goes back until the next request comes.
      buffer_.shrink_to_fit();
      Socket().async_wait(tcp::socket::wait_read,
                          [self = this->shared_from_this()](beast::error_code ec) {
                            // Readable with nothing to read: the client closed.
                            if (!ec && self->Socket().available(ec) == 0 && !ec) {
                              ec = asio::error::eof;
                            }
                            self->OnWatch(ec, 0);
                          });
    }
  }

  // From the sweep: a TLS connection quiet for a while gives its buffers
  // back. Its pending read is cancelled, and Park takes over once it ends.
  void MaybePark(std::chrono::steady_clock::time_point now) {
    if (!idle_ || closing_ || parking_ || parked_ || watch_ != Watch::kPending || !stream_ ||
        !stream_->Quiet() || now - idle_at_ < kQuietBeforeParking) {
      return;
    }
    parking_ = true;
    beast::error_code ignored;
    Socket().cancel(ignored);
  }

  // Waits for the client's next bytes holding the socket alone: the
  // stream's buffers and the read buffer go back until the client speaks.
  void Park() {
    parked_ = true;
    buffer_.shrink_to_fit();
    file_piece_.reset();
    cancel_.reset();
    cancel_reusable_ = false;
    stream_->Release();
    Socket().async_wait(tcp::socket::wait_read,
                        [self = this->shared_from_this()](beast::error_code ec) {
                          self->parked_ = false;
                          if (ec) return self->OnWatch(ec, 0);
                          self->WatchThroughTLS();
                        });
  }

  void WatchThroughTLS() {
    stream_->async_read_some(buffer_.prepare(kWatchRead),
                             [self = this->shared_from_this()](const beast::error_code& ec,
                                                               size_t n) { self->OnWatch(ec, n); });
  }

  void OnWatch(const beast::error_code& ec, size_t n) {
    if (parking_) {
      parking_ = false;
      // Read nothing, cancelled by MaybePark: the connection is still idle.
      if (ec == asio::error::operation_aborted && !closed_ && !closing_ && idle_) {
        if constexpr (kTLS) return Park();
      }
    }
    if (closing_) {
      watch_ = Watch::kGone;
      return ec ? Close() : Linger();
    }
    if (!ec) {
      buffer_.commit(n);
      watch_ = Watch::kData;
    } else {
      watch_ = Watch::kGone;
      if (handler_running_ && cancel_) cancel_->Cancel();
    }
    if (handler_running_ || closed_) return;
    if (watch_ == Watch::kData) return NextRequest();
    Close();
  }

  void NextRequest() {
    SetIdle(false);
    watch_ = Watch::kIdle;
    SetDeadline(server_.options.read_header_timeout);
    ReadHeader();
  }

  // ---- Writing responses ----

  // The completion condition of every answer write: each piece the
  // client takes renews the write deadline.
  auto WriteProgressCondition() {
    // Asked first before anything is written: no progress yet. The write's
    // handler holds the connection while the condition lives beside it.
    return [this](const beast::error_code& ec, size_t written) -> size_t {
      if (ec) return 0;
      if (written > 0) WriteProgress();
      return 64 * 1024;
    };
  }

  void Write(Outgoing out, Waiter* waiter) {
    if (closed_) {
      if (waiter) waiter->Complete(std::unexpected(ErrConnectionClosed));
      return;
    }
    WriteProgress();
    std::shared_ptr<Exchange::Wire> wire = spare_wires.Take();
    if (!wire) wire = std::make_shared<Exchange::Wire>();
    *wire = exchange_.Frame(std::move(out), BodyDone(), BodyLeft(), server_.ShuttingDown(),
                            std::move(wire->front));
    if (wire->out.HasFile()) {
      // The framing and the body before the file, then the file, then the
      // framing after it.
      const std::array<asio::const_buffer, 2> buffers = {asio::buffer(wire->front),
                                                         asio::buffer(wire->out.Body())};
      asio::async_write(
          *stream_, buffers, WriteProgressCondition(),
          [self = this->shared_from_this(), wire, waiter](const beast::error_code& ec, size_t) {
            if (ec) return self->Wrote(ec, *wire, waiter);
            self->SendFileBytes(wire, waiter);
          });
      return;
    }
    const std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(wire->front), asio::buffer(wire->out.Body()), asio::buffer(wire->back)};
    const bool last = wire->out.last;
    // A whole reply that TLS encrypts in the write's first turn is done with
    // its memory once the write starts: the memory serves the next reply of
    // this thread at once, rather than after the write's completion, which
    // runs only once the other connections ready now had theirs (each of
    // them would take fresh memory meanwhile).
    const bool encrypted_at_once = kTLS && last && asio::buffer_size(buffers) <= kTLSWriteTurn;
    std::shared_ptr<Exchange::Wire> held = encrypted_at_once ? nullptr : wire;
    asio::async_write(*stream_, buffers, WriteProgressCondition(),
                      [self = this->shared_from_this(), wire = std::move(held), last, waiter](
                          const beast::error_code& ec, size_t) mutable {
                        self->Wrote(ec, last, waiter);
                        if (wire && last) self->KeepReplyMemory(std::move(wire));
                      });
    if (encrypted_at_once) KeepReplyMemory(std::move(wire));
  }

  // A reply that went out whole leaves its memory for the next one of this
  // thread, unless it is larger than a quick reply's.
  void KeepReplyMemory(std::shared_ptr<Exchange::Wire> wire) {
    if (wire.use_count() != 1 || wire->out.HasFile()) return;
    Outgoing& out = wire->out;
    if (out.owned_body.capacity() > kKeptReplyBytes) out.owned_body = std::string();
    if (wire->front.capacity() > kKeptReplyBytes) wire->front = std::string();
    wire->back = std::string();
    out.borrowed_body = {};
    spare_wires.Keep(std::move(wire));
  }

  // A part is on the wire, or failed to get there.
  void Wrote(const beast::error_code& ec, const Exchange::Wire& wire, Waiter* waiter) {
    Wrote(ec, wire.out.last, waiter);
  }
  void Wrote(const beast::error_code& ec, bool last, Waiter* waiter) {
    ClearDeadline();
    if (ec) {
      if (cancel_) cancel_->Cancel();
      exchange_.close_after = true;
    }
    if (waiter) {
      waiter->Complete(ec ? base::Result<size_t>(std::unexpected(ErrConnectionClosed))
                          : base::Result<size_t>(size_t{0}));
    }
    if (last) AfterResponse(!ec);
  }

  // The file of a part, straight from the page cache to the socket. Plain
  // TCP hands it to the kernel: a turn sends at most kSendFileTurn bytes, so
  // the other connections of this thread get theirs in between. TLS reads
  // it here, piece by piece.
  void SendFileBytes(const std::shared_ptr<Exchange::Wire>& wire, Waiter* waiter) {
    if constexpr (kTLS) {
      return SendFilePiece(wire, waiter);
    } else {
      if (closed_) return Wrote(asio::error::operation_aborted, *wire, waiter);
      Outgoing& o = wire->out;
      beast::error_code ec;
      Socket().native_non_blocking(true, ec);
      if (ec) return Wrote(ec, *wire, waiter);
      size_t turn = kSendFileTurn;
      while (o.file_length > 0) {
        off_t offset = o.file_offset;
        const size_t want = static_cast<size_t>(std::min<int64_t>(o.file_length, turn));
        const ssize_t n = ::sendfile(Socket().native_handle(), o.file_fd, &offset, want);
        if (n > 0) {
          WriteProgress();
          o.file_offset += n;
          o.file_length -= n;
          turn -= static_cast<size_t>(n);
          if (turn == 0 && o.file_length > 0) {
            asio::post(executor_, [self = this->shared_from_this(), wire, waiter] {
              self->SendFileBytes(wire, waiter);
            });
            return;
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          Socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), wire,
                                                        waiter](beast::error_code ec) {
            if (ec) return self->Wrote(ec, *wire, waiter);
            self->SendFileBytes(wire, waiter);
          });
          return;
        }
        // A file that ends before its promised length (it shrank since it
        // was opened) or cannot be read: the reply cannot be completed.
        return Wrote(n == 0 ? beast::error_code(asio::error::eof)
                            : beast::error_code(errno, beast::system_category()),
                     *wire, waiter);
      }
      if (wire->back.empty()) return Wrote({}, *wire, waiter);
      asio::async_write(
          *stream_, asio::buffer(wire->back), WriteProgressCondition(),
          [self = this->shared_from_this(), wire, waiter](const beast::error_code& ec, size_t) {
            self->Wrote(ec, *wire, waiter);
          });
    }
  }

  // The file of a part through TLS, on this thread: a piece at a time read
  // into the buffer OpenSSL encrypts from, its records sent as the socket
  // takes them. A full socket makes the connection wait for it while the
  // others of this thread go on, with nothing encrypted ahead; a turn sends
  // at most kTLSFileTurn bytes before they get theirs. What the page cache
  // holds is read here; a piece that would wait for the disk is read by the
  // handler's thread, which waits for this part anyway, or by a worker, so
  // the other connections of this thread never wait for the disk.
  void SendFilePiece(const std::shared_ptr<Exchange::Wire>& wire, Waiter* waiter) {
    Outgoing& o = wire->out;
    size_t turn = kTLSFileTurn;
    for (;;) {
      if (closed_) return FileFailed(wire, waiter, asio::error::operation_aborted);
      if (stream_->Pending()) {
        stream_->async_flush(
            [self = this->shared_from_this(), wire, waiter](const beast::error_code& ec, size_t) {
              if (ec) return self->FileFailed(wire, waiter, ec);
              self->WriteProgress();
              self->SendFilePiece(wire, waiter);
            });
        return;
      }
      if (piece_at_ == piece_end_) {
        if (o.file_length == 0) break;
        if (turn == 0) {
          asio::post(executor_, [self = this->shared_from_this(), wire, waiter] {
            self->SendFilePiece(wire, waiter);
          });
          return;
        }
        // Kept for the next file until the connection parks: not zeroed,
        // since every byte sent was read into it first.
        if (!file_piece_) file_piece_ = std::make_unique_for_overwrite<char[]>(kFilePiece);
        const size_t want = static_cast<size_t>(std::min<int64_t>(o.file_length, kFilePiece));
        iovec piece{file_piece_.get(), want};
        ssize_t n;
        do {
          n = ::preadv2(o.file_fd, &piece, 1, o.file_offset, RWF_NOWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
          // A handler's thread waits for this part anyway; a quick reply has
          // none, and takes a worker for the read.
          auto read = [self = this->shared_from_this(), wire, waiter, want] {
            const Outgoing& o = wire->out;
            ssize_t n;
            do {
              n = ::pread(o.file_fd, self->file_piece_.get(), want, o.file_offset);
            } while (n < 0 && errno == EINTR);
            const int err = n < 0 ? errno : 0;
            asio::post(self->executor_,
                       [self, wire, waiter, n, err] { self->FilePieceRead(wire, waiter, n, err); });
          };
          if (waiter) return waiter->Hand(std::move(read));
          return server_.pool.Post(std::move(read));
        }
        if (!FilePieceRead(wire, waiter, n, n < 0 ? errno : 0, /*go_on=*/false)) return;
        continue;
      }
      beast::error_code ec;
      const size_t n =
          stream_->EncryptWhileWritable(file_piece_.get() + piece_at_, piece_end_ - piece_at_, &ec);
      if (ec) return FileFailed(wire, waiter, ec);
      piece_at_ += n;
      turn -= std::min(turn, n);
      if (n > 0) WriteProgress();
    }
    if (wire->back.empty()) return Wrote({}, *wire, waiter);
    asio::async_write(*stream_, asio::buffer(wire->back), WriteProgressCondition(),
                      [self = this->shared_from_this(), wire, waiter](
                          const beast::error_code& ec, size_t) { self->Wrote(ec, *wire, waiter); });
  }

  // A piece of `n` bytes was read into file_piece_ (or the read failed with
  // `err`); whether the part goes on. With `go_on`, it goes on from here.
  bool FilePieceRead(const std::shared_ptr<Exchange::Wire>& wire, Waiter* waiter, ssize_t n,
                     int err, bool go_on = true) {
    if (closed_) {
      FileFailed(wire, waiter, asio::error::operation_aborted);
      return false;
    }
    // A file that ends before its promised length (it shrank since it was
    // opened) or cannot be read: the reply cannot be completed.
    if (n <= 0) {
      FileFailed(wire, waiter,
                 n == 0 ? beast::error_code(asio::error::eof)
                        : beast::error_code(err, beast::system_category()));
      return false;
    }
    Outgoing& o = wire->out;
    piece_at_ = 0;
    piece_end_ = static_cast<size_t>(n);
    o.file_offset += n;
    o.file_length -= n;
    if (go_on) SendFilePiece(wire, waiter);
    return true;
  }

  void FileFailed(const std::shared_ptr<Exchange::Wire>& wire, Waiter* waiter,
                  const beast::error_code& ec) {
    piece_at_ = piece_end_ = 0;
    Wrote(ec, *wire, waiter);
  }

  void AfterResponse(bool ok) {
    handler_running_ = false;
    if (closed_) return;
    if (!ok) return Close();
    if (exchange_.close_after || server_.ShuttingDown()) return CloseGracefully();
    if (!BodyDone()) return Drain(0);
    StartWatch();
    switch (watch_) {
      case Watch::kData:
        return NextRequest();
      case Watch::kGone:
        return Close();
      case Watch::kPending: {
        // Idle until the client's next request: what this request needed
        // goes back now.
        parser_.reset();
        if (!kTLS || !cancel_reusable_) {
          cancel_.reset();
          cancel_reusable_ = false;
        }
        const auto now = std::chrono::steady_clock::now();
        SetIdleSince(now);
        return SetDeadline(server_.options.idle_timeout, now);
      }
      case Watch::kIdle:
        return Close();  // not reached: StartWatch leaves kIdle only when closed
    }
  }

  // Skips body bytes the handler left unread, so the connection can go on.
  void Drain(uint64_t skipped) {
    if (skipped > kMaxDrainBytes) return CloseGracefully();
    if (skipped == 0) BodyWaitStarts();
    if (direct_) {
      return ReadDirect(Scratch(), 0,
                        [self = this->shared_from_this(), skipped](const beast::error_code& ec,
                                                                   std::span<char>, size_t got) {
                          if (ec) return self->Close();
                          if (!self->BodyDone()) return self->Drain(skipped + got);
                          self->DrainDone();
                        });
    }
    parser_->SetSink(Scratch());
    http::async_read_some(
        *stream_, buffer_, *parser_,
        [self = this->shared_from_this(), skipped](beast::error_code ec, size_t n) {
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return self->Close();
          self->BodyProgress(n);
          uint64_t got = self->parser_->filled;
          if (!self->parser_->is_done()) return self->Drain(skipped + got);
          self->DrainDone();
        });
  }

  void DrainDone() {
    BodyWaitEnds();
    exchange_.drain = false;
    scratch_.reset();
    AfterResponse(true);
  }

  // A reply that the server itself makes, before any handler runs; the body
  // is the status unless given.
  void RefuseRaw(std::string_view status, std::string_view body = {}) {
    auto wire = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, body.empty() ? status : body));
    ClearDeadline();
    asio::async_write(*stream_, asio::buffer(*wire),
                      [self = this->shared_from_this(), wire](const beast::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        self->CloseGracefully();
                      });
  }

  // ---- Closing ----

  void CloseGracefully() {
    if (closed_ || closing_) return;
    closing_ = true;
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerBeforeClose));
    // A pending watch goes on lingering when it completes.
    if (watch_ != Watch::kPending) Linger();
  }

  void Linger() {
    std::span<char> scratch = Scratch();
    Socket().async_read_some(
        asio::buffer(scratch.data(), scratch.size()),
        [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
          if (ec) return self->Close();
          self->Linger();
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_since.store(0, std::memory_order_relaxed);
    sweep_.conns.erase(this);
    ClearDeadline();
    if (handler_running_ && cancel_) cancel_->Cancel();
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  // First, so that it is destroyed last.
  Registration registration_;
  ServerState& server_;
  const TCPSocket::executor_type executor_;
  TCPSocket waiting_;             // the socket until the stream is made
  std::optional<Stream> stream_;  // made on the client's first byte
  DeadlineSweep& sweep_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  beast::flat_buffer buffer_;
  // The head the parser fills, and the request made from it: kept from one
  // request to the next (a request run by a worker is its own).
  RequestParser::Head head_;
  Request request_ = Request::Blank();
  std::optional<RequestParser> parser_;
  // A body of known length, read without the parser, and how much of it is
  // still to come.
  bool direct_ = false;
  uint64_t body_left_ = 0;
  // The body's time budget: bytes received, and time spent waiting for them
  // (the handler's own time between reads does not count).
  uint64_t body_bytes_ = 0;
  std::chrono::steady_clock::duration body_waited_{};
  std::chrono::steady_clock::time_point body_wait_start_{};
  bool timed_out_ = false;  // the last deadline passed and closed the socket
  // A request whose body is being read before its handler starts.
  struct Prebuffered {
    Prebuffered(Request r, std::string b) : req(std::move(r)), body(std::move(b)) {}
    Request req;
    std::string body;
    std::optional<Waiter> waiter;
  };
  std::unique_ptr<Prebuffered> prebuffered_;
  std::unique_ptr<char[]> scratch_;  // kScratchSize bytes, made when needed
  // kFilePiece bytes for the files a busy TLS connection sends, and the
  // part of them read but not yet encrypted.
  std::unique_ptr<char[]> file_piece_;
  size_t piece_at_ = 0;
  size_t piece_end_ = 0;
  const std::string remote_;

  // Per request; touched on the connection's thread only.
  std::shared_ptr<base::CancelSource> cancel_;
  // cancel_ was a quick request's, and nothing saw it: it may serve again.
  bool cancel_reusable_ = false;
  Exchange exchange_;
  bool handler_running_ = false;
  bool closing_ = false;  // reply sent, waiting for the client to hang up
  bool closed_ = false;
  bool idle_ = true;                                 // see SetIdle
  std::chrono::steady_clock::time_point idle_at_{};  // when it last became idle
  Watch watch_ = Watch::kIdle;
  // A quiet TLS connection's watch: its read is being cancelled to park it,
  // or it waits for the socket alone with its buffers given back.
  bool parking_ = false;
  bool parked_ = false;
};

}  // namespace

void StartConnection(ServerState& server, DeadlineSweep& sweep, TCPSocket socket,
                     std::string remote) {
  if (server.ssl) {
    std::make_shared<Conn<TLSStream>>(server, sweep, std::move(socket), std::move(remote))->Start();
  } else {
    std::make_shared<Conn<TCPSocket>>(server, sweep, std::move(socket), std::move(remote))->Start();
  }
}

}  // namespace korvalin::httpx::internal
