#include "KorvalinCompanion/core/adopted_daemon_stopper.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/line_breaks.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"

namespace korvalin::companion::core {
namespace {

constexpr std::string_view kDaemonCommand = "korvalind";

// A signed 32-bit decimal with an optional sign; nullopt for anything else.
std::optional<int32_t> ParseInt32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The command name the kernel gives for `pid`, read through /proc.
std::string ProcessCommand(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

}  // namespace

bool IsDaemonCommand(std::string_view command) {
  return command == kDaemonCommand ||
         (command.size() > kDaemonCommand.size() && command.ends_with(kDaemonCommand) &&
          command[command.size() - kDaemonCommand.size() - 1] == '/');
}

std::vector<PortListener> ParseLsofListeners(std::string_view output) {
  std::vector<PortListener> listeners;
  bool open = false;  // a "p" line has started the current process
  for (std::string_view line : SplitAtLineBreaks(output)) {
    if (line.front() == 'p') {
      listeners.push_back({ParseInt32(line.substr(1)).value_or(0), ""});
      open = true;
    } else if (line.front() == 'c' && open) {
      listeners.back().command = std::string(line.substr(1));
    }
  }
  return listeners;
}

std::vector<int> DaemonPids(const std::vector<PortListener>& listeners) {
  std::vector<int> pids;
  for (const PortListener& listener : listeners) {
    if (listener.pid > 0 && IsDaemonCommand(listener.command)) pids.push_back(listener.pid);
  }
  return pids;
}

AdoptedStopOutcome LsofAdoptedDaemonStopper::Stop(int port) {
  AdoptedStopOutcome outcome;
  if (port < 1 || port > 65535) return outcome;
  base::ProcessOptions options;
  options.argv = {lsof_, "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-F", "pc"};
  auto run = base::RunProcess(options);
  // lsof's exit status says nothing useful here (1 also when nothing listens).
  const std::string output = run.has_value() ? run->out : "";

  const std::vector<PortListener> listeners = ParseLsofListeners(output);
  for (const PortListener& listener : listeners) {
    if (listener.pid > 0 && !IsDaemonCommand(listener.command)) outcome.foreign.push_back(listener);
  }
  for (int pid : DaemonPids(listeners)) {
    base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) continue;  // already gone
    // lsof answered a moment ago: the id is taken afresh only now that the
    // pidfd pins one process, and that process must still be the daemon.
    if (!IsDaemonCommand(ProcessCommand(pid))) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) == 0) {
      outcome.signalled.push_back(pid);
    }
  }
  return outcome;
}

}  // namespace korvalin::companion::core
