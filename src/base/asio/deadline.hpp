#pragma once

// Every call to a peer has a deadline. Racing the operation against a timer is the one way to
// give it one, so it is written once here: whichever finishes first wins, and the loser is
// cancelled, which closes whatever connection the operation had open. The timer and the race
// run on the calling coroutine's executor, so a task on its own strand (strand.hpp) keeps the
// whole race on that strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvex::base {

namespace deadline_detail {

// What with_deadline answers for an operation of result T: the result, none on timeout; an
// operation without a result answers whether it finished in time.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
boost::asio::awaitable<Outcome<T>> race(boost::asio::awaitable<T> op,
                                        boost::asio::steady_timer& timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto racing = std::move(op) || std::move(expiry);
  auto raced = co_await std::move(racing);
  if constexpr (std::is_void_v<T>) {
    co_return raced.index() == 0;
  } else {
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }
}

}  // namespace deadline_detail

// Runs `op` until `deadline`: its result when it finishes first, none (false for an operation
// without a result) when the deadline passes first.
template <class T>
boost::asio::awaitable<deadline_detail::Outcome<T>> with_deadline(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto racing = deadline_detail::race(std::move(op), timer);
  co_return co_await std::move(racing);
}

// Runs `op` for at most `limit` from now, answering as above. A negative limit, or one so far
// out that the steady clock cannot represent its deadline, sets none: `op` then runs without a
// timer.
template <class T, class Rep, class Period>
boost::asio::awaitable<deadline_detail::Outcome<T>> with_deadline(
    boost::asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit) {
  using Clock = std::chrono::steady_clock;
  const auto headroom = Clock::duration::max() - Clock::now().time_since_epoch() -
                        std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1));
  if (limit < std::chrono::duration<Rep, Period>::zero() ||
      limit >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(headroom)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return true;
    } else {
      co_return co_await std::move(op);
    }
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto racing = deadline_detail::race(std::move(op), timer);
  co_return co_await std::move(racing);
}

}  // namespace halvex::base
