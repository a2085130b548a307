#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace halvex::test_support {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on `io` until it finishes, then stops `io`: servers spawned on it stay suspended
// until the next run. An exception of the task is thrown again here, where the test sees it.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  io.restart();
  // Spawned as an optional: many results the tests wait for have no default value to complete
  // with when the task throws.
  boost::asio::co_spawn(io, as_optional(std::move(task)),
                        [&](std::exception_ptr error, std::optional<T> value) {
                          failure = error;
                          out = std::move(value);
                          io.stop();
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the task did not finish");
  return std::move(*out);
}

}  // namespace halvex::test_support
