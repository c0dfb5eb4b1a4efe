#include "internal/httpx/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvalin::httpx::internal {

namespace {

// Received bytes read ahead of OpenSSL: about four full records per socket
// read. Larger was slower on loopback.
constexpr size_t kReadAhead = 64 * 1024;

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

// OpenSSL asks for record bytes: from the read-ahead buffer, or "retry" once
// it is empty (the stream then reads the socket).
int TLSStreamBioRead(BIO* bio, char* out, int size) {
  auto* s = static_cast<TLSStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t available = s->in_end_ - s->in_begin_;
  if (available == 0 || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(available, static_cast<size_t>(size));
  std::memcpy(out, s->in_.get() + s->in_begin_, n);
  s->in_begin_ += n;
  if (s->in_begin_ == s->in_end_) s->in_begin_ = s->in_end_ = 0;
  return static_cast<int>(n);
}

// OpenSSL hands over records to send: kept until the operation sends them.
int TLSStreamBioWrite(BIO* bio, const char* in, int size) {
  auto* s = static_cast<TLSStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  s->Output(in, static_cast<size_t>(size));
  return size;
}

namespace {

BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvalin socket");
    BIO_meth_set_read(m, TLSStreamBioRead);
    BIO_meth_set_write(m, TLSStreamBioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TLSStream::TLSStream(TCPSocket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return;  // every operation then fails
  BIO* bio = BIO_new(Method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // OpenSSL's record buffers stay while the connection is busy (allocating
  // them for every record costs more than the records' encryption on small
  // answers); Release hands them back once it has been idle for a while.
  SSL_set_accept_state(ssl_);
}

TLSStream::~TLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TLSStream::Buffered() const {
  return in_end_ > in_begin_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0);
}

void TLSStream::Release() {
  if (in_end_ == in_begin_) {
    in_.reset();
    in_begin_ = in_end_ = 0;
  }
  if (out_.empty()) out_.shrink_to_fit();
  if (!sending_now_) {
    sending_.clear();
    sending_.shrink_to_fit();
  }
  // OpenSSL refuses while a record is half read or unsent: its buffers then
  // stay until the next time.
  if (ssl_ != nullptr && SSL_free_buffers(ssl_) == 0) return;
}

boost::asio::mutable_buffer TLSStream::InputRoom() {
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
  if (in_begin_ > 0) {
    // A partial record waits at the back: it moves to the front.
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return boost::asio::buffer(in_.get() + in_end_, kReadAhead - in_end_);
}

bool TLSStream::TakeOutput() {
  if (out_.empty() || sending_now_) return false;
  std::swap(out_, sending_);
  sending_now_ = true;
  return true;
}

namespace {

boost::system::error_code SSLFailure(unsigned long code) {
  if (code == 0) return boost::asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

TLSStream::Attempt TLSStream::Try(Kind kind, void* data, size_t size) {
  if (ssl_ == nullptr) return {false, 0, boost::asio::error::no_memory};
  ERR_clear_error();
  int r = 0;
  switch (kind) {
    case Kind::kHandshake:
      r = SSL_do_handshake(ssl_);
      if (r == 1) return {};
      break;
    case Kind::kRead: {
      if (size == 0) return {};
      // Every record that has arrived, not just one: fewer hand-offs.
      size_t total = 0;
      while (total < size) {
        size_t got = 0;
        r = SSL_read_ex(ssl_, static_cast<char*>(data) + total, size - total, &got);
        if (r != 1) break;
        total += got;
      }
      if (total > 0) {
        ERR_clear_error();
        return {false, total, {}};
      }
      break;
    }
    case Kind::kWrite:
      return {};  // encrypted when it started
  }
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return {true, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {false, 0, boost::asio::error::eof};
    case SSL_ERROR_SSL:
      return {false, 0, SSLFailure(ERR_get_error())};
    default:
      return {false, 0, boost::asio::ssl::error::stream_truncated};
  }
}

void TLSStream::Output(const char* data, size_t size) {
  if (direct_ && out_.empty() && !sending_now_) {
    // Sent from OpenSSL's own buffer: no copy. The kernel holds a short
    // record that more follow at once (a head written apart from its body),
    // so that it leaves with them.
    ssize_t n;
    do {
      n = ::send(socket_.native_handle(), data, size,
                 MSG_DONTWAIT | MSG_NOSIGNAL | (more_ ? MSG_MORE : 0));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    }
    // A socket that takes no more now, or fails: the operation's own send
    // waits for it, or reports the failure.
  }
  out_.insert(out_.end(), data, data + size);
}

TLSStream::error_code TLSStream::Encrypt(const void* data, size_t size, bool more) {
  if (ssl_ == nullptr) return boost::asio::error::no_memory;
  ERR_clear_error();
  direct_ = true;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const size_t n = std::min(size, kRecord);
    // A full record goes out at once: held back for the next one, the
    // kernel copied the reply into the socket at about twice the cost (in
    // fresh page fragments) and the reader woke no sooner.
    more_ = (more || n < size) && n < kRecord;
    size_t written = 0;
    if (SSL_write_ex(ssl_, p, n, &written) != 1 || written != n) {
      direct_ = more_ = false;
      // The BIO takes every byte, so only a broken session fails here.
      return SSLFailure(ERR_get_error());
    }
    p += n;
    size -= n;
  }
  direct_ = more_ = false;
  return {};
}

void TLSStream::FreeRecordBuffers() {
  // Refused while a record is half read or unsent: the buffers then stay.
  if (ssl_ != nullptr && SSL_free_buffers(ssl_) == 0) return;
}

size_t TLSStream::EncryptWhileWritable(const void* data, size_t size, error_code* ec) {
  if (ssl_ == nullptr) {
    *ec = boost::asio::error::no_memory;
    return 0;
  }
  ERR_clear_error();
  direct_ = true;
  const char* p = static_cast<const char*>(data);
  size_t taken = 0;
  while (taken < size && !Pending()) {
    const size_t n = std::min(size - taken, kRecord);
    size_t written = 0;
    if (SSL_write_ex(ssl_, p + taken, n, &written) != 1 || written != n) {
      direct_ = false;
      *ec = SSLFailure(ERR_get_error());
      return taken;
    }
    taken += n;
  }
  direct_ = false;
  return taken;
}

}  // namespace korvalin::httpx::internal
