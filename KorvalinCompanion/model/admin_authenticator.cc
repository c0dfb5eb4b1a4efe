#include "KorvalinCompanion/model/admin_authenticator.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>
#include <utility>

#include "internal/base/process.h"

namespace korvalin::companion::model {

QCoro::Task<base::Result<core::AdminCommandOutput>> ProcessAdminCommandRunner::Run(
    std::string executable, std::vector<std::string> arguments, std::string input) {
  // Built outside the coroutine's frame and handed over whole: GCC 12
  // mishandles objects moved into a lambda inside a co_await expression.
  auto options = std::make_shared<base::ProcessOptions>();
  options->argv = {std::move(executable)};
  options->argv.insert(options->argv.end(), arguments.begin(), arguments.end());
  options->stdin_data = std::move(input);
  // The child runs on a pool thread; only this coroutine waits for it.
  QFuture<base::Result<base::ProcessResult>> future =
      QtConcurrent::run([options] { return base::RunProcess(*options); });
  base::Result<base::ProcessResult> run = co_await future;
  if (!run) co_return std::unexpected(run.error());
  core::AdminCommandOutput output;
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

QCoro::Task<base::Result<int64_t>> KorvalindAdminAuthenticator::Session(std::string word,
                                                                        std::string data_dir,
                                                                        std::string username,
                                                                        std::string password) {
  auto output = co_await RunWord(std::move(data_dir), std::move(word),
                                 core::EncodeAdminCredentials(username, password));
  if (!output) co_return std::unexpected(output.error());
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
