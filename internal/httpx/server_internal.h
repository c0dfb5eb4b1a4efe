#pragma once

// The state a listening server shares with its connections: the I/O threads,
// the worker pool, the registry of open connections and the connection cap.
// Private to httpx. It brings in Asio, so only the two files that run
// sockets include it.
//
// Threads: every connection lives on one I/O thread (one io_context each);
// each request's handler runs on the worker pool. A worker that reads the
// body or writes the reply posts the operation to the connection's thread
// and waits.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/httpx/connection_internal.h"
#include "internal/httpx/server.h"
#include "internal/httpx/tls_stream.h"
#include "internal/httpx/worker_pool.h"

namespace korvalin::httpx::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The connections of one I/O thread, whose deadlines one periodic sweep
// checks: cheaper than arming a timer (a system call) several times for
// every request. Touched on that thread only.
struct DeadlineSweep {
  explicit DeadlineSweep(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
};

struct ServerState {
  explicit ServerState(ListenerOptions o);

  // ---- The registry of open connections (any thread) ----

  // Records a new connection; over the cap, the connection idle the longest
  // is evicted to make room. False when the new connection is to close at
  // once: the server is shutting down, or it is over the cap and no other
  // connection is idle.
  bool Register(ConnBase* conn, std::weak_ptr<ConnBase> weak);
  // The connection is gone; called as the last step of its destruction.
  void Unregister(ConnBase* conn);
  // From a connection told to make room that had become busy: it stays.
  void KeptAfterEviction(ConnBase* conn);
  bool ShuttingDown() const { return stopping.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<ConnBase>> LiveConns();  // call with mu held
  // On a worker: hands the memory of closed connections back to the system.
  void TrimMemory();
  // The connection idle the longest, other than `except`; null when none is
  // idle. Call with mu held.
  ConnBase* OldestIdle(const ConnBase* except);

  // ---- The listener (on the acceptor's thread) ----

  void DoAccept();
  void CloseListener();
  // Checks the deadlines of `sweep`'s connections every few milliseconds.
  void Sweep(DeadlineSweep& sweep);

  ListenerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<DeadlineSweep>> sweeps;  // one per context
  std::atomic<size_t> next_context = 0;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;  // on contexts[0]
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;                // guarded by mu
  bool shutting_down = false;          // guarded by mu
  std::atomic<bool> stopping = false;  // shutting_down, for readers without mu
  struct Registered {
    std::weak_ptr<ConnBase> conn;
    bool evicted = false;  // told to make room for a newer one, not gone yet
  };
  std::unordered_map<ConnBase*, Registered> conns;  // guarded by mu
  size_t evicting = 0;  // guarded by mu; entries of conns with `evicted` set
  // Open connections at their highest since memory was last handed back,
  // and whether a trim is on its way.
  size_t peak_since_trim = 0;  // guarded by mu
  bool trim_queued = false;    // guarded by mu

  // Last: its destructor runs the tasks still queued, which may use the rest.
  WorkerPool pool;
};

// Serves `socket`, just accepted, on the I/O thread that `sweep` belongs to.
void StartConnection(ServerState& server, DeadlineSweep& sweep, TCPSocket socket,
                     std::string remote);

}  // namespace korvalin::httpx::internal
