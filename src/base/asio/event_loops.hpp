#pragma once

// The process's runtime: N event loops, one per worker thread. An io_context run by one thread
// never hands a completion to another thread, so a task that stays on its loop pays no futex,
// no wake-up and no strand for anything it awaits. Work is dealt to the loops in turn; state that
// every call touches is kept per loop (per_loop.hpp) or read from an immutable snapshot
// (snapshot.hpp).
//
// Serving connections that may move between requests are dealt over the loops in service only,
// the first `in_service()` of them (all until a balancer says otherwise, loop_balancer.hpp). A
// loop woken for every line costs more than the line's own work, so a light load is better
// served by a few busy loops than by many idle ones. Such a connection asks, between two of its
// requests, whether its loop wants it elsewhere (`serving_loop_to_move_to`).
//
// Code that is not running on a loop of the installed runtime (tests on their own io_context,
// tools) sees loop 0 of 1, and `next_loop_or` gives back the executor it was handed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // The executor of the next loop in service, in turn.
  boost::asio::any_io_executor next_in_service();

  // How many loops serve connections: the first in_service() of them (all, at first); always
  // at least one and at most size(), as set_service keeps it.
  std::size_t in_service() const noexcept { return in_service_.load(std::memory_order_relaxed); }
  // Puts the first `count` loops (at least one) in service, and asks loop i to move `shed[i]` of
  // its serving connections elsewhere (none for loops past shed's end). A connection on a loop
  // out of service moves at its next request whatever it was asked.
  void set_service(std::size_t count, const std::vector<std::size_t>& shed);
  // For each loop, how many serving connections had a request served there since the last take.
  std::vector<std::size_t> take_lively();
  // The CPU time each loop's thread has used so far.
  std::vector<std::chrono::nanoseconds> cpu_used();

  // On a loop thread of this runtime: marks a request served there for the connection whose
  // mark is `seen` (zero at first), counted once per take_lively.
  void note_served(std::uint64_t& seen) noexcept;
  // On a loop thread of this runtime, between two requests of a connection that can move: the
  // loop it should go to now, or none. Counted as one move asked of this loop.
  std::optional<std::size_t> loop_to_move_to() noexcept;
  // True when `context` is one of these loops.
  bool owns(const boost::asio::execution_context& context) const noexcept;

 private:
  class Loop;
  // What the runtime tells of one loop's serving connections; written by its loop and by the
  // one caller of set_service and take_lively, so each member is an atomic of its own.
  struct alignas(64) Tally {
    std::atomic<std::size_t> lively{0};       // connections served since the last take
    std::atomic<std::size_t> last_lively{0};  // what the last take found
    std::atomic<std::size_t> arrived{0};      // connections moved here since the last spread
    std::atomic<std::size_t> shed{0};         // moves still asked of this loop
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Tally[]> tallies_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<std::size_t> service_turn_{0};
  std::atomic<std::size_t> in_service_{0};
  std::atomic<std::uint64_t> round_{1};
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
// The next loop in service, or `fallback` when no runtime is installed.
boost::asio::any_io_executor next_serving_loop_or(const boost::asio::any_io_executor& fallback);

}  // namespace halvex::base
