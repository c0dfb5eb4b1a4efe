#pragma once

// The owner's login through `korvalind admin`: the command lines, the
// credentials as the child reads them on standard input, the answers it
// prints, and every way a run can fail as the text the login view shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// The texts of the failures that carry a message of their own.
inline constexpr std::string_view kAdminBinaryMissingMessage =
    "找不到本机的 korvalind，暂时不能登录";
inline constexpr std::string_view kAdminDataDirMessage = "本机数据目录不可用，暂时不能设置或登录";
inline constexpr std::string_view kAdminBadRequestMessage = "登录请求无效，请重试";
inline constexpr std::string_view kAdminNoCodeMessage = "暂时不能登录";

// Why a login or first-owner setup failed; the description is what the owner
// sees. Equal when the case is equal and, for kFailed, the message.
struct AdminLoginError {
  enum class Case {
    kFailed,  // payload: message
    kBadCredentials,
    kWeakPassword,
    kBadUsername,
    kAlreadyInitialized,
    kNeedsSetup,
    kRateLimited,
    kLocked,
  };
  Case kind;
  std::string message = {};

  static AdminLoginError Failed(std::string_view message) {
    return {Case::kFailed, std::string(message)};
  }

  // "用户名或密码不对", "密码至少 8 位", ...; for kFailed the message itself.
  std::string Description() const;
  // The same failure as an Error whose text is the description, with the
  // case's fixed error (ErrAdminBadCredentials, ...) in its chain.
  base::Error ToError() const;

  bool operator==(const AdminLoginError& other) const {
    return kind == other.kind && (kind != Case::kFailed || message == other.message);
  }
};

inline const base::Error ErrAdminLoginFailed = base::Error::Fixed("暂时不能登录");
inline const base::Error ErrAdminBadCredentials = base::Error::Fixed("用户名或密码不对");
inline const base::Error ErrAdminWeakPassword = base::Error::Fixed("密码至少 8 位");
inline const base::Error ErrAdminBadUsername =
    base::Error::Fixed("用户名不能为空，也不能有控制字符");
inline const base::Error ErrAdminAlreadyInitialized = base::Error::Fixed("管理员已经设置过");
inline const base::Error ErrAdminNeedsSetup = base::Error::Fixed("还没有管理员，请先设置");
inline const base::Error ErrAdminRateLimited = base::Error::Fixed("试错太多，请五分钟后再试");
inline const base::Error ErrAdminLocked = base::Error::Fixed("需要先登录");

// The login failure that `err` carries, or nullopt for any other error (a
// decoder's, for instance).
std::optional<AdminLoginError> AdminLoginErrorOf(const base::Error& err);

// What one run of `korvalind admin` gave.
struct AdminCommandOutput {
  int32_t status = 0;  // exit status; non-zero for a child ended by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// "admin", the word, "--out", the data directory: exactly four arguments.
std::vector<std::string> AdminArguments(std::string_view word, const std::string& data_dir);

// Makes the data directory with its missing parents, each created one 0700;
// an existing directory is kept as it is. Fails with kFailed(
// kAdminDataDirMessage).
base::Result<void> EnsureAdminDataDirectory(const std::string& data_dir);

// The credentials as the child reads them: {"username":…,"password":…}.
std::string EncodeAdminCredentials(std::string_view username, std::string_view password);

// The error of a run that exited non-zero: the last non-empty line of its
// trimmed standard error (not UTF-8: no line) looked up exactly.
AdminLoginError AdminFailureFromStderr(std::string_view err);

// `needsSetup` of the status answer; the decoder's error for anything that
// is not a JSON object with a Boolean "needsSetup".
base::Result<bool> DecodeAdminStatusBody(std::string_view out);

// `ttlSeconds` of the session answer; the decoder's error for anything that
// is not a JSON object with an integer "ttlSeconds".
base::Result<int64_t> DecodeAdminTTLBody(std::string_view out);

}  // namespace korvalin::companion::core
