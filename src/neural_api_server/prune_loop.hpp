#pragma once

// The stale-registration prune loop: once a minute the router health-probes every registered
// vantle and drops the registrations of those that kept failing. The pause is taken after each
// prune, so a slow prune delays the next one and prunes never overlap or catch up.
//
// The loop ends when its StopSignal is raised. A prune already running is allowed to finish
// first: cancelling its health probes part-way would count them as failures and could strike,
// or even unregister, a vantle that is alive.

#include "neural_router/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace halvex::neural_api_server {

// The pause before each prune.
inline constexpr std::chrono::steady_clock::duration kStalePrunePeriod = std::chrono::seconds(60);

// The log target of the server's start-up and background tasks.
inline constexpr std::string_view kServerLifecycleLogTarget =
    "halvex_atomic_deploy::neural_api_server::server_lifecycle";

// A one-shot stop request for background loops, safe to raise from any thread. Raising it is
// sticky: a loop busy when it is raised sees it before it would sleep again.
class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Asks every loop that watches this signal to end. Idempotent.
  void request_stop();
  bool stop_requested() const;

  // Completes once a stop has been requested (at once when it already has); completes early
  // when the wait itself is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  // Never carries a message: closing it is the signal, and a closed channel stays closed.
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The loop: until `stop` is raised, sleep `interval` (measured from the end of the previous
// prune, so the first prune runs one interval after the start), then await the router's prune
// sweep to completion; its outcome is the router's to report. Never fails.
boost::asio::awaitable<void> run_stale_prune_loop(
    std::shared_ptr<neural_router::NeuralRouter> router, std::shared_ptr<StopSignal> stop,
    std::chrono::steady_clock::duration interval = kStalePrunePeriod);

// Starts the loop as a task of its own on `executor` (nobody awaits it; `stop` ends it) and logs
// "🧹 Stale-registration prune sweep started (interval: 60s)" with the interval's seconds.
void spawn_stale_prune_loop(boost::asio::any_io_executor executor,
                            std::shared_ptr<neural_router::NeuralRouter> router,
                            std::shared_ptr<StopSignal> stop,
                            std::chrono::steady_clock::duration interval = kStalePrunePeriod);

}  // namespace halvex::neural_api_server
