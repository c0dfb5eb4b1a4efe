/*
 * Prepares runs of the daemon's admin command and interprets what they give back. The data
 * directory, the arguments and the credentials' JSON come before a run; afterwards the decoders
 * take standard output and AdminFailureFromStderr takes standard error. A login failure travels as
 * an AdminLoginError: ToError puts a fixed error into an Error's chain as its identity, and
 * AdminLoginErrorOf finds that identity again.
 */
#include "KorvalinCompanion/core/admin_login.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "KorvalinCompanion/core/line_breaks.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

using Case = AdminLoginError::Case;

const base::Error& FixedErrorOf(Case kind) {
  switch (kind) {
    case Case::kBadCredentials:
      return ErrAdminBadCredentials;
    case Case::kWeakPassword:
      return ErrAdminWeakPassword;
    case Case::kBadUsername:
      return ErrAdminBadUsername;
    case Case::kAlreadyInitialized:
      return ErrAdminAlreadyInitialized;
    case Case::kNeedsSetup:
      return ErrAdminNeedsSetup;
    case Case::kRateLimited:
      return ErrAdminRateLimited;
    case Case::kLocked:
      return ErrAdminLocked;
    // Leaves the switch for the generic error below. Without a default label, a compiler can warn
    // when a new case is not handled.
    case Case::kFailed:
      break;
  }
  return ErrAdminLoginFailed;
}

// kFailed is left out because its message varies and AdminLoginErrorOf has to recover it
// separately. A new case with a fixed error belongs here too, or it would not be recognised in a
// chain.
constexpr Case kFixedCases[] = {
    Case::kBadCredentials, Case::kWeakPassword, Case::kBadUsername, Case::kAlreadyInitialized,
    Case::kNeedsSetup,     Case::kRateLimited,  Case::kLocked};

// The member `key` of the object `text` (the record `record`), present and
// not null, of the type `type`.
template <typename T>
base::Result<T> DecodeOneKey(std::string_view text, std::string_view record, std::string_view key,
                             std::string_view type) {
  // A JSON decoder takes one value with blanks around it: the line feed that
  // ends the child's answer is one of them.
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(base::JSONTypeError(*parsed, {record}));
  auto it = parsed->find(std::string(key));
  // A null counts as missing, so it gets the same error as an absent key.
  if (it == parsed->end() || it->is_null()) {
    return base::Failf("json: missing key {} in {}", base::Quote(key), record);
  }
  const std::string field = std::string(record) + "." + std::string(key);
  T value{};
  TRY(base::ReadJSON(*it, value, {type, field}));
  return value;
}

}  // namespace

std::string AdminLoginError::Description() const {
  return kind == Case::kFailed ? message : FixedErrorOf(kind).Message();
}

base::Error AdminLoginError::ToError() const {
  // The message becomes the outer text and the generic error its cause, the two-link shape that
  // AdminLoginErrorOf looks for.
  if (kind == Case::kFailed) return base::Error::WithCause(message, ErrAdminLoginFailed);
  return FixedErrorOf(kind);
}

std::optional<AdminLoginError> AdminLoginErrorOf(const base::Error& err) {
  for (Case kind : kFixedCases) {
    if (base::Is(err, FixedErrorOf(kind))) return AdminLoginError{kind};
  }
  // A kFailed error's own text is its message; look for the link in the
  // chain that carries the identity and take the text just above it.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    // Take "login" wrapped around "x" wrapped around the generic error. At "login" the cause is
    // "x", which has a cause itself, so the walk goes on; at "x" the cause is the last link, and
    // the result is Failed("x").
    if (e->Cause() != nullptr && base::Is(*e->Cause(), ErrAdminLoginFailed) &&
        e->Cause()->Cause() == nullptr) {
      return AdminLoginError::Failed(e->Message());
    }
    // The generic error on its own has no link above it, so its own text serves as the message.
    if (e->Cause() == nullptr && base::Is(*e, ErrAdminLoginFailed)) {
      return AdminLoginError::Failed(e->Message());
    }
  }
  return std::nullopt;
}

std::vector<std::string> AdminArguments(std::string_view word, const std::string& data_dir) {
  return {"admin", std::string(word), "--out", data_dir};
}

base::Result<void> EnsureAdminDataDirectory(const std::string& data_dir) {
  const auto failed = [] {
    return std::unexpected(AdminLoginError::Failed(kAdminDataDirMessage).ToError());
  };
  if (data_dir.empty()) return failed();
  // Made top-down so that only what is created gets 0700 and an existing
  // directory keeps its mode.
  std::filesystem::path made;
  for (const auto& part : std::filesystem::path(data_dir)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      ::chmod(made.c_str(), 0700);  // whatever the umask took away or left
      continue;
    }
    // EEXIST also covers a regular file in the way. As a parent it makes the next mkdir fail; as
    // the last part it is caught by the stat below.
    if (errno != EEXIST) return failed();
  }
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed();
  return {};
}

std::string EncodeAdminCredentials(std::string_view username, std::string_view password) {
  base::JSONWriter json;
  json.BeginObject().Field("username", username).Field("password", password).EndObject();
  return json.Take();
}

AdminLoginError AdminFailureFromStderr(std::string_view err) {
  // Bytes that are not valid UTF-8 are dropped whole, since they could otherwise end up in the
  // message shown to the owner.
  const std::string_view text = base::ValidUtf8(err) ? base::TrimSpace(err) : std::string_view();
  const std::vector<std::string_view> lines = SplitAtLineBreaks(text);
  // Trimming first keeps trailing line breaks from making the last line an empty one.
  const std::string_view code = lines.empty() ? std::string_view() : lines.back();
  if (code == "bad_credentials") return {Case::kBadCredentials};
  if (code == "weak_password") return {Case::kWeakPassword};
  if (code == "bad_username") return {Case::kBadUsername};
  if (code == "already_initialized") return {Case::kAlreadyInitialized};
  if (code == "needs_setup") return {Case::kNeedsSetup};
  if (code == "rate_limited") return {Case::kRateLimited};
  if (code == "bad_request") return AdminLoginError::Failed(kAdminBadRequestMessage);
  if (code == "unavailable") return AdminLoginError::Failed(kAdminDataDirMessage);
  if (code.empty()) return AdminLoginError::Failed(kAdminNoCodeMessage);
  // An unknown code stays visible in the text: setup_code_required gives
  // "暂时不能登录（setup_code_required）".
  return AdminLoginError::Failed(std::string(kAdminNoCodeMessage) + "（" + std::string(code) +
                                 "）");
}

base::Result<bool> DecodeAdminStatusBody(std::string_view out) {
  return DecodeOneKey<bool>(out, "StatusBody", "needsSetup", "bool");
}

base::Result<int64_t> DecodeAdminTTLBody(std::string_view out) {
  return DecodeOneKey<int64_t>(out, "TTLBody", "ttlSeconds", "int64");
}

}  // namespace korvalin::companion::core
