// A tiny server for load tests with wrk: every request gets the same
// 200-byte body. Usage: httpx_bench_server ADDRESS [CERT_PEM KEY_PEM]
// Prints the bound port, then serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/process.h"
#include "internal/httpx/server.h"

int main(int argc, char** argv) {
  using namespace korvalin;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: httpx_bench_server ADDRESS [CERT_PEM KEY_PEM]\n");
    return 2;
  }
  base::IgnoreSigpipe();
  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  static const std::string kBody(200, 'k');
  httpx::ServerOptions options;
  options.address = argv[1];
  if (const char* threads = std::getenv("HTTPX_BENCH_IO_THREADS"))
    options.io_threads = std::atoi(threads);
  options.handler = [](httpx::ResponseWriter& w, httpx::Request&) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(kBody);
  };
  if (argc == 4) {
    auto tls = httpx::TlsConfig::FromPemFiles(argv[2], argv[3]);
    if (!tls) {
      std::fprintf(stderr, "%s\n", tls.error().Message().c_str());
      return 1;
    }
    options.tls = std::make_shared<httpx::TlsConfig>(std::move(*tls));
  }
  auto server = httpx::Server::Listen(std::move(options));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", (*server)->Port());
  std::fflush(stdout);
  (*server)->Start();
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}
