#pragma once

// TLS over a connection's TCP socket. OpenSSL reads and writes through a
// small BIO of our own: received records wait in one read-ahead buffer
// (several records per socket read), and a write's records go straight from
// OpenSSL's buffer to the socket, kept back only when the socket is full. Asio's own stream copies
// every byte twice more, through a BIO pair and its buffers, and keeps about 68 KB of them per
// connection for good. Private to httpx; included by connection.cc alone.

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace korvalin::httpx::internal {

// A connection's socket. It names its I/O thread's context outright rather
// than through Asio's type-erased executor: every operation copies, tracks
// and destroys the executor several times, and each of those was a call
// through a table of functions.
using TCPSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class TLSStream {
 public:
  using error_code = boost::system::error_code;
  using executor_type = TCPSocket::executor_type;
  using next_layer_type = TCPSocket;
  using lowest_layer_type = TCPSocket;

  // A server-side stream over `socket`, with the settings of `ctx`.
  TLSStream(TCPSocket socket, SSL_CTX* ctx);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  TCPSocket& next_layer() { return socket_; }
  TCPSocket& lowest_layer() { return socket_; }

  // Whether a read may complete without the socket: received bytes wait in
  // the read-ahead buffer or decrypted ones inside OpenSSL.
  bool Buffered() const;
  // Whether nothing is buffered either way and nothing is being sent: a
  // pending read only waits for the socket, and may be cancelled to Release.
  bool Quiet() const { return !Buffered() && out_.empty() && !sending_now_; }
  // Hands back the buffers (ours and OpenSSL's) while they are empty, for a
  // connection that stays idle.
  void Release();

  template <typename Handler>
  auto async_handshake(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code)>(
        Op<false>{this, Kind::kHandshake, nullptr, 0}, handler, socket_);
  }

  // Reads into the first non-empty buffer of `buffers`, as many records as
  // have arrived.
  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_compose<Handler, void(error_code, size_t)>(
        Op<true>{this, Kind::kRead, first.data(), first.size()}, handler, socket_);
  }

  // The most plaintext one write takes: a few records, then the next turn.
  static constexpr size_t kWriteTurn = 64 * 1024;

  // Encrypts up to kWriteTurn bytes of `buffers` and sends them; completes
  // once they are all on their way. The plaintext is not read again once
  // this returns.
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      total += boost::asio::const_buffer(*it).size();
    }
    total = std::min(total, kWriteTurn);
    size_t taken = 0;
    error_code ec;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && taken < total && !ec; ++it) {
      boost::asio::const_buffer b = *it;
      const size_t n = std::min(b.size(), total - taken);
      if (n > 0) ec = Encrypt(b.data(), n, taken + n < total);
      if (!ec) taken += n;
    }
    if (!ec && taken >= kRecord) FreeRecordBuffers();
    return boost::asio::async_compose<Handler, void(error_code, size_t)>(
        Op<true>{this, Kind::kWrite, nullptr, taken, ec}, handler, socket_);
  }

  // Encrypts `data` a record at a time, each sent straight from OpenSSL's
  // buffer, while the socket takes them whole; stops after the first record
  // it does not (its rest waits for async_flush), so nothing is encrypted
  // ahead of a slow reader. Returns the bytes taken. Each record goes out at
  // once: holding records back to fill larger packets cost more (in the
  // kernel's pacing) than it saved.
  size_t EncryptWhileWritable(const void* data, size_t size, error_code* ec);
  // Whether encrypted bytes still wait for the socket.
  bool Pending() const { return !out_.empty() || sending_now_; }
  // Sends the bytes that wait; completes once they are on their way.
  template <typename Handler>
  auto async_flush(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, size_t)>(
        Op<true>{this, Kind::kWrite, nullptr, 0}, handler, socket_);
  }

 private:
  // Plaintext per record: each write says on its own whether more follow.
  static constexpr size_t kRecord = 16 * 1024;

  enum class Kind { kHandshake, kRead, kWrite };

  // What one try of an operation, without the socket, came to.
  struct Attempt {
    bool needs_input = false;
    size_t n = 0;
    error_code ec;
  };

  friend int TLSStreamBioRead(struct bio_st* bio, char* out, int size);
  friend int TLSStreamBioWrite(struct bio_st* bio, const char* in, int size);

  Attempt Try(Kind kind, void* data, size_t size);
  // Encrypts `size` bytes; `more` says that more bytes of the same write
  // follow at once.
  error_code Encrypt(const void* data, size_t size, bool more);
  // After a write of a record or more: OpenSSL's record buffers go back, so
  // that the next such write, of whichever connection of this thread, makes
  // its records in the memory this one used, still in the core's cache,
  // rather than in buffers of its own long gone from it.
  void FreeRecordBuffers();
  // OpenSSL's records of a write: straight to the socket when nothing is
  // waiting to go before them; else, and whatever the socket does not take
  // now, kept in out_ for the operation to send.
  void Output(const char* data, size_t size);
  // Where the next socket read goes: the free end of the read-ahead buffer.
  boost::asio::mutable_buffer InputRoom();
  void Received(size_t n) { in_end_ += n; }
  // Whether output waits and no other operation is sending: `sending_` gets
  // it then.
  bool TakeOutput();
  bool HasOutput() const { return !out_.empty(); }

  // Handshake, read or write: tries the TLS step, sends what it produced and
  // reads more records while it asks for them. A write's bytes were
  // encrypted before it started; it only sends them.
  template <bool kWithSize>
  struct Op {
    TLSStream* s;
    Kind kind;
    void* data;
    size_t size;
    error_code early = {};  // a write that failed to encrypt
    enum class State {
      kStart,
      kSending,
      kReading,
      kFinishing,
      kWaiting,
      kImmediate
    } state = State::kStart;
    Attempt result = {};

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      switch (state) {
        case State::kStart:
          if (kind == Kind::kWrite) {
            result = {false, early ? 0 : size, early};
            return Finish(self);
          }
          break;
        case State::kSending:
          s->Sent();
          if (ec) return Complete(self, ec, 0);
          break;
        case State::kReading:
          if (ec == boost::asio::error::eof) {
            // The peer closed without a close_notify, as Asio reports it.
            ec = boost::asio::ssl::error::stream_truncated;
          }
          if (ec) return Complete(self, ec, 0);
          s->Received(n);
          break;
        case State::kFinishing:
          s->Sent();
          if (ec) return Complete(self, ec, 0);
          return Complete(self, result.ec, result.n);
        case State::kWaiting:
          return Finish(self);
        case State::kImmediate:
          return Complete(self, result.ec, result.n);
      }
      const Attempt a = s->Try(kind, data, size);
      if (a.needs_input) {
        if (s->TakeOutput()) {
          state = State::kSending;
          return boost::asio::async_write(s->socket_, boost::asio::buffer(s->sending_),
                                          std::move(self));
        }
        state = State::kReading;
        return s->socket_.async_read_some(s->InputRoom(), std::move(self));
      }
      result = a;
      if (s->HasOutput()) return Finish(self);
      if (state == State::kStart) {
        // A handler never runs inside the call that started its operation.
        state = State::kImmediate;
        return boost::asio::post(s->socket_.get_executor(), std::move(self));
      }
      Complete(self, a.ec, a.n);
    }

    // Sends what the operation produced, then completes.
    template <typename Self>
    void Finish(Self& self) {
      if (s->sending_now_) {
        // Another operation is sending, maybe with this one's bytes: they
        // are on the wire only once it is done.
        state = State::kWaiting;
        return boost::asio::post(s->socket_.get_executor(), std::move(self));
      }
      if (!s->TakeOutput()) {
        state = State::kImmediate;
        return boost::asio::post(s->socket_.get_executor(), std::move(self));
      }
      state = State::kFinishing;
      boost::asio::async_write(s->socket_, boost::asio::buffer(s->sending_), std::move(self));
    }

    template <typename Self>
    void Complete(Self& self, error_code ec, size_t n) {
      if constexpr (kWithSize) {
        self.complete(ec, n);
      } else {
        (void)n;  // the operation answers without a size
        self.complete(ec);
      }
    }
  };

  void Sent() {
    sending_.clear();
    sending_now_ = false;
  }

  TCPSocket socket_;
  SSL* ssl_ = nullptr;
  // Received bytes not yet taken by OpenSSL: in_[in_begin_, in_end_).
  std::unique_ptr<char[]> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  std::vector<char> out_;      // records made, not yet sending
  std::vector<char> sending_;  // records on their way to the socket
  bool sending_now_ = false;
  // While Encrypt runs: records go straight to the socket, and more of them
  // follow this one (the kernel then holds them to send together).
  bool direct_ = false;
  bool more_ = false;
};

}  // namespace korvalin::httpx::internal
