#pragma once

// Per-call counters and outcomes, one copy per event loop: a call updates its own loop's copy,
// so two loops never wait for each other on a call, and a reader merges the copies. Each copy
// keeps a lock of its own, taken by its loop on every update and by a reader only while it
// visits that copy; on a loop it is never contended except by such a read. Code off the loops
// (tests, tools) uses the first copy, still under its lock.

#include "base/asio/event_loops.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace halvex::base {

template <class T>
class PerLoop {
 public:
  // One copy per loop of the runtime installed now (one when none is).
  PerLoop() : PerLoop(loop_count()) {}
  // `count` copies (at least one), whatever runtime is installed: tests and tools that fill
  // several copies by hand (through for_each_mutable) to see how readers merge them.
  explicit PerLoop(std::size_t count)
      : count_(count == 0 ? 1 : count), slots_(std::make_unique<Slot[]>(count_)) {}
  PerLoop(const PerLoop&) = delete;
  PerLoop& operator=(const PerLoop&) = delete;

  // Calls fn(T&) on this loop's copy and returns what it returns; `fn` must not suspend.
  template <class Fn>
  decltype(auto) local(Fn&& fn) {
    Slot& slot = slots_[current_loop_index() % count_];
    std::lock_guard lock(slot.mutex);
    return std::forward<Fn>(fn)(slot.value);
  }

  // Calls fn(const T&) on every copy in turn, each under its own lock.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t i = 0; i < count_; ++i) {
      std::lock_guard lock(slots_[i].mutex);
      fn(static_cast<const T&>(slots_[i].value));
    }
  }

  // Calls fn(T&) on every copy in turn, each under its own lock (resets, exports that take).
  template <class Fn>
  void for_each_mutable(Fn&& fn) {
    for (std::size_t i = 0; i < count_; ++i) {
      std::lock_guard lock(slots_[i].mutex);
      fn(slots_[i].value);
    }
  }

  // Calls fn(const T&) on copy `index` (below copies()) under its lock and returns what it
  // returns: a reader with a single copy uses it as is, without merging.
  template <class Fn>
  decltype(auto) at(std::size_t index, Fn&& fn) const {
    std::lock_guard lock(slots_[index].mutex);
    return std::forward<Fn>(fn)(static_cast<const T&>(slots_[index].value));
  }

  std::size_t copies() const { return count_; }

 private:
  // A cache line each, so that two loops updating their copies do not share one.
  struct alignas(64) Slot {
    mutable std::mutex mutex;
    T value{};
  };
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace halvex::base
