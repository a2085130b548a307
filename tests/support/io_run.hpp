#pragma once

#include "base/asio/deadline.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <stdexcept>
#include <utility>

namespace halvex::test_support {

// Runs `task` on `io` until it finishes, then stops `io`, and throws the task's exception again
// here. Compiled once (io_run.cpp): spawning with a completion handler costs every test file that
// spawned its own result type seconds of compiling.
void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task);

// Runs `a` and `b` side by side on `io` until both finish; an exception of either cancels the
// other and is thrown again here.
void run_both_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> a,
                     boost::asio::awaitable<void> b);

// Runs `task` on `io` until it finishes, then stops `io`: servers spawned on it stay suspended
// until the next run. An exception of the task is thrown again here, where the test sees it.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_to_end(io, std::move(task));
  } else {
    std::optional<T> out;
    run_to_end(io, base::keep_result(std::move(task), out));
    if (!out) throw std::logic_error("the task did not finish");
    return std::move(*out);
  }
}

}  // namespace halvex::test_support
