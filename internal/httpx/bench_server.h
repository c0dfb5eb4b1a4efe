#pragma once

// What the load-test servers share: the stop signals blocked before any
// thread starts, then a listener (TLS when PEM files are given) that prints
// its port and serves until SIGINT or SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "internal/base/process.h"
#include "internal/httpx/server.h"

namespace korvalin::httpx::bench {

// Call first: threads inherit the mask, so only the waiting thread takes the
// signals.
inline sigset_t BlockStopSignals() {
  base::IgnoreSigpipe();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Listens with `options` (TLS from the two files when both are given),
// prints the port, serves until a stop signal and shuts down. The exit
// status of the program.
inline int ServeUntilStopped(ListenerOptions options, const sigset_t& stop,
                             const char* cert_pem = nullptr, const char* key_pem = nullptr) {
  if (cert_pem != nullptr && key_pem != nullptr) {
    auto tls = TLSConfig::FromPemFiles(cert_pem, key_pem);
    if (!tls) {
      std::fprintf(stderr, "%s\n", tls.error().Message().c_str());
      return 1;
    }
    options.tls = std::make_shared<TLSConfig>(std::move(*tls));
  }
  auto server = Listener::Listen(std::move(options));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", (*server)->Port());
  std::fflush(stdout);
  (*server)->Start();
  int sig = 0;
  sigwait(&stop, &sig);
  // A connection still open after the grace period is cut: the run is over.
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}

}  // namespace korvalin::httpx::bench
