#pragma once

// The owner's login and first-owner setup through `korvalind admin` of the
// application bundle: credentials on the child's standard input only, the
// answer from its output and exit status, every failure an AdminLoginError.

#include <QCoroTask>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_login.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

// Runs one program to its end.
class AdminCommandRunning {
 public:
  virtual ~AdminCommandRunning() = default;
  // Runs `executable` with `arguments`, `input` written to its standard input
  // (then closed); fails when it cannot be started.
  virtual QCoro::Task<base::Result<core::AdminCommandOutput>> Run(
      std::string executable, std::vector<std::string> arguments, std::string input) = 0;
};

// Runs the child on a worker thread, so the caller only suspends: fresh
// pipes for its three streams, the companion's environment and working
// directory, no time limit.
class ProcessAdminCommandRunner : public AdminCommandRunning {
 public:
  QCoro::Task<base::Result<core::AdminCommandOutput>> Run(std::string executable,
                                                          std::vector<std::string> arguments,
                                                          std::string input) override;
};

// The three administrator operations. Their failures are the errors of
// AdminLoginError::ToError(), except that an answer that does not decode
// gives the decoder's error unchanged.
class AdminAuthenticating {
 public:
  virtual ~AdminAuthenticating() = default;
  // Whether no owner account exists yet.
  virtual QCoro::Task<base::Result<bool>> Status(std::string data_dir) = 0;
  // Creates the owner account; the session length in seconds.
  virtual QCoro::Task<base::Result<int64_t>> Setup(std::string data_dir, std::string username,
                                                   std::string password) = 0;
  // Checks the owner's credentials; the session length in seconds.
  virtual QCoro::Task<base::Result<int64_t>> Verify(std::string data_dir, std::string username,
                                                    std::string password) = 0;
};

// The authenticator of the application: `binary` is korvalind of the
// application bundle. Holds no mutable state; usable from any task.
class KorvalindAdminAuthenticator : public AdminAuthenticating {
 public:
  KorvalindAdminAuthenticator(std::string binary, std::shared_ptr<AdminCommandRunning> runner)
      : binary_(std::move(binary)), runner_(std::move(runner)) {}

  QCoro::Task<base::Result<bool>> Status(std::string data_dir) override;
  QCoro::Task<base::Result<int64_t>> Setup(std::string data_dir, std::string username,
                                           std::string password) override;
  QCoro::Task<base::Result<int64_t>> Verify(std::string data_dir, std::string username,
                                            std::string password) override;

 private:
  // `korvalind admin <word> --out <data_dir>` with `input`, after making the
  // data directory.
  QCoro::Task<base::Result<core::AdminCommandOutput>> RunWord(std::string data_dir,
                                                              std::string word, std::string input);
  QCoro::Task<base::Result<int64_t>> Session(std::string word, std::string data_dir,
                                             std::string username, std::string password);

  std::string binary_;
  std::shared_ptr<AdminCommandRunning> runner_;
};

}  // namespace korvalin::companion::model
