// The daemon's resident memory under idle connections: the built korvalind
// serves HTTPS on loopback (its defaults otherwise), and this program reads
// its VmRSS and thread count from /proc
//   - at rest, after one health check;
//   - under a burst of silent TCP connections (5,000 by default) that never
//     send a byte, while a well-behaved client keeps asking for /v1/health;
//   - 1 s and 30 s after the burst's connections closed;
// then the same for idle TLS connections that each made one request and
// stay open on keep-alive (as many as the daemon's connection cap).
// Target: rest + 64 MB under a burst, within 16 MB of rest 30 s after it.
//
// Usage: serve_memory_bench KORVALIND [--silent=N] [--kept=N] [--after=SECONDS]
// Raises its own descriptor limit (the daemon inherits it) as far as the
// hard limit allows.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/spawn_child.h"
#include "testing/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "serve-memory-bench-token";
constexpr int64_t kBurstBudgetMB = 64;
constexpr int64_t kAfterBudgetMB = 16;

struct Usage {
  int64_t rss_mb = 0;
  int threads = 0;
};

Usage Measure(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  Usage usage;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) usage.rss_mb = std::atoll(line.c_str() + 6) / 1024;
    if (line.starts_with("Threads:")) usage.threads = std::atoi(line.c_str() + 8);
  }
  return usage;
}

// One TLS client connection (the daemon's certificate is self-signed).
class TLSClient {
 public:
  explicit TLSClient(SSL_CTX* ctx, int port) : fd_(korvalin::fixtures::DialLoopback(port)) {
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) Close();
  }
  ~TLSClient() { Close(); }
  TLSClient(TLSClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), ssl_(std::exchange(other.ssl_, nullptr)) {}

  bool Ok() const { return ssl_ != nullptr; }

  // GET /v1/health on this connection; whether a 200 came back.
  bool Health() {
    if (!Ok()) return false;
    const std::string request = fmt::format(
        "GET /v1/health HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", kToken);
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with("}\n")) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer.starts_with("HTTP/1.1 200 ");
  }

  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

