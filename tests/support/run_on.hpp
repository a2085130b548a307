#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace halvex::test_support {

// Runs `task` on `executor`, which threads of its own run (a loop of a runtime, say), and waits
// at most `limit` for its result: none when it has not finished by then. An exception of the task
// is thrown again here.
template <class T>
std::optional<T> run_on(const boost::asio::any_io_executor& executor,
                        boost::asio::awaitable<T> task, std::chrono::seconds limit) {
  // Shared with the task, which may outlive a wait that gave up.
  auto outcome = std::make_shared<std::promise<T>>();
  auto result = outcome->get_future();
  boost::asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr thrown, T value) {
    if (thrown) {
      outcome->set_exception(thrown);
    } else {
      outcome->set_value(std::move(value));
    }
  });
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace halvex::test_support
