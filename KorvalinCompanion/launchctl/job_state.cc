/*
 * Keeps a job's state as a small text file of "key=value" lines and reads it back. The writer and
 * the reader each spell out the keys, so a field survives the round trip only when both use the
 * same name, and a new field needs a line in each. Reading is lenient: a line without '=' or with
 * an unknown key is skipped, and a missing key leaves the field's default.
 */
#include "KorvalinCompanion/launchctl/job_state.h"

#include <charconv>
#include <string_view>

#include "internal/base/file.h"

namespace korvalin::companion::launchctl {
namespace {

// Values are one line each: a line break inside one is dropped.
std::string OneLine(std::string text) {
  // A raw break in, say, last_error would end its line early and let the rest pass for another
  // key, so each one becomes a space.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

int64_t Number(std::string_view text) {
  int64_t n = 0;
  // Text that does not start with a number, or one beyond int64_t, leaves n at 0; "12x" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

base::Result<void> WriteJobState(const std::string& path, const JobState& state) {
  std::string text;
  const auto line = [&text](std::string_view key, const std::string& value) {
    text += std::string(key) + "=" + OneLine(value) + "\n";
  };
  line("supervisor", std::to_string(state.supervisor));
  line("path", state.path);
  line("program", state.program);
  line("state", state.state);
  line("pid", std::to_string(state.pid));
  line("runs", std::to_string(state.runs));
  line("last_exit", state.last_exit);
  line("last_error", state.last_error);
  line("exit_timeout", std::to_string(state.exit_timeout));
  return base::WriteFileAtomic(path, text, 0600);
}

base::Result<JobState> ReadJobState(const std::string& path) {
  const std::string text = TRY(base::ReadFile(path));
  JobState state;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    // Only the first '=' splits, so "path=/a=b" gives the value "/a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "supervisor") state.supervisor = static_cast<pid_t>(Number(value));
    if (key == "path") state.path = value;
    if (key == "program") state.program = value;
    if (key == "state") state.state = value;
    if (key == "pid") state.pid = static_cast<pid_t>(Number(value));
    if (key == "runs") state.runs = Number(value);
    if (key == "last_exit") state.last_exit = value;
    if (key == "last_error") state.last_error = value;
    if (key == "exit_timeout") state.exit_timeout = Number(value);
  }
  return state;
}

}  // namespace korvalin::companion::launchctl
