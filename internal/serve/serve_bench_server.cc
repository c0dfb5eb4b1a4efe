// The /v1 chain behind a real listener, for load tests with wrk.
// Usage: serve_bench_server DATA_DIR TOKEN ADDRESS [CERT_PEM KEY_PEM]
// Prints the bound port, then serves until SIGINT or SIGTERM.

#include <cstdio>
#include <string>

#include "internal/httpx/bench_server.h"
#include "internal/serve/serve.h"

int main(int argc, char** argv) {
  using namespace korvalin;
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: serve_bench_server DATA_DIR TOKEN ADDRESS [CERT_PEM KEY_PEM]\n");
    return 2;
  }
  // Before the server starts any thread.
  const sigset_t stop = httpx::bench::BlockStopSignals();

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

  httpx::ListenerOptions listen;
  listen.address = argv[3];
  listen.handler = (*server)->ApiHandler();
  listen.quick = (*server)->ApiQuickHandler();
  const int status = httpx::bench::ServeUntilStopped(
      std::move(listen), stop, argc == 6 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
  (void)(*server)->Close();  // the benchmark is over: nothing left to save
  return status;
}
