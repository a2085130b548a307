#pragma once

// The stale-registration prune loop: once a minute the router health-probes every registered
// vantle and drops the registrations of those that kept failing. The pause is taken after each
// prune, so a slow prune delays the next one and prunes never overlap or catch up.
//
// The loop ends when its StopSignal is raised. A prune already running is allowed to finish
// first: cancelling its health probes part-way would count them as failures and could strike,
// or even unregister, a vantle that is alive.

#include "core/serving/background_tasks.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace halvex::neural_api_server {

// The pause before each prune.
inline constexpr std::chrono::steady_clock::duration kStalePrunePeriod = std::chrono::seconds(60);

// The loop: until `stop` is raised, sleep `interval` (measured from the end of the previous
// prune, so the first prune runs one interval after the start), then await the router's prune
// sweep to completion; its outcome is the router's to report. Never fails.
boost::asio::awaitable<void> run_stale_prune_loop(
    std::shared_ptr<neural_router::NeuralRouter> router,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::chrono::steady_clock::duration interval = kStalePrunePeriod);

// Starts the loop as a task of `tasks` (`stop` ends it) and logs "🧹 Stale-registration prune
// sweep started (interval: 60s)" with the interval's seconds.
void spawn_stale_prune_loop(core::serving::BackgroundTasks& tasks,
                            std::shared_ptr<neural_router::NeuralRouter> router,
                            std::shared_ptr<core::serving::StopSignal> stop,
                            std::chrono::steady_clock::duration interval = kStalePrunePeriod);

}  // namespace halvex::neural_api_server
