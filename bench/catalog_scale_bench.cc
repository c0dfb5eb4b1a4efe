// The daemon at catalog scale, run by `make bench` (never by ctest).
//
// Over the synthetic catalog (bench/catalog_fixture.h) at each size asked:
//   - `serve` start until /v1/health answers (HTTPS on loopback), and until
//     the first /v1/manifest answers;
//   - its idle resident size once the snapshot is built, per asset;
//   - the snapshot build alone, timed in this process over the same file;
//   - the manifest download, warm (best of three).
// Over a tree of tiny PNGs (directories of 500):
//   - the first `korvalind scan`: wall time and cores kept busy;
//   - rounds of `find -printf` and the unchanged rescan back to back (warm
//     cache): the best of each, their ratio, the rescan's peak resident size
//     (VmHWM, sampled while it runs) and whether manifest.json
//     kept its inode and modification time.
// The load average is printed with every figure: the machine may be shared.
//
// Usage: catalog_scale_bench KORVALIND [--assets=200000,1000000]
//            [--files=200000,1000000] [--rounds=3]
// Either list may be empty (--files=) to skip that half.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/catalog_fixture.h"
#include "bench/spawn_child.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"
#include "testing/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvalin::base::Result;

constexpr std::string_view kToken = "catalog-scale-bench-token";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Load() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  return fmt::format("{:.1f}/{:.1f}", one, five);
}

// A field of /proc/<pid>/status in KiB; -1 when absent.
int64_t StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

int64_t SelfRssKiB() { return StatusKiB(::getpid(), "VmRSS"); }

