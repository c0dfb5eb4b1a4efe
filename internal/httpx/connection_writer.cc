#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/httpx/connection_internal.h"

namespace korvalin::httpx::internal {

namespace {

// Bodies up to this size are copied next to their head and framing and go
// out in one write; larger ones are sent from where they are.
constexpr size_t kJoinedBody = 64 * 1024;
// What the framing adds to a head at most: the connection and transfer
// coding lines, the blank line, a chunk's size and the end of the last chunk.
constexpr size_t kFramingRoom = 128;
// The space left before a body read into lent room, for the head and the
// framing: a head longer than that makes the body move after all.
constexpr size_t kLentHeadRoom = 1024;

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

}  // namespace

void Exchange::Begin(unsigned request_version, bool keep_alive, bool wants_continue) {
  version = request_version;
  close_after = !keep_alive;
  expect_continue = version >= 11 && wants_continue;
  continue_sent = false;
  head_sent = false;
  drain = false;
}

Exchange::Wire Exchange::Frame(Outgoing out, bool body_done, std::optional<uint64_t> body_left,
                               bool shutting_down, std::string front_memory) {
  front_memory.clear();
  Wire wire{.out = std::move(out), .front = std::move(front_memory), .back = {}};
  const Outgoing& o = wire.out;
  std::string_view body = o.Body();
  const uint64_t body_size = body.size() + static_cast<uint64_t>(o.HasFile() ? o.file_length : 0);
  std::string& front = wire.front;
  if (!o.head.empty()) {
    head_sent = true;
    chunked = o.chunked;
    if (o.needs_close || shutting_down) close_after = true;
    if (o.last && !body_done && !close_after) {
      if (expect_continue && !continue_sent) {
        close_after = true;  // the client is still waiting to send its body
      } else if (body_left && *body_left <= kMaxDrainBytes) {
        drain = true;
      } else {
        close_after = true;
      }
    }
    // A body with room before it takes the framing there; front then only
    // holds it for a moment.
    const bool joins = body.size() <= kJoinedBody && !(o.last && o.body_offset > 0);
    front.reserve(o.head.size() + 64 + (joins ? body.size() : 0));
    front.append(o.head);
    if (close_after) {
      front.append("Connection: close\r\n");
    } else if (version < 11) {
      front.append("Connection: keep-alive\r\n");
    }
    if (chunked) front.append("Transfer-Encoding: chunked\r\n");
    front.append("\r\n");
  }
  if (chunked && body_size > 0) {
    front.append(fmt::format("{:x}\r\n", body_size));
    wire.back.append("\r\n");
  }
  if (o.last) {
    if (chunked) wire.back.append("0\r\n\r\n");
    if (o.incomplete) close_after = true;
    if (!body_done && !drain) close_after = true;
  }
  if (o.last && o.body_offset > 0 && front.size() <= o.body_offset && !o.HasFile()) {
    // The framing goes into the room before the body: the reply is then one
    // piece, without copying the body.
    Outgoing& out = wire.out;
    out.body_offset -= front.size();
    std::memcpy(out.owned_body.data() + out.body_offset, front.data(), front.size());
    out.owned_body.append(wire.back);
    front.clear();
    wire.back.clear();
  } else if (body.size() <= kJoinedBody) {
    // A short reply goes out as one piece: one system call, one TLS record.
    front.append(body);
    wire.out.owned_body.clear();
    wire.out.body_offset = 0;
    wire.out.borrowed_body = {};
    if (!o.HasFile()) {
      front.append(wire.back);
      wire.back.clear();
    }
  }
  return wire;
}

void Waiter::Complete(base::Result<size_t> result) {
  if (then_) {
    // The completion may destroy this waiter: it runs from a copy.
    auto then = std::move(then_);
    return then(std::move(result));
  }
  std::lock_guard lock(mu_);
  result_ = std::move(result);
  done_ = true;
  cv_.notify_one();
}

void Waiter::Hand(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  task_ = std::move(task);
  cv_.notify_one();
}

base::Result<size_t> Waiter::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return done_ || task_; });
    if (done_) return std::move(result_);
    std::move_only_function<void()> task = std::move(task_);
    task_ = nullptr;
    lock.unlock();
    task();
    lock.lock();
  }
}

ConnWriter::ConnWriter(std::shared_ptr<ConnBase> conn, std::string_view method, unsigned version,
                       bool gather)
    : ResponseWriter(method),
      conn_(std::move(conn)),
      head_(method == "HEAD"),
      version_(version),
      gather_(gather) {
  // A reply kept whole is made in the memory the last one left.
  if (gather_) conn_->TakeReplyMemory(&gathered_.head, &lent_);
}

