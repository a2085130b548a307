#pragma once

// Blocking work (file system calls, reading and writing files) runs on one pool of its own, so
// that a slow mount or a large file never holds up an event loop that serves connections.
//
// Work that never returns (a hung mount, a device that never answers) holds its own thread and
// nothing else: the pool starts another thread whenever work waits and none is free, up to a
// bound, and work that finds no thread within its deadline fails instead of waiting for ever.
// Nothing waits for the pool's threads when the process ends, so a stuck call cannot keep a
// stopped process alive.
//
// The hand-off is compiled once (blocking.cpp); the template below only keeps the result aside.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace halvex::base {

struct BlockingPoolSettings {
  // Threads kept while there is no work; more are started as work needs them.
  std::size_t kept_threads = 2;
  // No more threads than this, stuck ones included.
  std::size_t max_threads = 32;
  // How long work may wait for a thread before it fails with BlockingPoolBusy.
  std::chrono::steady_clock::duration start_limit = std::chrono::seconds(30);
  // A thread beyond the kept ones ends after this long without work.
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30);
};

// Work that no thread of the pool took up within its start limit (every thread was busy); the
// work never ran.
class BlockingPoolBusy : public std::runtime_error {
 public:
  explicit BlockingPoolBusy(std::chrono::steady_clock::duration waited);
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolSettings settings = {});
  // Drops the work still waiting (its callers are never resumed) and waits for the work that
  // runs: a pool of one's own must not be destroyed while its work is stuck. The process's pool
  // is never destroyed.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The pool that run_blocking and on_blocking_pool use.
  static BlockingPool& process_pool();

  // Runs `work` on a thread of the pool and resumes the caller on its own executor afterwards;
  // what `work` throws is thrown again in the caller, and BlockingPoolBusy when no thread took
  // the work within the start limit. The caller's executor counts as busy until it has resumed,
  // so its loop cannot run dry and return meanwhile, and the pool thread keeps nothing of the
  // caller's loop once it has handed the outcome over. `work` may refer to the caller's locals:
  // the caller waits for it.
  boost::asio::awaitable<void> run(std::function<void()> work);

  // For a runtime whose loop `context` has stopped for good, before the loop's queued work is
  // destroyed: work its tasks still wait for is dropped when it has not started, and when it
  // runs, its end is handed to nobody (the caller's frame stays as it is, for the work may still
  // use it). Nothing of the pool reaches into the loop afterwards.
  void abandon_callers_on(const boost::asio::execution_context& context);

  // abandon_callers_on for the process's pool, when it has been used at all.
  static void abandon_process_callers_on(const boost::asio::execution_context& context);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// BlockingPool::process_pool().run(work).
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// The same for work with a result.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work) {
  using Outcome = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Outcome>) {
    co_await run_blocking(std::move(work));
  } else {
    std::optional<Outcome> outcome;
    co_await run_blocking([&] { outcome.emplace(work()); });
    co_return std::move(*outcome);
  }
}

}  // namespace halvex::base
