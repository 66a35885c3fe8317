#pragma once
// A value that lives together with the lock that guards it. The only way to
// the value is with_locked, so "which lock guards what" is in the type, not
// in a comment.

#include <mutex>
#include <type_traits>
#include <utility>

namespace tavrin {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value) while holding the lock and answers what fn answers. With a
  // re-entrant Mutex, fn may call with_locked on the same value again.
  template <typename Fn>
  decltype(auto) with_locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  template <typename Fn>
  decltype(auto) with_locked(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace tavrin
