/*
 * Requeues the calling coroutine on its own executor with post, which never resumes it inline as
 * dispatch could.
 */
#include "base/asio/loop_turns.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvex::base {

boost::asio::awaitable<void> yield_to_loop() {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace halvex::base
