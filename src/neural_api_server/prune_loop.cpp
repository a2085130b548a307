#include "neural_api_server/prune_loop.hpp"

#include "neural_router/registry_persistence.hpp"
#include "types/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace halvex::neural_api_server {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> logger() { return types::module_logger(kServerLifecycleLogTarget); }

}  // namespace

StopSignal::StopSignal(asio::any_io_executor executor) : channel_(std::move(executor)) {}

void StopSignal::request_stop() { channel_.close(); }

bool StopSignal::stop_requested() const { return !channel_.is_open(); }

asio::awaitable<void> StopSignal::wait() {
  if (stop_requested()) co_return;
  // A closed channel fails every receive, pending or later, so a stop raised between the check
  // above and this receive is not missed. The outcome is the signal itself, not an error.
  auto received = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)received;
}

asio::awaitable<void> run_stale_prune_loop(std::shared_ptr<neural_router::NeuralRouter> router,
                                           std::shared_ptr<StopSignal> stop,
                                           std::chrono::steady_clock::duration interval) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  while (!stop->stop_requested()) {
    // The deadline is taken now, after the previous prune ended: the pause separates prunes
    // instead of keeping a fixed rate that would burst after a slow one.
    asio::steady_timer timer(executor, interval);
    auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop->wait();
    auto race = std::move(sleep) || std::move(stopped);
    auto woke = co_await std::move(race);
    if (woke.index() != 0) break;
    // A sleep that ended in an error was cancelled from outside: the task is being torn down.
    if (std::get<0>(std::get<0>(woke))) break;
    if (stop->stop_requested()) break;
    // Awaited to completion even when a stop comes meanwhile (see the header).
    co_await neural_router::prune_stale(*router);
  }
}

void spawn_stale_prune_loop(asio::any_io_executor executor,
                            std::shared_ptr<neural_router::NeuralRouter> router,
                            std::shared_ptr<StopSignal> stop,
                            std::chrono::steady_clock::duration interval) {
  auto loop = run_stale_prune_loop(std::move(router), std::move(stop), interval);
  asio::co_spawn(executor, std::move(loop), [](std::exception_ptr failure) {
    // The loop itself cannot fail; an exception here is a fault, reported where it ended.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logger()->error("Stale-registration prune loop ended: {}", error.what());
    } catch (...) {
      logger()->error("Stale-registration prune loop ended by an unknown exception");
    }
  });
  logger()->info("🧹 Stale-registration prune sweep started (interval: {}s)",
                 std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

}  // namespace halvex::neural_api_server
