// Starting a benchmark's child process: a small fixed environment, so that
// runs compare, and no output on the terminal.
#ifndef KORVALIN_BENCH_SPAWN_CHILD_H_
#define KORVALIN_BENCH_SPAWN_CHILD_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvalin::bench {

// A child with its standard output to /dev/null and its standard error
// appended to `log` (inherited when `log` is empty). Returns -1 when it could
// not be started.
inline pid_t SpawnChild(const std::vector<std::string>& args, const std::string& log) {
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "TZ=UTC",
      // No daemon of a benchmark reaches the machine's mDNS responder.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/korvalin-bench-bus"};
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace korvalin::bench

#endif  // KORVALIN_BENCH_SPAWN_CHILD_H_