base::Result<void> ConnWriter::Send(const Part& part) {
  if (gather_) {
    // Only a file that ends the reply follows it from the descriptor: one
    // that more bytes follow is read into the reply now.
    if (gathered_.HasFile() && (part.file_fd >= 0 || !part.body.empty())) {
      TRY(GatheredFileIntoBody());
    }
    if (part.header) SerializeHead(part, &gathered_);
    if (!part.body.empty() && !lent_.empty() && part.body.data() == lent_.data() + kLentHeadRoom &&
        gathered_.owned_body.empty() && gathered_.head.size() + kFramingRoom <= kLentHeadRoom) {
      // The body was read into the room lent for it: it stays there.
      lent_.resize(kLentHeadRoom + part.body.size());
      gathered_.owned_body = std::move(lent_);
      gathered_.body_offset = kLentHeadRoom;
      lent_.clear();
    } else if (!part.body.empty()) {
      std::memcpy(GatheredBodyRoom(part.body.size()), part.body.data(), part.body.size());
    }
    if (part.file_fd >= 0) {
      // The handler closes its descriptor when it returns, before the file
      // goes out: the reply holds one of its own.
      const int fd = ::fcntl(part.file_fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(base::Error::Os("dup", "file", errno));
      gathered_.file_hold.Reset(fd);
      gathered_.file_fd = fd;
      gathered_.file_offset = part.file_offset;
      gathered_.file_length = part.file_length;
    }
    if (!part.last) return {};
    gathered_.last = true;
    gathered_.incomplete = part.incomplete;
    // Gathering runs on the connection's thread: no need to post to it.
    conn_->TransmitHere(std::move(gathered_));
    return {};
  }
  Outgoing out;
  if (part.header) SerializeHead(part, &out);
  if (part.last) {
    out.owned_body.assign(part.body);
  } else {
    out.borrowed_body = part.body;
    out.file_fd = part.file_fd;
    out.file_offset = part.file_offset;
    out.file_length = part.file_length;
  }
  out.last = part.last;
  out.incomplete = part.incomplete;
  return conn_->Transmit(std::move(out));
}

char* ConnWriter::GatheredBodyRoom(size_t n) {
  std::string& body = gathered_.owned_body;
  if (body.empty()) {
    // Room for the head and the framing before the body, so that the
    // whole reply is one piece without moving the body once more.
    gathered_.body_offset = gathered_.head.size() + kFramingRoom;
    body.reserve(gathered_.body_offset + n + kFramingRoom);
    body.resize(gathered_.body_offset);
  }
  const size_t at = body.size();
  // Not zeroed: the caller fills all of it. (The size is the one asked for:
  // GCC 12's library hands the operation the grown capacity instead.)
  body.resize_and_overwrite(at + n, [size = at + n](char*, size_t) { return size; });
  return body.data() + at;
}

base::Result<void> ConnWriter::GatheredFileIntoBody() {
  Outgoing& g = gathered_;
  const size_t length = static_cast<size_t>(g.file_length);
  char* room = GatheredBodyRoom(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(g.file_fd, room + got, length - got, g.file_offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      g.owned_body.resize(g.owned_body.size() - (length - got));
      return std::unexpected(base::Error::Os("read", "file", err));
    }
    got += static_cast<size_t>(n);
  }
  g.file_hold.Reset();
  g.file_fd = -1;
  g.file_offset = g.file_length = 0;
  return {};
}

std::span<char> ConnWriter::LendRoom(size_t n) {
  // Only a reply kept whole, before any of its body, and one short enough to
  // be joined with its head anyway.
  if (!gather_ || !gathered_.owned_body.empty() || n > kJoinedBody) return {};
  // Not zeroed: the caller writes what it passes on.
  lent_.resize_and_overwrite(kLentHeadRoom + n + kFramingRoom,
                             [](char*, size_t size) { return size; });
  return {lent_.data() + kLentHeadRoom, n};
}

void ConnWriter::SerializeHead(const Part& part, Outgoing* out) const {
  std::string& h = out->head;
  h.reserve(512);
  h.assign(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char number[16];
  const std::string_view status(number,
                                std::to_chars(number, number + sizeof(number), part.status).ptr);
  h.append(status).push_back(' ');
  if (std::string_view text = StatusText(part.status); !text.empty()) {
    h.append(text);
  } else {
    h.append("status code ").append(status);
  }
  h.append("\r\n");
  for (const auto& [key, values] : *part.header) {
    if (key == "Connection") {
      for (const std::string& v : values) out->needs_close |= (v == "close");
      continue;
    }
    if (key == "Transfer-Encoding") continue;  // framing is ours to choose
    for (const std::string& v : values) {
      h.append(key).append(": ");
      const size_t value_at = h.size();
      h.append(v);
      // A line break in a value would start a header of its own.
      if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos) {
        for (size_t i = value_at; i < h.size(); ++i) {
          if (h[i] == '\r' || h[i] == '\n') h[i] = ' ';
        }
      }
      h.append("\r\n");
    }
  }
  bool has_length = part.header->Has("Content-Length");
  bool body_follows = BodyAllowedForStatus(part.status) && !head_;
  out->chunked = !has_length && body_follows && version_ >= 11;
  out->needs_close |= !has_length && body_follows && version_ < 11;
}

}  // namespace korvalin::httpx::internal
