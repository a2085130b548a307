/*
 * Drives an io_context from plain test code until one coroutine completes and passes its exception
 * on to the caller; the two-task form first joins both into a single coroutine.
 */
#include "support/io_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>

namespace halvex::test_support {

void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool finished = false;
  std::exception_ptr failure;
  // After an earlier run stopped the context, run() would return at once without this.
  io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // run() also returns when other code stops the context, and then the flag is still false.
  if (!finished) throw std::logic_error("the task did not finish");
}

void run_both_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> a,
                     boost::asio::awaitable<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  run_to_end(io, std::move(a) && std::move(b));
}

}  // namespace halvex::test_support
