#pragma once

// Blocking work (file system calls, reading and writing files) runs on one pool of its own, so
// that a slow mount or a large file never holds up an event loop that serves connections.
//
// The hand-off is compiled once (blocking.cpp); the template below only keeps the result aside.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvex::base {

// Runs `work` on the blocking pool and resumes the caller on its own executor afterwards; what
// `work` throws is thrown again in the caller. The caller's executor counts as busy until it has
// resumed, so its loop cannot run dry and return meanwhile, and the pool thread keeps nothing of
// the caller's loop once it has handed the outcome over. `work` may refer to the caller's locals:
// the caller waits for it.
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
