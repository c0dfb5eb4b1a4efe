#pragma once

// What a handler's worker thread sees of a connection: the response writer
// and the body reader, which hand each operation to the connection's I/O
// thread and wait for it. Private to httpx; free of Asio and Beast.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/httpx/httpx.h"

namespace korvalin::httpx::internal {

// Body bytes left unread by a handler are skipped up to this size to keep the
// connection; beyond it the connection closes.
inline constexpr uint64_t kMaxDrainBytes = 256 * 1024;

// What a response writer hands to its connection in one go. The last part
// is sent without waiting, so it owns its (small) body; every other part
// borrows the handler's bytes, which stay put while Transmit waits.
struct Outgoing {
  std::string head;  // status line and header lines, without the blank line
  bool chunked = false;
  bool needs_close = false;
  // The last part's body, from `body_offset` on: the bytes before it are
  // room for the framing, which then goes out with the body without moving it.
  std::string owned_body;
  size_t body_offset = 0;
  std::string_view borrowed_body;  // any other part's body
  // Bytes of an open file that follow the body. In the last part only when
  // it is a gathered reply, which then holds the file open itself.
  int file_fd = -1;
  int64_t file_offset = 0;
  int64_t file_length = 0;
  base::Fd file_hold;
  bool last = false;
  bool incomplete = false;

  std::string_view Body() const {
    return last ? std::string_view(owned_body).substr(body_offset) : borrowed_body;
  }
  bool HasFile() const { return file_fd >= 0; }
};

// The request in progress on a connection, as far as HTTP/1.1 framing and
// keep-alive go: how each part of the reply is framed on the wire and
// whether the connection stays open after it. Touched on the connection's
// thread only, except that `version` is fixed before the handler starts.
struct Exchange {
  // One part on the wire: the framing before and after the body, and the
  // body itself, borrowed or owned by `out`.
  struct Wire {
    Outgoing out;
    std::string front;  // head, blank line, chunk size
    std::string back;   // chunk end, last chunk
  };

  // Starts a request of HTTP/1.`version % 10` that asked to keep the
  // connection or not, and maybe for "100 Continue".
  void Begin(unsigned request_version, bool keep_alive, bool wants_continue);
  // Frames `out`. `body_done` says whether the request body was read to its
  // end, and `body_left` how much of it is still to come when that is known.
  // The framing before the body is made in `front`'s memory.
  Wire Frame(Outgoing out, bool body_done, std::optional<uint64_t> body_left, bool shutting_down,
             std::string front = {});
  // Whether the client waits for "100 Continue" before it sends its body.
  bool ContinueDue() const { return expect_continue && !continue_sent && !head_sent; }

  unsigned version = 11;
  bool close_after = false;
  bool expect_continue = false;
  bool continue_sent = false;
  bool head_sent = false;
  bool chunked = false;
  bool drain = false;  // unread body bytes are to be skipped after the reply
};

// One connection, as its handler and the server reach it from other threads.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // At the connection cap, the connection idle the longest makes room for a
  // new one: closes it on its own thread unless it has become busy since.
  virtual void Evict() = 0;
  // From a worker: sends `out`; waits for it unless it is the last part.
  virtual base::Result<void> Transmit(Outgoing out) = 0;
  // On the connection's own thread (a quick handler's whole reply): starts
  // sending the last part `out` at once.
  virtual void TransmitHere(Outgoing out) = 0;
  // On the connection's own thread: memory a reply of that thread left
  // once it went out, for the head and body of the next (emptied strings).
  virtual void TakeReplyMemory(std::string* /*head*/, std::string* /*body*/) {}
  // Whether Transmit takes parts with a file (plain TCP: sendfile).
  virtual bool SendsFiles() const = 0;
  // From a worker: the next body bytes; with `full`, as many as fill
  // `buffer` unless the body ends first.
  virtual base::Result<size_t> ReadBody(std::span<char> buffer, bool full) = 0;
  virtual void RefuseRest() = 0;
  // The handler threw: drop the connection.
  virtual void Abort() = 0;
  // Posted by the server.
  virtual void OnShutdown() = 0;
  virtual void ForceClose() = 0;
  // On the connection's own thread: closes it when its deadline has passed.
  virtual void CheckDeadline(std::chrono::steady_clock::time_point now) = 0;

