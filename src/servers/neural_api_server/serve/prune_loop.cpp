#include "servers/neural_api_server/serve/prune_loop.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "servers/neural_api_server/serve/serve_loggers.hpp"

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

asio::awaitable<void> run_stale_prune_loop(std::shared_ptr<neural_router::NeuralRouter> router,
                                           std::shared_ptr<core::serving::StopSignal> stop,
                                           std::chrono::steady_clock::duration interval) {
  while (!stop->stop_requested()) {
    // The deadline is taken now, after the previous prune ended: the pause separates prunes
    // instead of keeping a fixed rate that would burst after a slow one.
    const bool slept = co_await stop->sleep_for(interval);
    if (!slept) break;
    // Awaited to completion even when a stop comes meanwhile (see the header).
    co_await neural_router::prune_stale(*router);
  }
}

void spawn_stale_prune_loop(core::serving::BackgroundTasks& tasks,
                            std::shared_ptr<neural_router::NeuralRouter> router,
                            std::shared_ptr<core::serving::StopSignal> stop,
                            std::chrono::steady_clock::duration interval) {
  tasks.spawn("Stale-registration prune loop",
              run_stale_prune_loop(std::move(router), std::move(stop), interval));
  lifecycle_logger()->info("🧹 Stale-registration prune sweep started (interval: {}s)",
                           std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

}  // namespace halvex::neural_api_server
