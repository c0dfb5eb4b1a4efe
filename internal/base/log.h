#pragma once

// The process-wide logger: standard error, each line prefixed with the local
// "YYYY/MM/DD HH:MM:SS ". Never log a token, password, cookie or key.

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace korvalin::base {

// Writes one line (a trailing line feed is not doubled). Thread-safe.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends log lines (no prefix, trailing line feed trimmed) to `sink` instead of
// standard error while the guard lives; for tests. The sink is called under a lock,
// one line at a time, and must not log itself. Guards nest: the newest wins
// and the previous sink returns when it goes.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace korvalin::base
