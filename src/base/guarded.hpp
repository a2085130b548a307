#pragma once

// A value shared between tasks behind a reader-writer lock. Access goes only through read() and
// write(), which hold the lock exactly for the call of the function given: nothing can keep the
// lock across a suspension point by accident, so a coroutine awaits only after the lock is gone.
// Those calls are short, and a loop that finds the lock held tries again briefly before it
// sleeps (brief_spin.hpp).

#include "base/brief_spin.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace halvex::base {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Calls fn(const T&) under the shared lock and returns what it returns.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

  // Calls fn(T&) under the exclusive lock and returns what it returns.
  template <class Fn>
  decltype(auto) write(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable BriefSpin<std::shared_mutex> mutex_;
  T value_{};
};

}  // namespace halvex::base
