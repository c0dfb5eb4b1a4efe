#pragma once

// Test support for the companion's pieces that start, find and stop real
// daemons: the built programs, `korvalind serve` arguments kept on loopback,
// and waiting on processes that are not the test's children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KorvalinCompanion/core/config_model.h"
#include "KorvalinCompanion/core/daemon_arguments.h"
#include "KorvalinCompanion/core/token_store.h"
#include "testing/loopback.h"

namespace korvalin::companion::core::fixtures {

using namespace std::chrono_literals;

// A safety net against a daemon that never starts or never stops, never a
// measure of speed.
inline constexpr auto kPatience = 60s;

inline std::string BuildDir() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return build != nullptr ? build : ".";
}
inline std::string KorvalindBinary() { return BuildDir() + "/cmd/korvalind/korvalind"; }
inline std::string LaunchctlBinary() {
  return BuildDir() + "/KorvalinCompanion/launchctl/korvalin-launchctl";
}
inline std::string BundleDir() { return BuildDir() + "/KorvalinCompanion.app"; }

// Polls `done` until it holds or kPatience passes.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool Listening(int port) {
  const int fd = korvalin::fixtures::DialLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when the
// process is gone.
inline char ProcessState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// Gone, or a zombie that nobody here can reap: either way it runs no more.
inline bool ProcessGone(int pid) {
  const char state = ProcessState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The NUL-separated environment of a running process.
inline std::vector<std::string> ProcessEnviron(int pid) {
  const std::string raw = ReadText("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    entries.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  return entries;
}

// The arguments of `korvalind serve` as the companion builds them for a
// daemon on 127.0.0.1:`port` with data in `root`/data and photos in
// `root`/photos, its token file in `root`/companion, Bonjour off.
inline std::vector<std::string> ServeArguments(const std::string& root, int port, bool tls = true) {
  ConfigModel config;
  config.authorized_roots = {root + "/photos"};
  config.data_dir = root + "/data";
  config.port = port;
  config.tls_enabled = tls;
  std::filesystem::create_directories(root + "/photos");
  auto token = TokenGenerator();
  EXPECT_TRUE(token.has_value());
  auto token_file = WriteTokenFile(token.value_or(""), root + "/companion");
  EXPECT_TRUE(token_file.has_value()) << token_file.error().Message();
  std::vector<std::string> args = DaemonArguments(config, token_file.value_or(""));
  // The last --listen wins: loopback only, never every interface.
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port), "--mdns=false"});
  return args;
}

// The line the daemon prints when a stop signal begins its orderly shutdown.
inline constexpr char kOrderlyStopLine[] = "收到退出信号，正在关停…";

}  // namespace korvalin::companion::core::fixtures
