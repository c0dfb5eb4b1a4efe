#pragma once

// Support for black-box tests of `korvalind serve`: a free loopback port, the
// daemon as a background child with its output captured, and requests made
// with curl. No daemon started here reaches a real mDNS responder: each gets
// a system bus address that does not exist.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"
#include "testing/loopback.h"

namespace korvalin::cli::blackbox {

inline constexpr std::string_view kNoBus =
    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/korvalin-bus";
inline constexpr std::string_view kToken = "serve-test-token";
// A safety net against a hung daemon, never a measure of speed.
inline constexpr auto kPatience = std::chrono::seconds(60);

// 127.0.0.1:`port`.
inline sockaddr_in Loopback(int port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  const int port = korvalin::fixtures::FreeLoopbackPort();
  EXPECT_NE(port, 0);
  return port;
}

inline std::vector<std::string> ServeEnv(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {std::string(kNoBus)};
  env.insert(env.end(), extra.begin(), extra.end());
  return MinimalEnv(env);
}

// A program running in the background with its standard output and error
// captured; killed when the test ends early.
class Child {
 public:
  // With `stdin_pipe` the child's standard input is a pipe the test closes
  // with CloseStdin; otherwise /dev/null.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        bool stdin_pipe = false) {
    int out[2], err[2], in[2] = {-1, -1};
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_pipe) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    EXPECT_EQ(rc, 0) << argv[0];
    if (rc != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (stdin_pipe) {
      ::close(in[0]);
      in_fd_ = in[1];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  void CloseStdin() {
    ::close(in_fd_);
    in_fd_ = -1;
  }

  // Reads until standard output holds `text` (true) or both streams end.
  bool ReadOutUntil(std::string_view text) {
    return ReadUntil([&] { return out_.find(text) != std::string::npos; });
  }
  bool ReadErrUntil(std::string_view text) {
    return ReadUntil([&] { return err_.find(text) != std::string::npos; });
  }
  // Reads both streams to their end.
  void ReadToEnd() {
    ReadUntil([] { return false; });
  }
  // Whether the streams stay open (no exit, no output) for `wait`.
  bool QuietFor(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    return ::poll(fds, 2, static_cast<int>(wait.count())) == 0;
  }

  void Signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }

  // The exit status after the streams ended; -1 when ended by a signal.
  int Wait() {
    ReadToEnd();
    return Reap();
  }
  // The exit status, without reading the streams.
  int Reap() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  template <typename Done>
  bool ReadUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      std::vector<pollfd> fds;
      if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
      if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
      if (fds.empty()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no progress from the child; out:\n" << out_ << "\nerr:\n" << err_;
        return false;
      }
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        int& fd = p.fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = p.fd == out_fd_ ? out_ : err_;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          sink.append(buffer, static_cast<size_t>(n));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::string out_, err_;
};

// The arguments of a daemon on `port` over `tree`, with a fixed device id.
inline std::vector<std::string> ServeArgs(const PhotoTree& tree, int port,
                                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {
      KorvalindBinary(), "serve",       "--out",    tree.Data(),
      "--allow",         tree.Base(),   "--token",  std::string(kToken),
      "--device-id",     "test-device", "--listen", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Waits until a socket listens on `port` (read from /proc/net/tcp*, so the
// daemon sees no probing connection). A test that talks to a daemon it did
// not wait for the banner of waits for this first. `net_dir` is the network
// namespace's table directory: /proc/<pid>/net for a daemon in a namespace of
// its own.
inline bool WaitForListener(int port, const std::string& net_dir = "/proc/net") {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& table : {net_dir + "/tcp", net_dir + "/tcp6"}) {
      for (const std::string& line : Lines(ReadAll(table))) {
        // "  sl  local_address rem_address   st ...", state 0A is LISTEN.
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(suffix) && state == "0A") return true;
      }
    }
    ::poll(nullptr, 0, 20);
  }
  ADD_FAILURE() << "nothing listens on port " << port;
  return false;
}

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// `method` on `path` with curl; `token` is the bearer credential when not
// empty, `body` is sent as it is when given.
inline CurlAnswer Send(const std::string& method, const std::string& scheme, int port,
                       const std::string& path, std::string_view token = kToken,
                       const std::optional<std::string>& body = std::nullopt) {
  if (!WaitForListener(port)) return {};
  base::ProcessOptions options;
  options.argv = {"curl", "-sS", "-k", "-X", method, "-w", "\n%{http_code}"};
  if (!token.empty()) {
    options.argv.push_back("-H");
    options.argv.push_back("Authorization: Bearer " + std::string(token));
  }
  if (body) {
    options.argv.insert(options.argv.end(), {"--data-binary", "@-"});
    options.stdin_data = *body;
  }
  options.argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port) + path);
  options.timeout = std::chrono::seconds(60);
  auto result = base::RunProcess(options);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  EXPECT_TRUE(result->Ok()) << result->err;
  const size_t split = result->out.rfind('\n');
  if (split == std::string::npos) return {};
  return {std::atoi(result->out.c_str() + split + 1), result->out.substr(0, split)};
}

// GET `path` with curl; with `token` as the bearer credential when not empty.
inline CurlAnswer Get(const std::string& scheme, int port, const std::string& path,
                      std::string_view token = kToken) {
  return Send("GET", scheme, port, path, token);
}

// The holding library and where it meets the test: it stops the daemon at
// the first file named `name` it touches, reports that in `dir`, and waits
// for the release there.
class Stall {
 public:
  explicit Stall(std::string name) : name_(std::move(name)) {}

  std::vector<std::string> Env() const {
    const char* build = std::getenv("KORVALIN_BUILD_DIR");
    return {
        "LD_PRELOAD=" + std::string(build != nullptr ? build : ".") + "/testing/stall_preload.so",
        "KORVALIN_STALL_NAME=" + name_, "KORVALIN_STALL_DIR=" + dir_.string(),
        // An instrumented daemon accepts a library ahead of its runtime.
        "ASAN_OPTIONS=verify_asan_link_order=0"};
  }
  const std::string& Name() const { return name_; }

  // Waits until the daemon is held.
  void AwaitReached() const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(dir_ / "reached")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon never reached " << name_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Release() const { std::ofstream(dir_ / "release") << ""; }

 private:
  std::string name_;
  fs::path dir_ = FreshDir("stall");
};

}  // namespace korvalin::cli::blackbox
