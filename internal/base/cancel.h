#pragma once

// Cancellation shared between the one who stops work and the work itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvalin::base {

namespace internal {
struct CancelState;
}

// CancelToken is the work's view: poll IsCancelled(), sleep with WaitFor(), or
// register a callback. Copies share state; a default token is never cancelled.
// Thread-safe.
class CancelToken {
 public:
  CancelToken() = default;

  bool IsCancelled() const;

  // Sleeps up to `timeout`; returns true as soon as the token is cancelled.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // when it already is; never for a default token). Callbacks run on the
  // cancelling thread without any lock held. Returns an id for RemoveCallback
  // (0 when the callback already ran or never will).
  uint64_t OnCancel(std::function<void()> callback) const;
  // After this returns the callback will not run, and is not running unless
  // it is the caller itself.
  void RemoveCallback(uint64_t id) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::CancelState> state_;
};

// CancelSource owns the right to cancel. A source made from a parent token
// is cancelled when the parent is.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const CancelToken& parent);
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  CancelToken Token() const { return CancelToken(state_); }
  void Cancel();
  bool IsCancelled() const { return Token().IsCancelled(); }
  // Whether cancelling now would be seen by no one: no token of this source
  // is held elsewhere, no callback waits for it, and it is not cancelled.
  // Such a source may serve again instead of being cancelled.
  bool Unobserved() const;

 private:
  std::shared_ptr<internal::CancelState> state_;
  CancelToken parent_;
  uint64_t parent_callback_ = 0;
};

}  // namespace korvalin::base
