#include "base/asio/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvex::base::deadline_detail {

boost::asio::awaitable<bool> first_of(boost::asio::awaitable<void> op,
                                      boost::asio::awaitable<void> rival) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(op) || std::move(rival));
  co_return raced.index() == 0;
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace halvex::base::deadline_detail
