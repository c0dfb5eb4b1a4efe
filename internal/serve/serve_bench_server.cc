// The /v1 chain behind a real listener, for load tests with wrk.
// Usage: serve_bench_server DATA_DIR TOKEN ADDRESS [CERT_PEM KEY_PEM]
// Prints the bound port, then serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <string>

#include "internal/base/process.h"
#include "internal/httpx/server.h"
#include "internal/serve/serve.h"

int main(int argc, char** argv) {
  using namespace korvalin;
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: serve_bench_server DATA_DIR TOKEN ADDRESS [CERT_PEM KEY_PEM]\n");
    return 2;
  }
  base::IgnoreSigpipe();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string data = argv[1];
  serve::Options options;
  options.store_path = data + "/state.db";
  options.thumbnail_dir = data + "/thumbnails";
  options.device_id = "bench";
  options.token = argv[2];
  options.allowed_roots = {data};
  auto server = serve::Server::New(std::move(options));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }

  httpx::ServerOptions listen;
  listen.address = argv[3];
  listen.handler = (*server)->ApiHandler();
  if (argc == 6) {
    auto tls = httpx::TlsConfig::FromPemFiles(argv[4], argv[5]);
    if (!tls) {
      std::fprintf(stderr, "%s\n", tls.error().Message().c_str());
      return 1;
    }
    listen.tls = std::make_shared<httpx::TlsConfig>(std::move(*tls));
  }
  auto http = httpx::Server::Listen(std::move(listen));
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", (*http)->Port());
  std::fflush(stdout);
  (*http)->Start();
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*http)->Shutdown(std::chrono::seconds(5));
  (void)(*server)->Close();
  return 0;
}
