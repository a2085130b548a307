/*
 * Runs one exchange with a provider on a pooled or a fresh connection, under a timer only when the
 * caller set a bound.
 */
#include "core/ipc/provider_call.hpp"

#include "base/asio/deadline.hpp"

#include <boost/system/errc.hpp>

#include <utility>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;

// Taken by value, so the endpoint and the pool pointer live in this coroutine's frame across
// suspensions; `request` stays a view of the caller's text.
asio::awaitable<ExchangeResult> exchange_once(ProviderCall call) {
  if (call.pool != nullptr) {
    auto pooled = call.pool->exchange(std::move(call.endpoint), call.request,  // g++12 temps
                                      call.signal);
    co_return co_await std::move(pooled);
  }
  auto stream = co_await connect_unix_socket(std::move(call.endpoint));
  if (!stream) {
    co_return ExchangeFailure{ExchangeFailure::Step::Connect, std::move(stream.error()), true};
  }
  // `stream` belongs to this frame, so it outlives the exchange that uses it.
  co_return co_await exchange_line_on(*stream, call.request, call.signal);
}

}  // namespace

asio::awaitable<ExchangeResult> call_provider(ProviderCall call) {
  // No bound, no timer: the call runs in the caller's own frame.
  if (call.deadline == std::chrono::nanoseconds::max()) {
    co_return co_await exchange_once(std::move(call));
  }
  const auto limit = call.deadline;
  auto bounded = base::with_deadline(exchange_once(std::move(call)), limit);  // g++12 temps
  auto outcome = co_await std::move(bounded);
  // No outcome means the limit passed; an exchange that failed in time is an outcome too and goes
  // back unchanged.
  if (outcome) co_return std::move(*outcome);
  co_return ExchangeFailure{ExchangeFailure::Step::TimedOut,
                            base::ErrorChain::from_io(boost::system::errc::make_error_code(
                                boost::system::errc::timed_out)),
                            false};
}

}  // namespace halvex::core::ipc
