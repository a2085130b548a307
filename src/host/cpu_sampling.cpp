/*
 * Reads the CPU counters under one root twice, suspending on a timer between the readings so that
 * no thread is held while the window passes.
 */
#include "host/cpu_sampling.hpp"

#include "base/asio/blocking.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace halvex::host {

boost::asio::awaitable<CpuSample> sample_cpu_times(std::filesystem::path root,
                                                   std::chrono::milliseconds window) {
  // The captured reference stays good across the suspensions because root is a by-value parameter,
  // kept in the coroutine's frame.
  const auto read = [&root] { return read_cpu_usage(root); };
  auto first = co_await base::on_blocking_pool(read);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, window);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto second = co_await base::on_blocking_pool(read);
  co_return CpuSample{std::move(first), std::move(second)};
}

}  // namespace halvex::host
