#include "base/asio/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace halvex::base::deadline_detail {

boost::asio::awaitable<bool> first_of(boost::asio::awaitable<void> op,
                                      boost::asio::awaitable<void> rival) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(op) || std::move(rival));
  co_return raced.index() == 0;
}

namespace {

// The state one deadline shares with its timer: the timer's handler may run after the operation
// has ended, so it holds the state rather than pointing into the coroutine.
struct Watch {
  explicit Watch(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal cancel;
  bool expired = false;
  bool done = false;
};

}  // namespace

boost::asio::awaitable<bool> within(boost::asio::awaitable<void> op,
                                    std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  const auto watch = std::make_shared<Watch>(executor);
  watch->timer.expires_at(deadline);
  watch->timer.async_wait([watch](const boost::system::error_code& error) {
    if (error || watch->done) return;
    watch->expired = true;
    watch->cancel.emit(asio::cancellation_type::terminal);
  });
  // A cancellation of this coroutine reaches the operation too, as it would have without a
  // deadline.
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([watch](asio::cancellation_type type) {
      if (!watch->done) watch->cancel.emit(type);
    });
  }
  auto [failure] = co_await asio::co_spawn(
      executor, std::move(op),
      asio::bind_cancellation_slot(watch->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  watch->done = true;
  if (outer.is_connected()) outer.clear();
  watch->timer.cancel();
  // An operation cut off by the deadline may end by throwing the cancellation (an await without
  // its own error handling throws operation_aborted): that is the deadline's outcome, not a
  // failure of the caller's.
  if (failure && !watch->expired) std::rethrow_exception(failure);
  co_return !watch->expired;
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace halvex::base::deadline_detail
