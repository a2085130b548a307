#pragma once

// The process's runtime: N event loops, one per worker thread. An io_context run by one thread
// never hands a completion to another thread, so a task that stays on its loop pays no futex,
// no wake-up and no strand for anything it awaits. Connections are dealt to the loops in turn and
// stay on theirs for life; state that every call touches is kept per loop (per_loop.hpp) or read
// from an immutable snapshot (snapshot.hpp).
//
// Code that is not running on a loop of the installed runtime (tests on their own io_context,
// tools) sees loop 0 of 1, and `next_loop_or` gives back the executor it was handed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace halvex::base {

// The index of the loop this thread runs; 0 on any other thread.
std::size_t current_loop_index() noexcept;

// True on a thread that runs a loop of the installed runtime (and so owns that loop's slots).
bool on_loop_thread() noexcept;

// How many loops the installed runtime has; 1 when none is installed.
std::size_t loop_count() noexcept;

class EventLoops {
 public:
  // `count` loops (at least one), each an io_context with a concurrency hint of 1 and a thread of
  // its own, started now. The first runtime made is the process's (installed) until it goes.
  explicit EventLoops(unsigned count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops every loop, joins their threads, then destroys what is still queued on any loop before
  // the first loop is destroyed, so that a task's frame on one loop may hold a socket of another.
  // Tasks still waiting for blocking work are abandoned to it (blocking.hpp): the runtime does
  // not wait for that work, which may never return.
  ~EventLoops();

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t index);
  // The executor of the next loop in turn.
  boost::asio::any_io_executor next();
  // True when `context` is one of these loops.
  bool owns(const boost::asio::execution_context& context) const noexcept;

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
  bool installed_ = false;
};

// The installed runtime; null when none is.
EventLoops* installed_event_loops() noexcept;

// True when `context` is a loop of the installed runtime (run by one thread only).
bool is_runtime_loop(const boost::asio::execution_context& context) noexcept;

// True when `executor` is the very loop this thread runs (not a strand on it, nor another loop):
// work on it, and every completion of its I/O, runs here, one piece at a time.
bool is_this_loop(const boost::asio::any_io_executor& executor) noexcept;

// The next loop's executor in turn, or `fallback` when no runtime is installed.
boost::asio::any_io_executor next_loop_or(const boost::asio::any_io_executor& fallback);

}  // namespace halvex::base
