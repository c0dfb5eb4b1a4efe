/*
 * Builds errors as chains: each wrapper owns a copy of its cause, and the copies share the
 * identity pointer. Is() and Errno() walk such a chain from the outermost error inward.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/strings.h"

namespace korvalin::base {

Error Error::Fixed(std::string message) {
  Error err;
  err.message_ = std::move(message);
  // The address is the identity: each call allocates its own, so two fixed errors with equal text
  // stay different.
  err.identity_ = std::make_shared<const Identity>();
  return err;
}

Error Error::New(std::string message) {
  Error err;
  err.message_ = std::move(message);
  return err;
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error err;
  err.message_ = std::move(message);
  err.cause_ = std::make_shared<const Error>(cause);
  return err;
}

Error Error::Os(std::string_view op, std::string_view path, int err) {
  // Go prints errno texts in lower case ("no such file or directory").
  std::string reason = std::strerror(err);
  // A capital second letter suggests an acronym, which keeps its case; "No such file" becomes "no
  // such file".
  if (!reason.empty() &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = AsciiLower(reason[0]);
  }
  std::string text;
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(reason);

  Error out;
  switch (err) {
    case ENOENT:
      out = WithCause(std::move(text), ErrNotExist);
      break;
    case EEXIST:
    case ENOTEMPTY:
      out = WithCause(std::move(text), ErrExist);
      break;
    case EACCES:
    case EPERM:
      out = WithCause(std::move(text), ErrPermission);
      break;
    default:
      out = New(std::move(text));
  }
  // Set on the outer error, since the fixed causes carry no errno.
  out.errno_ = err;
  return out;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // Without this check two errors lacking an identity would match, null being equal to null.
  if (target.identity_ == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace korvalin::base