std::vector<int> ParseList(std::string_view text) {
  std::vector<int> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    out.push_back(std::atoi(std::string(text.substr(0, comma)).c_str()));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A child with its output to `log` (or /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
  return korvalin::bench::SpawnChild(args, log);
}

// What one finished child cost.
struct ChildCost {
  double wall_s = 0;
  double cpu_s = 0;
  // The highest VmHWM read while it ran. Not ru_maxrss: that keeps the peak
  // of the spawning process's memory, which the child shared until its exec.
  double peak_mib = 0;
  bool ok = false;
};

ChildCost RunChild(const std::vector<std::string>& args) {
  ChildCost cost;
  const auto start = Clock::now();
  const pid_t pid = Spawn(args);
  if (pid <= 0) return cost;
  int status = 0;
  struct rusage usage {};
  int64_t peak_kib = 0;
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    peak_kib = std::max(peak_kib, StatusKiB(pid, "VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cost.wall_s = Seconds(Clock::now() - start);
  cost.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peak_mib = static_cast<double>(peak_kib) / 1024.0;
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return cost;
}

// One HTTPS GET on a fresh connection: the status and the body's length
// (the body itself is dropped as it arrives).
struct Answer {
  int status = 0;
  int64_t body = 0;
};

std::optional<Answer> Get(SSL_CTX* ctx, int port, std::string_view path) {
  const int fd = korvalin::fixtures::DialLoopback(port);
  if (fd < 0) return std::nullopt;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::optional<Answer> out;
  if (SSL_connect(ssl) == 1) {
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
        path, kToken);
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      std::string head;
      std::vector<char> buf(1 << 16);
      int64_t total = 0;
      size_t head_end = std::string::npos;
      for (;;) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        if (head_end == std::string::npos) {
          head.append(buf.data(), static_cast<size_t>(n));
          head_end = head.find("\r\n\r\n");
          if (head_end != std::string::npos)
            total = static_cast<int64_t>(head.size() - head_end - 4);
        } else {
          total += n;
        }
      }
      if (head.starts_with("HTTP/1.1 ") && head.size() > 12) {
        out = Answer{std::atoi(head.c_str() + 9), total};
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
  return out;
}

class Daemon {
 public:
  Daemon(const std::string& binary, const fs::path& dir, int port) {
    const std::vector<std::string> args = {
        binary,         "serve",        "--out",        dir / "data",
        "--allow",      dir / "Backup", "--allow",      dir / "Photos",
        "--token-file", dir / "token",  "--listen",     fmt::format("127.0.0.1:{}", port),
        "--device-id",  "bench",        "--mdns=false", "--admin=false"};
    started_ = Clock::now();
    pid_ = Spawn(args, dir / "daemon.log");
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  Clock::time_point Started() const { return started_; }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// Seconds from the daemon's start until `path` answered 200; -1 when it did
// not within `limit`.
double AnswersAfter(const Daemon& daemon, SSL_CTX* ctx, int port, std::string_view path,
                    std::chrono::seconds limit, int64_t* body = nullptr) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto answer = Get(ctx, port, path); answer && answer->status == 200) {
      if (body != nullptr) *body = answer->body;
      return Seconds(Clock::now() - daemon.Started());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// The snapshot build alone over the catalog at `path`, in this process: its
// wall time and what it added to this process's resident size.
struct BuildCost {
  double seconds = -1;
  int64_t added_kib = 0;
};

BuildCost TimeSnapshotBuild(const std::string& path) {
  BuildCost cost;
  auto store = korvalin::state::Store::Open(path);
  if (!store) return cost;
  const int64_t before = SelfRssKiB();
  const auto start = Clock::now();
  std::shared_ptr<const korvalin::serve::Catalog> catalog;
  {
    // Built as the daemon builds it, its manifest kept beside the catalog.
    korvalin::serve::CatalogBuilder builder("bench", {}, fs::path(path).parent_path());
    if (auto read = (*store)->VisitCatalogSnapshot(builder); read) {
      if (auto built = builder.Finish()) catalog = *built;
    }
  }
  if (catalog) {
    cost.seconds = Seconds(Clock::now() - start);
    cost.added_kib = SelfRssKiB() - before;
  }
  // The close's result changes no figure.
  (void)(*store)->Close();
  return cost;
}

bool ServeFigures(const std::string& binary, const std::string& cache, int assets, SSL_CTX* ctx) {
  char dir_template[] = "/tmp/korvalin-catalog-scale-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return false;
  const fs::path dir = dir_template;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "Backup");
  fs::create_directories(dir / "Photos");
  {
    std::ofstream token(dir / "token");
    token << kToken;
  }
  ::chmod((dir / "token").c_str(), 0600);
  const std::string state = dir / "data" / "state.db";
  const auto fixture_start = Clock::now();
  if (auto copied = korvalin::bench::CopySyntheticCatalog(cache, state, assets); !copied) {
    fmt::print(stderr, "catalog fixture: {}\n", copied.error().Message());
    return false;
  }
  {
    auto store = korvalin::state::Store::Open(state);
    if (!store || !(*store)->SetRoots({{"Backup", dir / "Backup"}, {"Photos", dir / "Photos"}}) ||
        !(*store)->Close()) {
      fmt::print(stderr, "cannot set the fixture's roots\n");
      return false;
    }
  }
  fmt::print("\n== serve over {} assets (fixture ready in {:.1f} s)\n", assets,
             Seconds(Clock::now() - fixture_start));
  const int port = korvalin::fixtures::FreeLoopbackPort();
  // The first start makes the TLS material and warms the page cache.
  {
    Daemon warm(binary, dir, port);
    AnswersAfter(warm, ctx, port, "/v1/manifest", std::chrono::seconds(600));
  }
  bool ok = true;
  {
    const std::string load = Load();
    Daemon daemon(binary, dir, port);
    const double health = AnswersAfter(daemon, ctx, port, "/v1/health", std::chrono::seconds(600));
    int64_t bytes = 0;
    const double manifest =
        AnswersAfter(daemon, ctx, port, "/v1/manifest", std::chrono::seconds(600), &bytes);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t idle_kib = StatusKiB(daemon.Pid(), "VmRSS");
    double download = -1;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      auto answer = Get(ctx, port, "/v1/manifest");
      if (!answer || answer->status != 200) break;
      const double took = Seconds(Clock::now() - start);
      download = download < 0 ? took : std::min(download, took);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t after_kib = StatusKiB(daemon.Pid(), "VmRSS");
    ok = health >= 0 && manifest >= 0 && download >= 0;
    fmt::print("load {}\n", load);
    fmt::print("  start until /v1/health answers      {:8.3f} s\n", health);
    fmt::print("  start until /v1/manifest answers    {:8.3f} s\n", manifest);
    fmt::print("  idle RSS (snapshot built)           {:8.1f} MiB = {:.3f} KiB per asset\n",
               static_cast<double>(idle_kib) / 1024.0, static_cast<double>(idle_kib) / assets);
    fmt::print("  RSS after three downloads (+2 s)    {:8.1f} MiB = {:.3f} KiB per asset\n",
               static_cast<double>(after_kib) / 1024.0, static_cast<double>(after_kib) / assets);
    fmt::print("  manifest download (warm, best of 3) {:8.3f} s, {:.1f} MiB\n", download,
               static_cast<double>(bytes) / 1048576.0);
  }
  const BuildCost build = TimeSnapshotBuild(state);
  fmt::print("  snapshot build (in process)         {:8.3f} s, +{:.1f} MiB resident, load {}\n",
             build.seconds, static_cast<double>(build.added_kib) / 1024.0, Load());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok && build.seconds >= 0;
}

// A 4x3 RGB PNG; every file of the tree is a copy with its own mtime.
constexpr std::array<unsigned char, 105> kTinyPNG = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x08, 0x02, 0x00, 0x00, 0x00, 0x3b,
    0x96, 0x39, 0x91, 0x00, 0x00, 0x00, 0x30, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60,
    0x60, 0x60, 0xb0, 0xb1, 0xb1, 0xa9, 0xa8, 0xa8, 0xd8, 0xb2, 0x65, 0x0b, 0x83, 0x86, 0x86,
    0x46, 0x4a, 0x4a, 0xca, 0x82, 0x05, 0x0b, 0xee, 0xdc, 0xb9, 0xc3, 0x10, 0x10, 0x10, 0xd0,
    0xd3, 0xd3, 0x73, 0xe2, 0xc4, 0x09, 0x16, 0x16, 0x16, 0x00, 0x0e, 0x4e, 0x0f, 0x49, 0x01,
    0xb1, 0x93, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

bool MakeTree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / fmt::format("d{}", i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    const std::string path = dir / fmt::format("p{}.png", i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool wrote =
        ::write(fd, kTinyPNG.data(), kTinyPNG.size()) == static_cast<ssize_t>(kTinyPNG.size());
    const struct timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
    const bool stamped = ::futimens(fd, times) == 0;
    ::close(fd);
    if (!wrote || !stamped) return false;
  }
  return true;
}

bool RescanFigures(const std::string& binary, int files, int rounds) {
  char dir_template[] = "/tmp/korvalin-catalog-rescan-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return false;
  const fs::path dir = dir_template;
  const fs::path tree = dir / "photos";
  const fs::path data = dir / "data";
  bool ok = MakeTree(tree, files);
  fmt::print("\n== scan of {} tiny PNGs (directories of 500)\n", files);
  const std::vector<std::string> scan = {binary, "scan",    "--root", tree,          "--out",
                                         data,   "--allow", tree,     "--device-id", "bench"};
  const std::vector<std::string> find = {"find", tree, "-type", "f", "-printf", "%s %T@ %p\\n"};
  if (ok) {
    const std::string load = Load();
    const ChildCost first = RunChild(scan);
    ok = first.ok;
    fmt::print("  first scan {:.2f} s, cores busy {:.2f}, peak {:.1f} MiB (load {} -> {})\n",
               first.wall_s, first.cpu_s / first.wall_s, first.peak_mib, load, Load());
  }
  // The first rescan settles what a first scan leaves different (the count
  // of new files); from the second on, manifest.json should stay as it is.
  const auto stamp = [&data] {
    struct stat st {};
    ::stat((data / "manifest.json").c_str(), &st);
    return std::pair(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  };
  double find_s = 0, rescan_s = 0, peak = 0;
  for (int round = 0; ok && round < rounds; ++round) {
    const std::string load = Load();
    const auto before = stamp();
    const ChildCost walk = RunChild(find);
    const ChildCost rescan = RunChild(scan);
    ok = walk.ok && rescan.ok;
    fmt::print(
        "  round {}: find {:.3f} s, rescan {:.3f} s = {:.2f}x, peak {:.1f} MiB, manifest.json {} "
        "(load {})\n",
        round + 1, walk.wall_s, rescan.wall_s, rescan.wall_s / walk.wall_s, rescan.peak_mib,
        stamp() == before ? "untouched" : "rewritten", load);
    find_s = round == 0 ? walk.wall_s : std::min(find_s, walk.wall_s);
    rescan_s = round == 0 ? rescan.wall_s : std::min(rescan_s, rescan.wall_s);
    peak = std::max(peak, rescan.peak_mib);
  }
  if (ok) {
    fmt::print("  best: find {:.3f} s, unchanged rescan {:.3f} s = {:.2f}x find\n", find_s,
               rescan_s, rescan_s / find_s);
    fmt::print("  rescan peak memory (VmHWM) {:.1f} MiB\n", peak);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: catalog_scale_bench KORVALIND [--assets=N,...] [--files=N,...] "
                 "[--rounds=R]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come
  const std::string binary = fs::absolute(argv[1]);
  std::vector<int> assets = {200000, 1000000};
  std::vector<int> files = {200000};
  int rounds = 3;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--assets=")) assets = ParseList(arg.substr(9));
    if (arg.starts_with("--files=")) files = ParseList(arg.substr(8));
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool ok = true;
  for (int n : assets) ok = ServeFigures(binary, KORVALIN_BENCH_CACHE_DIR, n, ctx) && ok;
  for (int n : files) ok = RescanFigures(binary, n, rounds) && ok;
  SSL_CTX_free(ctx);
  return ok ? 0 : 1;
}
