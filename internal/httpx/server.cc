// The socket side of the HTTP layer. Boost.Beast and Asio stay in this file:
// they are heavy to compile, and nothing outside needs them.
//
// Threads: every connection lives on one I/O thread (one io_context each);
// each request's handler runs on the worker pool. A worker that reads the
// body or writes the reply posts the operation to the connection's thread
// and waits.

#include "internal/httpx/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

// Boost 1.74's parser trips a false maybe-uninitialized warning under the
// sanitizers; it is theirs, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "internal/base/log.h"

namespace korvalin::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace internal {

// After a reply that closes the connection, unread request bytes are
// drained for this long so the kernel does not answer them with a reset
// that could destroy the reply in flight.
constexpr auto kLingerBeforeClose = std::chrono::seconds(1);
// Body bytes left unread by a handler are skipped up to this size to keep the
// connection; beyond it the connection closes.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// Bodies up to this size are copied next to their head and framing and go
// out in one write; larger ones are sent from where they are.
constexpr size_t kJoinedBody = 64 * 1024;

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view View(std::string_view s) { return {s.data(), s.size()}; }

// Parses one request straight into our own types; the body goes into
// whatever buffer the current read offers.
class RequestParser : public http::basic_parser<true> {
 public:
  void SetSink(std::span<char> sink) {
    sink_ = sink;
    filled = 0;
  }

  std::string method;
  std::string target;
  unsigned version = 11;
  Header header;
  size_t filled = 0;  // body bytes placed in the sink by the last read

 private:
  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int v, beast::error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    header.Add(View(name), View(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Put(beast::string_view body, beast::error_code& ec) {
    size_t room = sink_.size() - filled;
    if (room == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    std::memcpy(sink_.data() + filled, body.data(), n);
    filled += n;
    return n;
  }

  std::span<char> sink_;
};

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

// One blocking hand-off from a worker to a connection's thread.
class Waiter {
 public:
  void Complete(base::Result<size_t> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_ = true;
    cv_.notify_one();
  }
  base::Result<size_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Result<size_t> result_{size_t{0}};
};

// Runs handlers: grows up to `max` threads while work waits, and keeps them.
// An idle worker spins briefly before it sleeps: under load the next task
// usually comes within microseconds, and a sleeping thread costs two system
// calls and a context switch to wake.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(std::max(1, max)) {}
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Post(std::move_only_function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    if (tasks_.size() > idle_ && static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { Run(); });
    } else if (sleeping_ > 0 && tasks_.size() > spinning_) {
      lock.unlock();
      cv_.notify_one();
    }
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      if (tasks_.empty() && !stop_) Spin(lock);
      if (tasks_.empty() && !stop_) {
        ++sleeping_;
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        --sleeping_;
      }
      --idle_;
      if (tasks_.empty()) return;  // stopping
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_release);
      lock.unlock();
      task();
      task = nullptr;  // release what it holds before waiting again
      lock.lock();
    }
  }

  // Waits for a task without the lock and without sleeping, for a moment.
  void Spin(std::unique_lock<std::mutex>& lock) {
    ++spinning_;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
      __builtin_ia32_pause();
    }
    lock.lock();
    --spinning_;
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by mu_
  std::vector<std::thread> threads_;                   // guarded by mu_
  size_t idle_ = 0;                                    // guarded by mu_
  size_t spinning_ = 0;                                // guarded by mu_
  size_t sleeping_ = 0;                                // guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::atomic<size_t> queued_ = 0;                     // tasks_.size(), read without mu_
};

// What a response writer hands to its connection in one go. The last part
// is sent without waiting, so it owns its (small) body; every other part
// borrows the handler's bytes, which stay put while Transmit waits.
struct Outgoing {
  std::string head;  // status line and header lines, without the blank line
  bool chunked = false;
  bool needs_close = false;
  std::string owned_body;          // the last part's body
  std::string_view borrowed_body;  // any other part's body
  bool last = false;
  bool incomplete = false;

