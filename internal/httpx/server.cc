// The listener and the server's life: binding, accepting up to the
// connection cap, the deadline sweeps, shutdown. The connections themselves
// are in connection.cc.

#include "internal/httpx/server.h"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <future>

#include "internal/base/log.h"
#include "internal/httpx/server_internal.h"

namespace korvalin::httpx {

namespace internal {

namespace {

using error_code = boost::system::error_code;

// Once this many connections have closed since the last peak, the memory
// they held goes back to the system: freed memory otherwise stays in the
// allocator's per-thread arenas for good.
constexpr size_t kTrimAfterClosed = 64;

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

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
  error_code parse_error;
  auto ip = asio::ip::make_address(host, parse_error);
  if (parse_error) return base::Failf("listen tcp {}: bad address {}", address, host);
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

WorkerPool::Limits PoolLimits(const ListenerOptions& options) {
  return {.max_threads = std::max(1, options.max_handlers),
          .keep_threads = 2,
          .idle_exit = std::chrono::seconds(10)};
}

}  // namespace

ServerState::ServerState(ListenerOptions o) : options(std::move(o)), pool(PoolLimits(options)) {
  options.max_connections = std::max(1, options.max_connections);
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

bool ServerState::Register(ConnBase* conn, std::weak_ptr<ConnBase> weak) {
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard lock(mu);
    conns.emplace(conn, Registered{.conn = std::move(weak)});
    peak_since_trim = std::max(peak_since_trim, conns.size());
    if (shutting_down) return false;
    if (conns.size() - evicting <= static_cast<size_t>(options.max_connections)) return true;
    // Over the cap: the connection idle the longest gives way; with none
    // idle the newcomer is refused. Claiming it keeps two newcomers from
    // choosing the same one, and fails when it became busy a moment ago.
    ConnBase* idle = OldestIdle(conn);
    int64_t since = idle != nullptr ? idle->idle_since.load(std::memory_order_relaxed) : 0;
    if (since == 0 || !idle->idle_since.compare_exchange_strong(since, 0)) {
      conn->idle_since.store(0, std::memory_order_relaxed);  // closing: never a victim
      return false;
    }
    Registered& chosen = conns[idle];
    chosen.evicted = true;
    ++evicting;
    victim = chosen.conn.lock();
  }
  // Outside mu: dropping the last reference destroys the connection, which
  // unregisters itself.
  if (victim) victim->Evict();
  return true;
}

void ServerState::Unregister(ConnBase* conn) {
  // Everything happens under mu: the destructor of Listener waits on it for
  // the last connection, and then takes this object away.
  std::lock_guard lock(mu);
  if (auto it = conns.find(conn); it != conns.end()) {
    if (it->second.evicted) --evicting;
    conns.erase(it);
  }
  cv.notify_all();
  if (shutting_down) return;
  if (!trim_queued && peak_since_trim >= conns.size() + kTrimAfterClosed) {
    trim_queued = true;
    pool.Post([this] { TrimMemory(); });
  }
}

void ServerState::KeptAfterEviction(ConnBase* conn) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(conn); it != conns.end() && it->second.evicted) {
    it->second.evicted = false;
    --evicting;
  }
}

ConnBase* ServerState::OldestIdle(const ConnBase* except) {
  ConnBase* oldest = nullptr;
  int64_t oldest_since = 0;
  for (const auto& [conn, registered] : conns) {
    const int64_t since = conn->idle_since.load(std::memory_order_relaxed);
    if (conn == except || since == 0) continue;
    if (oldest == nullptr || since < oldest_since) {
      oldest = conn;
      oldest_since = since;
    }
  }
  return oldest;
}

void ServerState::TrimMemory() {
  std::unique_lock lock(mu);
  // Connections that close while a trim runs are covered by the next round.
  while (peak_since_trim >= conns.size() + kTrimAfterClosed) {
    peak_since_trim = conns.size();
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
  trim_queued = false;
}

std::vector<std::shared_ptr<ConnBase>> ServerState::LiveConns() {
  std::vector<std::shared_ptr<ConnBase>> live;
  for (auto& [raw, registered] : conns) {
    if (auto conn = registered.conn.lock()) live.push_back(std::move(conn));
  }
  return live;
}

void ServerState::DoAccept() {
  size_t index = next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size();
  acceptor->async_accept(*contexts[index], [this, index](const error_code& ec, TCPSocket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      base::Logf("http: Accept error: {}; retrying in 10ms", ec.message());
      auto retry = std::make_shared<asio::steady_timer>(acceptor->get_executor());
      retry->expires_after(std::chrono::milliseconds(10));
      retry->async_wait([this, retry](const error_code&) {
        if (acceptor->is_open()) DoAccept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    std::string remote = PeerText(socket.remote_endpoint(ignored));
    StartConnection(*this, *sweeps[index], std::move(socket), std::move(remote));
    DoAccept();
  });
}

void ServerState::CloseListener() {
  error_code ignored;
  acceptor->close(ignored);
}

void ServerState::Sweep(DeadlineSweep& sweep) {
  auto period = std::clamp<std::chrono::milliseconds>(options.read_header_timeout / 4,
                                                      std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(100));
  sweep.timer.expires_after(period);
  sweep.timer.async_wait([this, &sweep](const error_code& ec) {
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

}  // namespace internal

using internal::ConnBase;

// ---- Listener ----

Listener::Listener(std::unique_ptr<internal::ServerState> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Listener>> Listener::Listen(ListenerOptions options) {
  if (!options.handler) return base::Fail("http: no handler");
  bool dual_stack = false;
  internal::tcp::endpoint endpoint =
      TRY(internal::ParseListenAddress(options.address, &dual_stack));
  std::string address = options.address;
  auto impl = std::make_unique<internal::ServerState>(std::move(options));
  if (impl->options.tls) {
    SSL_CTX* ctx = impl->options.tls->Context();
    SSL_CTX_up_ref(ctx);
    impl->ssl.emplace(ctx);
  }
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    return std::unexpected(base::Error::Os(fmt::format("listen tcp {}:", address), op, ec.value()));
  };
  auto& acceptor = *impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (endpoint.protocol() == internal::tcp::v6()) {
    acceptor.set_option(internal::asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.set_option(internal::tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(internal::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl->port = acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

int Listener::Port() const { return impl_->port; }

void Listener::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->shutting_down) return;
    impl_->started = true;
  }
  for (size_t i = 0; i < impl_->contexts.size(); ++i) {
    internal::asio::io_context& context = *impl_->contexts[i];
    impl_->work.push_back(internal::asio::make_work_guard(context));
    internal::asio::post(context, [impl = impl_.get(), i] { impl->Sweep(*impl->sweeps[i]); });
    impl_->io_threads.emplace_back([&context] { context.run(); });
  }
  internal::asio::post(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->DoAccept(); });
}

base::Result<void> Listener::Serve() {
  Start();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down; });
  return std::unexpected(ErrServerClosed);
}

base::Result<void> Listener::Shutdown(std::chrono::milliseconds timeout) {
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
    internal::asio::post(impl_->acceptor->get_executor(), [&] {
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

void Listener::Close() {
  // No grace period: the connections still open are cut right below.
  (void)Shutdown(std::chrono::milliseconds(0));
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(impl_->mu);
    live = impl_->LiveConns();
  }
  for (auto& conn : live) conn->ForceClose();
}

Listener::~Listener() {
  // Past the grace period Close cuts whatever is left.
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
