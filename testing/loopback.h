#pragma once

// Loopback TCP for tests and benchmarks that talk to a server on this
// machine: a port that is free, and a connection to one. Nothing here
// touches any other interface.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace korvalin::fixtures {

namespace loopback_internal {

inline sockaddr_in Address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace loopback_internal

// A loopback port that is free and stays this process's alone; 0 when none
// could be had.
//
// Tests run side by side, each starting servers on ports they pick before the
// server binds. A port the kernel hands out for bind(0) can go to another test
// or to any outgoing connection in that gap, and a second server on it then
// fails while the first one answers in its place. So ports come from below the
// kernel's ephemeral range, and each is claimed for the life of this process
// by an abstract Unix socket named after it: another test process cannot claim
// it, and the claim ends by itself when the process exits.
inline int FreeLoopbackPort() {
  constexpr int kFirst = 20000, kCount = 12000;  // ends below 32768
  static std::atomic<int> next = kFirst + static_cast<int>(::getpid() * 7919 % kCount);
  for (int tries = 0; tries < kCount; ++tries) {
    const int port = kFirst + (next.fetch_add(1) - kFirst) % kCount;
    const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim < 0) return 0;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // Abstract namespace: the name starts with a NUL byte.
    const int len =
        std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "korvalin-test-port-%d", port);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(claim, reinterpret_cast<sockaddr*>(&name), size) != 0) {
      ::close(claim);  // another test process holds it
      continue;
    }
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_internal::Address(port);
    const bool free =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (free) return port;  // `claim` stays open until the process exits
    ::close(claim);
  }
  return 0;
}

// A TCP connection to 127.0.0.1:`port`, or -1. With `wait` false the socket
// is non-blocking and its connection may still be on its way.
inline int DialLoopback(int port, bool wait = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback_internal::Address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace korvalin::fixtures