  std::string_view Body() const { return last ? std::string_view(owned_body) : borrowed_body; }
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // From a worker: sends `out`; waits for it unless it is the last part.
  virtual base::Result<void> Transmit(Outgoing out) = 0;
  // From a worker: the next body bytes.
  virtual base::Result<size_t> ReadBody(std::span<char> buffer) = 0;
  virtual void RefuseRest() = 0;
  // The handler threw: drop the connection.
  virtual void Abort() = 0;
  // Posted by the server.
  virtual void OnShutdown() = 0;
  virtual void ForceClose() = 0;
  // On the connection's own thread: closes it when its deadline has passed.
  virtual void CheckDeadline(std::chrono::steady_clock::time_point now) = 0;
};

// The connections of one I/O thread, whose deadlines one periodic sweep
// checks: cheaper than arming a timer (a system call) several times for
// every request. Touched on that thread only.
struct DeadlineSweep {
  explicit DeadlineSweep(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<ConnBase> conn, std::string_view method, unsigned version)
      : ResponseWriter(method),
        conn_(std::move(conn)),
        head_(method == "HEAD"),
        version_(version) {}

 private:
  base::Result<void> Send(const Part& part) override {
    Outgoing out;
    if (part.header) SerializeHead(part, &out);
    if (part.last) {
      out.owned_body.assign(part.body);
    } else {
      out.borrowed_body = part.body;
    }
    out.last = part.last;
    out.incomplete = part.incomplete;
    return conn_->Transmit(std::move(out));
  }

  void SerializeHead(const Part& part, Outgoing* out) {
    std::string& h = out->head;
    std::string_view text = StatusText(part.status);
    h = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, part.status,
                    text.empty() ? fmt::format("status code {}", part.status) : std::string(text));
    for (const auto& [key, values] : *part.header) {
      if (key == "Connection") {
        for (const std::string& v : values) out->needs_close |= (v == "close");
        continue;
      }
      if (key == "Transfer-Encoding") continue;  // framing is ours to choose
      for (const std::string& v : values) {
        h.append(key).append(": ");
        // A line break in a value would start a header of its own.
        for (char c : v) h.push_back(c == '\r' || c == '\n' ? ' ' : c);
        h.append("\r\n");
      }
    }
    bool has_length = part.header->Has("Content-Length");
    bool body_follows = BodyAllowedForStatus(part.status) && !head_;
    out->chunked = !has_length && body_follows && version_ >= 11;
    out->needs_close |= !has_length && body_follows && version_ < 11;
  }

  std::shared_ptr<ConnBase> conn_;
  bool head_;
  unsigned version_;
};

class ConnBody : public BodyReader {
 public:
  explicit ConnBody(std::shared_ptr<ConnBase> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<char> buffer) override { return conn_->ReadBody(buffer); }
  void RefuseRest() override { conn_->RefuseRest(); }

 private:
  std::shared_ptr<ConnBase> conn_;
};

// ---- Server state ----

struct ServerState {
  explicit ServerState(ServerOptions o) : options(std::move(o)), pool(options.max_handlers) {
    int threads = options.io_threads;
    if (threads <= 0) {
      threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 8);
    }
    // One context per thread: a connection stays on one thread, so its
    // operations need no strand and the threads never contend for a queue.
    for (int i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      sweeps.push_back(std::make_unique<DeadlineSweep>(*contexts.back()));
    }
    acceptor.emplace(contexts[0]->get_executor());
  }

  void Sweep(DeadlineSweep& sweep) {
    auto period = std::clamp<std::chrono::milliseconds>(options.read_header_timeout / 4,
                                                        std::chrono::milliseconds(10),
                                                        std::chrono::milliseconds(100));
    sweep.timer.expires_after(period);
    sweep.timer.async_wait([this, &sweep](const beast::error_code& ec) {
      if (ec) return;
      auto now = std::chrono::steady_clock::now();
      for (auto it = sweep.conns.begin(); it != sweep.conns.end();) {
        if (auto conn = it->second.lock()) {
          conn->CheckDeadline(now);
          ++it;
        } else {
          it = sweep.conns.erase(it);
        }
      }
      Sweep(sweep);
    });
  }

  void Register(ConnBase* conn, std::weak_ptr<ConnBase> weak, bool* refused) {
    std::lock_guard lock(mu);
    *refused = shutting_down;
    conns.emplace(conn, std::move(weak));
  }
  void Unregister(ConnBase* conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
    cv.notify_all();
  }
  bool ShuttingDown() const { return stopping.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<ConnBase>> LiveConns() {
    std::vector<std::shared_ptr<ConnBase>> live;
    for (auto& [raw, weak] : conns) {
      if (auto conn = weak.lock()) live.push_back(std::move(conn));
    }
    return live;
  }

  void DoAccept();
  void CloseListener();

  ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<DeadlineSweep>> sweeps;  // one per context
  std::atomic<size_t> next_context = 0;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;  // on contexts[0]
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;                // guarded by mu
  bool shutting_down = false;          // guarded by mu
  std::atomic<bool> stopping = false;  // shutting_down, for readers without mu
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;  // guarded by mu
};

