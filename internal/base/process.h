#pragma once

// The one way the daemon runs child programs: an argument vector (never a
// shell string), its own process group, captured output with a cap, a
// deadline and cancellation.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace korvalin::base {

struct ProcessOptions {
  // argv[0] names the program; without a '/' it is looked up on PATH.
  std::vector<std::string> argv = {};
  // The child's environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env = {};
  // Working directory; empty keeps ours.
  std::string dir = {};
  // Written to the child's standard input, which is then closed. Without it
  // the child reads /dev/null.
  std::optional<std::string> stdin_data = {};
  // Each captured stream keeps at most this many bytes; the rest is read and
  // dropped so the child never blocks on a full pipe.
  size_t max_output = 16 << 20;
  // After this long the process group gets SIGTERM, then SIGKILL 2 s later.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Cancelling kills the process group the same way.
  CancelToken cancel = {};
};

struct ProcessResult {
  std::string out;      // standard output (capped)
  std::string err;      // standard error (capped)
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, else 0
  bool timed_out = false;
  bool cancelled = false;
  // Go's texts: "exit status 3", "signal: killed"; nullopt on exit status 0.
  std::optional<Error> error;

  bool Ok() const { return !error.has_value(); }
};

// Runs the program to its end. Fails only when it cannot be started, with
// Go's texts: `exec: "ffprobe": executable file not found in $PATH`, or
// "fork/exec /x: permission denied". A token already cancelled starts
// nothing: the result is cancelled with the error "context canceled".
Result<ProcessResult> RunProcess(const ProcessOptions& options);

// The full path PATH gives for `name` (a name with '/' is checked as it is),
// or Go's "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

// A child that the caller talks to while it runs: its standard input and
// output stay open as pipes, for programs that answer requests line by line.
// Standard error is collected (up to max_output) in the background, and the
// deadline and cancellation of the options end the process group as for
// RunProcess (stdin_data is not used). One thread writes and reads at a time;
// Stderr() may be called from any thread.
class PipedProcess {
 public:
  // Starts the program with RunProcess's rules and start errors; a token
  // already cancelled starts nothing ("context canceled").
  static Result<std::unique_ptr<PipedProcess>> Start(ProcessOptions options);
  // A child still running is stopped like a cancelled one and reaped.
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Writes all of `data` to the child's input; a child that stopped reading
  // gives "write |1: broken pipe".
  Result<void> Write(std::string_view data);
  // Closes the child's input, telling it that no more requests come.
  void CloseInput();
  bool InputClosed() const;

  // The next line of the child's output, without its line feed (or "\r\n");
  // nullopt at the end of the output. A last line without a line feed still
  // counts. A line longer than `max_line` bytes fails with
  // "bufio.Scanner: token too long".
  Result<std::optional<std::string>> ReadLine(size_t max_line);

  // The standard error collected so far.
  std::string Stderr() const;

  // Closes the input, reads the output to its end (dropping it) and waits for
  // the child to end: the result as RunProcess gives it, without the output.
  // Only the first call waits; later calls return the same result.
  ProcessResult Wait();

 private:
  struct State;
  explicit PipedProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Ignores SIGPIPE for the whole process, so a peer or child that goes away
// turns writes into EPIPE errors instead of killing us. Every main calls it.
void IgnoreSigpipe();

}  // namespace korvalin::base
