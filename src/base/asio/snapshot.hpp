#pragma once

// State read on every call and changed rarely (the capability registry, the translation table,
// the gate registry): an immutable value replaced whole by its writer. A reader on an event loop
// keeps the snapshot it last saw in its loop's own slot and looks only at the version number
// while nothing changes, so reading takes no lock and touches no shared cache line but that
// one number. A writer copies the current value, changes the copy and publishes it; writers
// take turns under one lock. Readers off the loops (tests, tools) take that lock to copy the
// pointer.
//
// The interface is Guarded's: read(fn) and write(fn) run `fn` on the value, and `fn` must not
// suspend. A reader gets the value as it was when the read began; a read never sees half a write.

#include "base/asio/event_loops.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace halvex::base {

template <class T>
class Snapshot {
 public:
  Snapshot() : Snapshot(T{}) {}
  explicit Snapshot(T value)
      : current_(std::make_shared<const T>(std::move(value))),
        count_(loop_count()),
        slots_(std::make_unique<Slot[]>(count_)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current value, kept alive for as long as the caller holds it.
  std::shared_ptr<const T> load() const {
    if (Slot* slot = own_slot()) return fresh(*slot);
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Calls fn(const T&) on the current value and returns what it returns.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    if (Slot* slot = own_slot()) {
      // The slot keeps the value alive during `fn`: only this thread replaces what it holds, and
      // a read nested in `fn` keeps it as it is.
      const T& value = *fresh(*slot);
      const Reading reading(*slot);
      return std::forward<Fn>(fn)(value);
    }
    const std::shared_ptr<const T> held = load();
    return std::forward<Fn>(fn)(*held);
  }

  // Calls fn(T&) on a copy of the current value, publishes the copy and returns what `fn`
  // returns.
  template <class Fn>
  decltype(auto) write(Fn&& fn) {
    std::lock_guard writer(write_mutex_);
    auto next = std::make_shared<T>(*load_for_writer());
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>) {
      std::forward<Fn>(fn)(*next);
      publish(std::move(next));
    } else {
      decltype(auto) result = std::forward<Fn>(fn)(*next);
      publish(std::move(next));
      return result;
    }
  }

 private:
  struct alignas(64) Slot {
    std::uint64_t version = 0;
    std::size_t readers = 0;  // reads of this thread in progress
    std::shared_ptr<const T> value;
  };
  struct Reading {
    explicit Reading(Slot& slot) : slot(slot) { ++slot.readers; }
    ~Reading() { --slot.readers; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    Slot& slot;
  };

  // This loop's slot; none off the loops, or on a loop the value was not made with a slot for.
  Slot* own_slot() const {
    if (!on_loop_thread()) return nullptr;
    const std::size_t index = current_loop_index();
    return index < count_ ? &slots_[index] : nullptr;
  }
  // The slot's value, brought up to date first when a writer has published since.
  const std::shared_ptr<const T>& fresh(Slot& slot) const {
    if (slot.readers == 0 && slot.version != version_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      slot.value = current_;
      slot.version = version_.load(std::memory_order_relaxed);
    }
    return slot.value;
  }

  std::shared_ptr<const T> load_for_writer() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void publish(std::shared_ptr<T> next) {
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
  }

  mutable std::mutex mutex_;  // guards current_ (and a slot's refresh)
  std::mutex write_mutex_;    // writers take turns
  std::shared_ptr<const T> current_;
  std::atomic<std::uint64_t> version_{1};  // slots start at 0: the first read fills them
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace halvex::base
