// A tiny server for load tests: every request gets the same body, 200 bytes
// by default (for wrk), or N MiB with --body-mb=N, sent the way the manifest
// endpoint sends its snapshot: Content-Length set, then one Write of bytes
// that outlive the request. With --sink, it reads each request's body and
// drops it, in 1 MiB pieces as uploads read theirs: the ceiling of an upload
// client.
// Usage: httpx_bench_server [--body-mb=N] [--sink] ADDRESS [CERT_PEM KEY_PEM]
// Prints the bound port, then serves until SIGINT or SIGTERM.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/httpx/bench_server.h"

namespace {

// Bytes that do not compress, so nothing on the way can shortcut them.
std::string MakeBody(size_t size) {
  std::string body(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvalin;
  size_t body_mb = 0;
  bool sink = false;
  int first = 1;
  for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
    const std::string_view arg = argv[first];
    if (arg.starts_with("--body-mb=")) {
      body_mb = std::strtoull(argv[first] + 10, nullptr, 10);
    } else if (arg == "--sink") {
      sink = true;
    } else {
      break;
    }
  }
  int rest = argc - first;
  if (rest != 1 && rest != 3) {
    std::fprintf(stderr,
                 "usage: httpx_bench_server [--body-mb=N] [--sink] ADDRESS [CERT_PEM KEY_PEM]\n");
    return 2;
  }
  const sigset_t stop = httpx::bench::BlockStopSignals();

  static const std::string kBody = body_mb > 0 ? MakeBody(body_mb << 20) : std::string(200, 'k');
  static const std::string kLength = std::to_string(kBody.size());
  httpx::ListenerOptions options;
  options.address = argv[first];
  if (const char* threads = std::getenv("HTTPX_BENCH_IO_THREADS"))
    options.io_threads = std::atoi(threads);
  options.handler = [body_mb, sink](httpx::ResponseWriter& w, httpx::Request& r) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    if (sink) {
      static thread_local std::unique_ptr<char[]> buffer(new char[1 << 20]);
      for (;;) {
        auto n = r.ReadFull(std::span<char>(buffer.get(), 1 << 20));
        if (!n) return httpx::WriteError(w, n.error().Message(), 400);
        if (*n == 0) break;
      }
      (void)w.Write("ok\n");  // a load generator that hung up counts its own errors
      return;
    }
    if (body_mb > 0) w.Headers().Set("Content-Length", kLength);
    (void)w.Write(kBody);  // a load generator that hung up counts its own errors
  };
  return httpx::bench::ServeUntilStopped(std::move(options), stop,
                                         rest == 3 ? argv[first + 1] : nullptr,
                                         rest == 3 ? argv[first + 2] : nullptr);
}