  // Since when the connection has been idle (silent since it was accepted,
  // or waiting for its next request), in steady-clock nanoseconds; 0 while
  // it is busy, and once it was chosen to make room. Set by its own thread;
  // read and claimed by the acceptor. Here rather than in the connection
  // itself so that it outlives the connection's own members.
  std::atomic<int64_t> idle_since{0};
};

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One blocking hand-off from a worker to a connection's thread; or, made
// with `then`, a completion that runs on the connection's thread itself.
class Waiter {
 public:
  Waiter() = default;
  explicit Waiter(std::function<void(base::Result<size_t>)> then) : then_(std::move(then)) {}
  void Complete(base::Result<size_t> result);
  // From the connection's thread, to a waiter made without `then`: runs
  // `task` on the waiting thread, which is idle anyway (work that may block
  // for a while, handed back by posting to the connection).
  void Hand(std::move_only_function<void()> task);
  base::Result<size_t> Wait();

 private:
  std::function<void(base::Result<size_t>)> then_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::move_only_function<void()> task_;    // guarded by mu_
  bool done_ = false;                       // guarded by mu_
  base::Result<size_t> result_{size_t{0}};  // guarded by mu_
};

// The response writer of a request that arrived on `conn`: frames each part
// for the wire (HTTP/1.0 or 1.1, chunked when no length is known) and
// transmits it.
//
// A writer that `gathers` (a quick handler's, on the I/O thread itself, which
// must never wait for that thread) keeps every part and transmits the whole
// reply as one last part. It takes one file, last: the reply keeps a
// descriptor of its own, and the file's bytes follow once the handler is done.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<ConnBase> conn, std::string_view method, unsigned version,
             bool gather = false);

 private:
  base::Result<void> Send(const Part& part) override;
  bool SendsFiles() const override { return conn_->SendsFiles(); }
  void SerializeHead(const Part& part, Outgoing* out) const;
  // `n` more bytes at the end of the gathered body, to be filled.
  char* GatheredBodyRoom(size_t n);
  // Reads the gathered file into the gathered body, when more follows it.
  base::Result<void> GatheredFileIntoBody();

  std::shared_ptr<ConnBase> conn_;
  bool head_;
  unsigned version_;
  bool gather_;
  std::span<char> LendRoom(size_t n) override;

  Outgoing gathered_;  // the reply so far, when gathering
  // Room lent for the body, behind space for the head and the framing; it
  // becomes the reply's body when it comes back whole as the first one.
  std::string lent_;
};

// The body of a request that arrived on `conn`: the bytes read before the
// handler started, then the rest read on demand.
class ConnBody : public BodyReader {
 public:
  explicit ConnBody(std::shared_ptr<ConnBase> conn, std::string front = {})
      : conn_(std::move(conn)), front_(std::move(front)) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    if (const size_t n = TakeFront(buffer); n > 0) return n;
    return conn_->ReadBody(buffer, false);
  }
  base::Result<size_t> ReadFull(std::span<char> buffer) override {
    const size_t n = TakeFront(buffer);
    if (n == buffer.size()) return n;
    auto more = conn_->ReadBody(buffer.subspan(n), true);
    if (!more) return more;
    return n + *more;
  }
  void RefuseRest() override { conn_->RefuseRest(); }

 private:
  size_t TakeFront(std::span<char> buffer) {
    const size_t n = std::min(buffer.size(), front_.size() - taken_);
    if (n > 0) std::memcpy(buffer.data(), front_.data() + taken_, n);
    taken_ += n;
    if (taken_ == front_.size() && !front_.empty()) {
      front_ = std::string();
      taken_ = 0;
    }
    return n;
  }

  std::shared_ptr<ConnBase> conn_;
  std::string front_;
  size_t taken_ = 0;
};

}  // namespace korvalin::httpx::internal
