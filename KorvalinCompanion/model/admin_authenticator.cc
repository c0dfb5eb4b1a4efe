/*
 * Turns one run of the daemon's admin subcommand into a typed answer or an error. Each operation
 * goes through RunWord, which makes the data directory before handing the command to the runner.
 * The runner's coroutine suspends while a detached thread runs the child, and the two meet in one
 * shared Handoff. The calling thread needs a running Qt event loop, since a socket notifier
 * resumes the coroutine.
 */
#include "KorvalinCompanion/model/admin_authenticator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/process.h"

namespace korvalin::companion::model {

namespace {

// A child's run handed from its worker thread to the main thread: the result
// under a mutex, and an eventfd that turns readable once it is there.
struct Handoff {
  std::mutex mu;
  std::optional<base::Result<base::ProcessResult>> result;  // guarded by mu
  // Written by the worker after it has stored the result and never read back, so once readable it
  // stays readable.
  base::Fd ready;
};

// Suspends the coroutine until `fd` is readable, resuming it from the event
// loop of the calling thread.
class ReadableAwaiter {
 public:
  explicit ReadableAwaiter(int fd) : fd_(fd) {}

  // The zero timeout keeps the poll from blocking. A child that has already finished is picked up
  // here without suspending.
  bool await_ready() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void await_suspend(std::coroutine_handle<> handle) const {
    // Not owned by the coroutine: resuming may end it inside the signal.
    auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, handle] {
      // The eventfd stays readable, so an enabled notifier could fire again before its deferred
      // deletion and resume the handle twice. Both calls come before the resume, which may end the
      // coroutine and release the descriptor.
      notifier->setEnabled(false);
      notifier->deleteLater();
      handle.resume();
    });
  }
  void await_resume() const {}

 private:
  int fd_;
};

}  // namespace

QCoro::Task<base::Result<core::AdminCommandOutput>> ProcessAdminCommandRunner::Run(
    std::string executable, std::vector<std::string> arguments, std::string input) {
  // Shared with the worker, which may still be using the options or the handoff after this
  // coroutine's frame is gone.
  auto options = std::make_shared<base::ProcessOptions>();
  // argv starts with the program itself, as in {korvalind, admin, status, --out, dir}.
  options->argv = {std::move(executable)};
  options->argv.insert(options->argv.end(), arguments.begin(), arguments.end());
  options->stdin_data = std::move(input);

  auto handoff = std::make_shared<Handoff>();
  handoff->ready.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!handoff->ready.valid()) co_return std::unexpected(base::Error::Os("eventfd", "", errno));
  // The child runs to its end on a thread of its own; only this coroutine
  // waits for it.
  std::thread([options, handoff] {
    base::Result<base::ProcessResult> run = base::RunProcess(*options);
    {
      // The inner scope frees the mutex before the signal, so the woken coroutine does not have to
      // wait for it.
      std::lock_guard lock(handoff->mu);
      handoff->result = std::move(run);
    }
    // An eventfd takes an 8-byte count, and a non-zero one makes it readable.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(handoff->ready.get(), &one, sizeof one);
  }).detach();
  co_await ReadableAwaiter(handoff->ready.get());

  std::optional<base::Result<base::ProcessResult>> taken;
  {
    std::lock_guard lock(handoff->mu);
    taken = std::move(handoff->result);
  }
  // Always set here, because the eventfd is written only after the result is stored.
  base::Result<base::ProcessResult>& run = *taken;
  if (!run) co_return std::unexpected(run.error());
  core::AdminCommandOutput output;
  // A negative exit code means a signal ended the child, reported as a shell does: SIGKILL, 9,
  // gives 137. Callers thus see a non-zero status.
  output.status = run->exit_code >= 0 ? run->exit_code : 128 + run->term_signal;
  output.out = std::move(run->out);
  output.err = std::move(run->err);
  co_return output;
}

QCoro::Task<base::Result<core::AdminCommandOutput>> KorvalindAdminAuthenticator::RunWord(
    std::string data_dir, std::string word, std::string input) {
  if (auto made = core::EnsureAdminDataDirectory(data_dir); !made) {
    co_return std::unexpected(made.error());
  }
  auto output =
      co_await runner_->Run(binary_, core::AdminArguments(word, data_dir), std::move(input));
  // The runner's own error is replaced by one message for the owner. A child that ran and failed
  // is still a value and passes through.
  if (!output) {
    co_return std::unexpected(
        core::AdminLoginError::Failed(core::kAdminBinaryMissingMessage).ToError());
  }
  co_return std::move(*output);
}

QCoro::Task<base::Result<bool>> KorvalindAdminAuthenticator::Status(std::string data_dir) {
  auto output = co_await RunWord(std::move(data_dir), "status", "");
  if (!output) co_return std::unexpected(output.error());
  if (output->status != 0) {
    co_return std::unexpected(core::AdminFailureFromStderr(output->err).ToError());
  }
  co_return core::DecodeAdminStatusBody(output->out);
}

// Setup and Verify differ only in the word. Parameters are taken by value because the coroutine
// outlives the call that started it.
QCoro::Task<base::Result<int64_t>> KorvalindAdminAuthenticator::Session(std::string word,
                                                                        std::string data_dir,
                                                                        std::string username,
                                                                        std::string password) {
  auto output = co_await RunWord(std::move(data_dir), std::move(word),
                                 core::EncodeAdminCredentials(username, password));
  if (!output) co_return std::unexpected(output.error());
  // Standard error is consulted only after a failure, and standard output only after success.
  if (output->status != 0) {
    co_return std::unexpected(core::AdminFailureFromStderr(output->err).ToError());
  }
  co_return core::DecodeAdminTTLBody(output->out);
}

QCoro::Task<base::Result<int64_t>> KorvalindAdminAuthenticator::Setup(std::string data_dir,
                                                                      std::string username,
                                                                      std::string password) {
  co_return co_await Session("setup", std::move(data_dir), std::move(username),
                             std::move(password));
}

QCoro::Task<base::Result<int64_t>> KorvalindAdminAuthenticator::Verify(std::string data_dir,
                                                                       std::string username,
                                                                       std::string password) {
  co_return co_await Session("verify", std::move(data_dir), std::move(username),
                             std::move(password));
}

}  // namespace korvalin::companion::model