bool IsHTTPParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category();
}

template <typename Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(internal::ServerState& server, DeadlineSweep& sweep, Stream stream, std::string remote,
       bool tls)
      : server_(server),
        stream_(std::move(stream)),
        sweep_(sweep),
        remote_(std::move(remote)),
        tls_(tls) {}

  ~Conn() override { server_.Unregister(this); }

  void Start() {
    bool refused = false;
    server_.Register(this, this->weak_from_this(), &refused);
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), refused] {
      self->sweep_.conns.emplace(self.get(), self);
      if (refused) return self->Close();
      self->SetDeadline(self->server_.options.read_header_timeout);
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        self->ReadHeader();
      } else {
        self->stream_.async_handshake(asio::ssl::stream_base::server,
                                      [self](const beast::error_code& ec) {
                                        if (ec) return self->Close();
                                        self->ReadHeader();
                                      });
      }
    });
  }

  // ---- From workers ----

  base::Result<void> Transmit(Outgoing out) override {
    if (out.last) {
      asio::post(stream_.get_executor(),
                 [self = this->shared_from_this(), out = std::move(out)]() mutable {
                   self->Write(std::move(out), nullptr);
                 });
      return {};
    }
    Waiter waiter;
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), out = std::move(out), &waiter]() mutable {
                 self->Write(std::move(out), &waiter);
               });
    auto done = waiter.Wait();
    if (!done) return std::unexpected(done.error());
    return {};
  }

  base::Result<size_t> ReadBody(std::span<char> buffer) override {
    Waiter waiter;
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), buffer, &waiter] {
      self->StartBodyRead(buffer, &waiter);
    });
    return waiter.Wait();
  }

  void RefuseRest() override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this()] { self->close_after_ = true; });
  }

  void Abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->handler_running_ = false;
      self->Close();
    });
  }

  void OnShutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->handler_running_) {
        if (self->cancel_) self->cancel_->Cancel();
        self->close_after_ = true;
      } else {
        self->Close();
      }
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  enum class Watch { kIdle, kPending, kData, kGone };

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  // ---- Deadlines ----

  void SetDeadline(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
  }

  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void CheckDeadline(std::chrono::steady_clock::time_point now) override {
    if (now < deadline_ || closed_) return;
    ClearDeadline();
    beast::error_code ignored;
    // Closing the socket ends whatever read or handshake is pending.
    Socket().close(ignored);
  }

  // ---- Reading requests ----

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(server_.options.max_header_bytes, UINT32_MAX)));
    // Each handler sets its own body limit. (Boost 1.74 mishandles an unset
    // limit against a Content-Length, so "none" is the largest value.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(stream_, buffer_, *parser_,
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
    Request req = Request::Make(p.method, "/");
    if (!req.SetTarget(p.method, p.target)) return RefuseRaw("400 Bad Request");
    req.Headers() = std::move(p.header);
    version_ = p.version;
    head_ = p.method == "HEAD";
    close_after_ = !p.keep_alive();
    expect_continue_ =
        version_ >= 11 && beast::iequals(View(req.Headers().Get("Expect")), "100-continue");
    continue_sent_ = false;
    head_sent_ = false;
    drain_ = false;
    watch_ = Watch::kIdle;
    if (parser_->is_done()) {
      req.SetContentLength(0);
    } else if (auto length = parser_->content_length()) {
      req.SetContentLength(static_cast<int64_t>(*length));
    } else {
      req.SetContentLength(-1);
    }
    req.SetRemoteAddr(remote_);
    req.SetTLS(tls_);
    // A source of its own rather than a child of a server-wide one: every
    // request would otherwise take the same lock twice. Shutdown reaches
    // each running request through its connection instead.
    cancel_ = std::make_shared<base::CancelSource>();
    if (server_.ShuttingDown()) cancel_->Cancel();
    req.SetToken(cancel_->Token());
    auto self = this->shared_from_this();
    req.SetBody(std::make_unique<ConnBody>(self));
    handler_running_ = true;
    if (parser_->is_done()) StartWatch();
    server_.pool.Post([self, cancel = cancel_, req = std::move(req)]() mutable {
      self->RunHandler(req);
      cancel->Cancel();
    });
  }

  void RunHandler(Request& req) {
    ConnWriter w(this->shared_from_this(), req.Method(), version_);
    try {
      server_.options.handler(w, req);
    } catch (const std::exception& e) {
      base::Logf("http: panic serving {}: {}", remote_, e.what());
      return Abort();
    } catch (...) {
      base::Logf("http: panic serving {}", remote_);
      return Abort();
    }
    (void)w.Finish();
  }

  // ---- Request bodies ----

  void StartBodyRead(std::span<char> buffer, Waiter* waiter) {
    if (closed_) return waiter->Complete(std::unexpected(ErrConnectionClosed));
    if (parser_->is_done()) return waiter->Complete(size_t{0});
    if (expect_continue_ && !continue_sent_ && !head_sent_) {
      // The client waits for this before it sends the body.
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          stream_, asio::buffer(kContinue.data(), kContinue.size()),
          [self = this->shared_from_this(), buffer, waiter](const beast::error_code& ec, size_t) {
            if (ec) return self->FailBodyRead(ec, waiter);
            self->DoBodyRead(buffer, waiter);
          });
      return;
    }
    DoBodyRead(buffer, waiter);
  }

  void DoBodyRead(std::span<char> buffer, Waiter* waiter) {
    parser_->SetSink(buffer);
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this(), buffer, waiter](beast::error_code ec, size_t) {
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return self->FailBodyRead(ec, waiter);
          size_t got = self->parser_->filled;
          if (got == 0 && !self->parser_->is_done()) return self->DoBodyRead(buffer, waiter);
          if (self->parser_->is_done()) self->StartWatch();
          waiter->Complete(got);
        });
  }

  void FailBodyRead(const beast::error_code& ec, Waiter* waiter) {
    close_after_ = true;
    if (!IsHTTPParseError(ec) || ec == http::error::partial_message) {
      // The client went away in the middle of its body.
      if (cancel_) cancel_->Cancel();
    }
    std::string text = ec == http::error::partial_message ? "unexpected EOF" : ec.message();
    waiter->Complete(base::Fail("read request body: " + text));
  }

  // ---- Noticing the client leave, and the next request ----

  // Once the body is read, the only bytes that can come are the next request
  // or the end of the connection; reading them now tells us at once when the
  // client goes away while its handler still runs.
  void StartWatch() {
    if (watch_ != Watch::kIdle || closed_) return;
    if (buffer_.size() > 0) {
      watch_ = Watch::kData;
      return;
    }
    watch_ = Watch::kPending;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](const beast::error_code& ec,
                                                              size_t n) { self->OnWatch(ec, n); });
  }

  void OnWatch(const beast::error_code& ec, size_t n) {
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
    watch_ = Watch::kIdle;
    SetDeadline(server_.options.read_header_timeout);
    ReadHeader();
  }

  // ---- Writing responses ----

  // One part on the wire: the framing before and after the body, and the
  // body itself, borrowed or owned by `out`.
  struct Wire {
    Outgoing out;
    std::string front;  // head, blank line, chunk size
    std::string back;   // chunk end, last chunk
    std::array<asio::const_buffer, 3> Buffers() const {
      return {asio::buffer(front), asio::buffer(out.Body()), asio::buffer(back)};
    }
  };

  void Write(Outgoing out, Waiter* waiter) {
    if (closed_) {
      if (waiter) waiter->Complete(std::unexpected(ErrConnectionClosed));
      return;
    }
    auto wire = std::make_shared<Wire>(Wire{.out = std::move(out), .front = {}, .back = {}});
    const Outgoing& o = wire->out;
    std::string_view body = o.Body();
    std::string& front = wire->front;
    if (!o.head.empty()) {
      head_sent_ = true;
      chunked_ = o.chunked;
      if (o.needs_close || server_.ShuttingDown()) close_after_ = true;
      if (o.last && !parser_->is_done() && !close_after_) {
        auto length = parser_->content_length_remaining();
        if (expect_continue_ && !continue_sent_) {
          close_after_ = true;  // the client is still waiting to send its body
        } else if (length && *length <= kMaxDrainBytes) {
          drain_ = true;
        } else {
          close_after_ = true;
        }
      }
      front.reserve(o.head.size() + 64 + (body.size() <= kJoinedBody ? body.size() : 0));
      front.append(o.head);
      if (close_after_) {
        front.append("Connection: close\r\n");
      } else if (version_ < 11) {
        front.append("Connection: keep-alive\r\n");
      }
      if (chunked_) front.append("Transfer-Encoding: chunked\r\n");
      front.append("\r\n");
    }
    if (chunked_ && !body.empty()) {
      front.append(fmt::format("{:x}\r\n", body.size()));
      wire->back.append("\r\n");
    }
    if (o.last) {
      if (chunked_) wire->back.append("0\r\n\r\n");
      if (o.incomplete) close_after_ = true;
      if (!parser_->is_done() && !drain_) close_after_ = true;
    }
    if (body.size() <= kJoinedBody) {
      // A short reply goes out as one piece: one system call, one TLS record.
      front.append(body);
      front.append(wire->back);
      wire->back.clear();
      wire->out.owned_body.clear();
      wire->out.borrowed_body = {};
    }
    asio::async_write(
        stream_, wire->Buffers(),
        [self = this->shared_from_this(), wire, waiter](const beast::error_code& ec, size_t) {
          if (ec) {
            if (self->cancel_) self->cancel_->Cancel();
            self->close_after_ = true;
          }
          if (waiter) {
            waiter->Complete(ec ? base::Result<size_t>(std::unexpected(ErrConnectionClosed))
                                : base::Result<size_t>(size_t{0}));
          }
          if (wire->out.last) self->AfterResponse(!ec);
        });
  }

  void AfterResponse(bool ok) {
    handler_running_ = false;
    if (closed_) return;
    if (!ok) return Close();
    if (close_after_ || server_.ShuttingDown()) return CloseGracefully();
    if (!parser_->is_done()) return Drain(0);
    StartWatch();
    switch (watch_) {
      case Watch::kData:
        return NextRequest();
      case Watch::kGone:
        return Close();
      case Watch::kPending:
        return SetDeadline(server_.options.idle_timeout);
      case Watch::kIdle:
        return Close();  // not reached: StartWatch leaves kIdle only when closed
    }
  }

  // Skips body bytes the handler left unread, so the connection can go on.
  void Drain(uint64_t skipped) {
    if (skipped > kMaxDrainBytes) return CloseGracefully();
    parser_->SetSink(scratch_);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this(), skipped](beast::error_code ec, size_t) {
                            if (ec == http::error::need_buffer) ec = {};
                            if (ec) return self->Close();
                            uint64_t got = self->parser_->filled;
                            if (!self->parser_->is_done()) return self->Drain(skipped + got);
                            self->drain_ = false;
                            self->AfterResponse(true);
                          });
  }

  // A reply that the server itself makes, before any handler runs.
  void RefuseRaw(std::string_view status) {
    auto wire = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, status));
    ClearDeadline();
    asio::async_write(stream_, asio::buffer(*wire),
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
    // A pending watch read goes on lingering when it completes.
    if (watch_ != Watch::kPending) Linger();
  }

  void Linger() {
    Socket().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                         const beast::error_code& ec, size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    sweep_.conns.erase(this);
    ClearDeadline();
    if (handler_running_ && cancel_) cancel_->Cancel();
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  internal::ServerState& server_;
  Stream stream_;
  DeadlineSweep& sweep_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::array<char, 16 * 1024> scratch_{};
  const std::string remote_;
  const bool tls_;

  // Per request; touched on the connection's thread only, except that version_ is fixed
  // before the handler starts.
  std::shared_ptr<base::CancelSource> cancel_;
  unsigned version_ = 11;
  bool head_ = false;
  bool handler_running_ = false;
  bool close_after_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool drain_ = false;
  bool closing_ = false;  // reply sent, waiting for the client to hang up
  bool closed_ = false;
  Watch watch_ = Watch::kIdle;
};

