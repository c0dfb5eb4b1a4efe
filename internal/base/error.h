#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvalin::base {

// Error is a failure as a value: the text a user sees, an optional wrapped
// cause and an optional identity. Copies share identity, so a fixed error
// declared once (`inline const Error ErrX = Error::Fixed("...")`) can be
// recognised anywhere in a chain with Is(), however often it was wrapped.
class Error {
 public:
  // A fixed error value: compare with Is(); its text is its whole message.
  static Error Fixed(std::string message);

  // A plain error with no identity.
  static Error New(std::string message);

  // "context: cause", keeping `cause` in the chain.
  static Error Wrap(const Error& cause, std::string_view context);

  // An error whose whole text is `message` and that keeps `cause` in the chain,
  // for formats that place the cause elsewhere than at the end.
  static Error WithCause(std::string message, const Error& cause);

  // An operating-system error: "<op> <path>: <reason>" (reason as strerror,
  // first letter lowered), e.g. "open /x: no such file or directory". Its
  // chain holds ErrNotExist, ErrExist or ErrPermission when errno says so.
  static Error Os(std::string_view op, std::string_view path, int err);

  const std::string& Message() const { return message_; }

  // The errno behind an Os error anywhere in the chain, else 0.
  int Errno() const;

  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }

 private:
  friend bool Is(const Error& err, const Error& target);
  struct Identity {};

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Identity> identity_;  // null for errors without one
  int errno_ = 0;
};

// Is reports whether `target` (a fixed error) is `err` or any error in its chain.
bool Is(const Error& err, const Error& target);

inline const Error ErrNotExist = Error::Fixed("file does not exist");
inline const Error ErrExist = Error::Fixed("file already exists");
inline const Error ErrPermission = Error::Fixed("permission denied");

// Result is std::expected with [[nodiscard]]: GCC ignores the attribute on
// a plain alias, and a dropped Result is a failure nobody saw. A deliberate
// drop is written `(void)Call();` with a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error::New(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::New(fmt::format(format, std::forward<Args>(args)...)));
}

namespace internal {
template <typename T>
auto TryValue(T&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<T>::value_type>) {
    return;
  } else {
    return std::move(*result);
  }
}
}  // namespace internal

}  // namespace korvalin::base

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, else yields the value (nothing for Result<void>). An
// rvalue is moved from; an lvalue is bound, not copied, and its value is
// moved out, so don't TRY an lvalue you still need.
#define TRY(expr)                                                          \
  __extension__({                                                          \
    auto&& korvalin_try_result_ = (expr);                                  \
    if (!korvalin_try_result_.has_value()) [[unlikely]]                    \
      return ::std::unexpected(::std::move(korvalin_try_result_.error())); \
    ::korvalin::base::internal::TryValue(std::move(korvalin_try_result_)); \
  })

// TRY_WRAP(expr, "fmt", args...): like TRY, but wraps the error as
// "<formatted context>: <error>"; the context is formatted only on failure.
#define TRY_WRAP(expr, ...)                                                                \
  __extension__({                                                                          \
    auto&& korvalin_try_result_ = (expr);                                                  \
    if (!korvalin_try_result_.has_value()) [[unlikely]]                                    \
      return ::std::unexpected(::korvalin::base::Error::Wrap(korvalin_try_result_.error(), \
                                                             ::fmt::format(__VA_ARGS__))); \
    ::korvalin::base::internal::TryValue(std::move(korvalin_try_result_));                 \
  })

template <>
struct fmt::formatter<korvalin::base::Error> : fmt::formatter<std::string_view> {
  auto format(const korvalin::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