class Daemon {
 public:
  Daemon(const std::string& binary, const fs::path& dir, int port) {
    fs::create_directories(dir / "photos");
    const std::string token_file = dir / "token";
    {
      std::ofstream token(token_file);
      token << kToken;
    }
    ::chmod(token_file.c_str(), 0600);
    const std::vector<std::string> args = {binary,         "serve",
                                           "--out",        dir / "data",
                                           "--allow",      dir / "photos",
                                           "--token-file", token_file,
                                           "--listen",     fmt::format("127.0.0.1:{}", port),
                                           "--device-id",  "bench",
                                           "--mdns=false"};
    pid_ = korvalin::bench::SpawnChild(args, "");
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Row {
  std::string what;
  Usage usage;
  int64_t budget_mb = -1;  // above rest; -1: none
};

struct Sampler {
  pid_t pid;
  Usage peak{};
  void Sample() {
    const Usage now = Measure(pid);
    peak.rss_mb = std::max(peak.rss_mb, now.rss_mb);
    peak.threads = std::max(peak.threads, now.threads);
  }
};

// Samples the daemon for `span` while a well-behaved client asks for
// /v1/health on fresh connections; the peak, and how those checks went.
Usage Observe(pid_t pid, SSL_CTX* ctx, int port, std::chrono::seconds span, int* checks_ok,
              int* checks_failed, std::chrono::milliseconds* slowest) {
  Sampler sampler{pid};
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    sampler.Sample();
    const auto started = Clock::now();
    TLSClient client(ctx, port);
    const bool ok = client.Health();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ++(ok ? *checks_ok : *checks_failed);
    *slowest = std::max(*slowest, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  sampler.Sample();
  return sampler.peak;
}

void Print(const std::vector<Row>& rows, int64_t rest_mb) {
  std::printf("%-58s %8s %8s %8s\n", "", "RSS MB", "threads", "target");
  for (const Row& row : rows) {
    std::string verdict = "";
    if (row.budget_mb >= 0) {
      verdict = row.usage.rss_mb <= rest_mb + row.budget_mb
                    ? fmt::format("ok (+{})", row.budget_mb)
                    : fmt::format("OVER (+{})", row.budget_mb);
    }
    std::printf("%-58s %8lld %8d %8s\n", row.what.c_str(), static_cast<long long>(row.usage.rss_mb),
                row.usage.threads, verdict.c_str());
  }
  std::fflush(stdout);
}

int ParseFlag(std::string_view arg, std::string_view name, int fallback) {
  if (!arg.starts_with(name)) return fallback;
  return std::atoi(std::string(arg.substr(name.size())).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: serve_memory_bench KORVALIND [--silent=N] [--kept=N] [--after=S]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int silent = 5000, kept = 512, after = 30;
  for (int i = 2; i < argc; ++i) {
    silent = ParseFlag(argv[i], "--silent=", silent);
    kept = ParseFlag(argv[i], "--kept=", kept);
    after = ParseFlag(argv[i], "--after=", after);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t want = static_cast<rlim_t>(std::max(silent, kept)) + 512;
  limit.rlim_cur = std::min(std::max(limit.rlim_cur, want), limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want) {
    silent = std::min<int>(silent, static_cast<int>(limit.rlim_cur) - 512);
    std::printf("descriptor limit %llu: %d silent connections\n",
                static_cast<unsigned long long>(limit.rlim_cur), silent);
  }

  char dir_template[] = "/tmp/korvalin-serve-memory-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  const int port = korvalin::fixtures::FreeLoopbackPort();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int code = 0;
  {
    Daemon daemon(argv[1], dir, port);
    if (daemon.Pid() <= 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[1]);
      return 1;
    }
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = TLSClient(ctx, port).Health();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
      std::fprintf(stderr, "the daemon did not answer on port %d\n", port);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Usage rest = Measure(daemon.Pid());
    std::vector<Row> rows = {{"at rest", rest}};
    int ok = 0, failed = 0;
    std::chrono::milliseconds slowest{0};

    // Silent connections: the kernel completes them whether or not the
    // daemon accepts them.
    std::vector<int> fds;
    for (int i = 0; i < silent; ++i) {
      const int fd = korvalin::fixtures::DialLoopback(port, /*wait=*/false);
      if (fd >= 0) fds.push_back(fd);
    }
    const Usage burst =
        Observe(daemon.Pid(), ctx, port, std::chrono::seconds(12), &ok, &failed, &slowest);
    rows.push_back(
        {fmt::format("{} silent connections (peak over 12 s)", fds.size()), burst, kBurstBudgetMB});
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rows.push_back({"1 s after they closed", Measure(daemon.Pid())});
    std::this_thread::sleep_for(std::chrono::seconds(after - 1));
    rows.push_back(
        {fmt::format("{} s after they closed", after), Measure(daemon.Pid()), kAfterBudgetMB});

    // Idle TLS connections that made one request each.
    std::vector<TLSClient> idle;
    for (int i = 0; i < kept; ++i) {
      TLSClient client(ctx, port);
      if (client.Health()) idle.push_back(std::move(client));
    }
    const Usage kept_usage =
        Observe(daemon.Pid(), ctx, port, std::chrono::seconds(3), &ok, &failed, &slowest);
    rows.push_back({fmt::format("{} idle TLS connections after a request each", idle.size()),
                    kept_usage, kBurstBudgetMB});
    idle.clear();
    std::this_thread::sleep_for(std::chrono::seconds(after));
    rows.push_back(
        {fmt::format("{} s after they closed", after), Measure(daemon.Pid()), kAfterBudgetMB});

    Print(rows, rest.rss_mb);
    std::printf("health checks during the bursts: %d answered, %d failed, slowest %lld ms\n", ok,
                failed, static_cast<long long>(slowest.count()));
    for (const Row& row : rows) {
      if (row.budget_mb >= 0 && row.usage.rss_mb > rest.rss_mb + row.budget_mb) code = 1;
    }
  }
  SSL_CTX_free(ctx);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return code;
}