base::Result<tcp::endpoint> ParseListenAddress(std::string_view address, bool* dual_stack) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Failf("listen tcp {}: missing port in address", address);
  }
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return base::Failf("listen tcp {}: invalid port", address);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  *dual_stack = host.empty();
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code parse_error;
  auto ip = asio::ip::make_address(host, parse_error);
  if (parse_error) return base::Failf("listen tcp {}: bad address {}", address, host);
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace internal

using internal::ConnBase;
using internal::ParseListenAddress;

void internal::ServerState::DoAccept() {
  size_t index = next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size();
  acceptor->async_accept(
      *contexts[index], [this, index](const beast::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {
          // Out of descriptors and the like: wait a moment instead of spinning.
          base::Logf("http: Accept error: {}; retrying in 10ms", ec.message());
          auto retry = std::make_shared<asio::steady_timer>(acceptor->get_executor());
          retry->expires_after(std::chrono::milliseconds(10));
          retry->async_wait([this, retry](const beast::error_code&) {
            if (acceptor->is_open()) DoAccept();
          });
          return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        auto peer = socket.remote_endpoint(ignored);
        std::string remote = PeerText(peer);
        if (ssl) {
          using TLSStream = asio::ssl::stream<tcp::socket>;
          auto conn = std::make_shared<Conn<TLSStream>>(
              *this, *sweeps[index], TLSStream(std::move(socket), *ssl), std::move(remote), true);
          conn->Start();
        } else {
          auto conn = std::make_shared<Conn<tcp::socket>>(*this, *sweeps[index], std::move(socket),
                                                          std::move(remote), false);
          conn->Start();
        }
        DoAccept();
      });
}

void internal::ServerState::CloseListener() {
  beast::error_code ignored;
  acceptor->close(ignored);
}

// ---- Server ----

Server::Server(std::unique_ptr<internal::ServerState> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  if (!options.handler) return base::Fail("http: no handler");
  bool dual_stack = false;
  tcp::endpoint endpoint = TRY(ParseListenAddress(options.address, &dual_stack));
  std::string address = options.address;
  auto impl = std::make_unique<internal::ServerState>(std::move(options));
  if (impl->options.tls) {
    SSL_CTX* ctx = impl->options.tls->Context();
    SSL_CTX_up_ref(ctx);
    impl->ssl.emplace(ctx);
  }
  beast::error_code ec;
  auto fail = [&](std::string_view op) {
    return std::unexpected(base::Error::Os(fmt::format("listen tcp {}:", address), op, ec.value()));
  };
  impl->acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (endpoint.protocol() == tcp::v6()) {
    impl->acceptor->set_option(asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt");
  }
  impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl->port = impl->acceptor->local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

void Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->shutting_down) return;
    impl_->started = true;
  }
  for (size_t i = 0; i < impl_->contexts.size(); ++i) {
    asio::io_context& context = *impl_->contexts[i];
    impl_->work.push_back(asio::make_work_guard(context));
    asio::post(context, [impl = impl_.get(), i] { impl->Sweep(*impl->sweeps[i]); });
    impl_->io_threads.emplace_back([&context] { context.run(); });
  }
  asio::post(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->DoAccept(); });
}

base::Result<void> Server::Serve() {
  Start();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down; });
  return std::unexpected(ErrServerClosed);
}

base::Result<void> Server::Shutdown(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<ConnBase>> live;
  bool started;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    impl_->stopping = true;
    started = impl_->started;
    live = impl_->LiveConns();
    impl_->cv.notify_all();
  }
  if (started) {
    // The acceptor lives on its own thread; close it there and wait, so no
    // connection is accepted once this returns.
    std::promise<void> closed;
    asio::post(impl_->acceptor->get_executor(), [&] {
      impl_->CloseListener();
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    impl_->CloseListener();
  }
  for (auto& conn : live) conn->OnShutdown();
  live.clear();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->conns.empty(); })) {
    return std::unexpected(ErrShutdownTimeout);
  }
  return {};
}

void Server::Close() {
  (void)Shutdown(std::chrono::milliseconds(0));
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(impl_->mu);
    live = impl_->LiveConns();
  }
  for (auto& conn : live) conn->ForceClose();
}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(5));
  Close();
  {
    // Handlers still hold their connections; they must return before the
    // threads they use go away.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  impl_->work.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (std::thread& t : impl_->io_threads) t.join();
}

}  // namespace korvalin::httpx
