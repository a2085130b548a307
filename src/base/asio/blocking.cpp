#include "base/asio/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace halvex::base {

namespace asio = boost::asio;

namespace {

asio::thread_pool& blocking_pool() {
  // Few threads: the work is short and rare; the pool only keeps it off the loops.
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

asio::awaitable<void> run_blocking(std::function<void()> work) {
  const auto busy = asio::make_work_guard(co_await asio::this_coro::executor);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&work](auto handler) {
        asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler)]() mutable {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          // Posted through an untracked executor: once the caller has resumed, nothing the pool
          // thread still holds keeps the caller's loop alive or reaches back into it.
          const auto caller = asio::prefer(asio::get_associated_executor(handler),
                                           asio::execution::outstanding_work.untracked);
          asio::post(caller, [handler = std::move(handler), thrown]() mutable {
            std::move(handler)(thrown);
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace halvex::base
