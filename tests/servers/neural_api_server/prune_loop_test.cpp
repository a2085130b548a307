// The stale-registration prune loop: it sweeps again and again until a dead vantle is gone, and
// it ends when its stop signal is raised, whether it is sleeping or has not started yet.

#include "servers/neural_api_server/serve/prune_loop.hpp"

#include "base/log_targets.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/server_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace halvex::neural_api_server {
namespace {

using server_testing::completed;
using server_testing::make_router;

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Far beyond anything these loops need; reaching it means the loop did not stop.
constexpr seconds kHangGuard{30};

// The environment the health probes read, cleared so that a probe is a plain local attempt.
void clear_probe_env(test_env::EnvScope& env, const test_support::TempDir& dir) {
  for (const char* name :
       {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "IPC_PROTOCOL"}) {
    env.unset(name);
  }
  env.set("FERROX_SOCKET", dir.file("ferrox.sock"));
}

bool registered(const neural_router::NeuralRouter& router, const std::string& capability) {
  return router.with_capabilities(
      [&](const neural_router::CapabilityMap& map) { return map.count(capability) > 0; });
}

// True when `task` ended before the hang guard; false when the guard had to cut it short.
asio::awaitable<bool> ends(asio::awaitable<void> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer guard(co_await asio::this_coro::executor, kHangGuard);
  auto guarded = guard.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(task) || std::move(guarded);
  auto first = co_await std::move(race);
  co_return first.index() == 0;
}

// Polls until `capability` has left the registry, then raises the stop.
asio::awaitable<void> stop_once_pruned(const neural_router::NeuralRouter& router,
                                       std::string capability,
                                       std::shared_ptr<core::serving::StopSignal> stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (registered(router, capability)) {
    tick.expires_after(milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
  stop->request_stop();
}

TEST(StalePruneLoop, SweepsUntilADeadVantleIsPrunedThenStops) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_probe_env(env, dir);
  auto router = make_router();
  asio::io_context io;
  // Nothing listens at this socket: every sweep strikes the vantle, and only as many sweeps as
  // the strike threshold asks for remove it.
  test_support::run(io, completed(router->register_unix_capability(
                            "crypto", "ghost", dir.file("ghost.sock"), "test")));
  auto stop = std::make_shared<core::serving::StopSignal>(io.get_executor());

  using namespace asio::experimental::awaitable_operators;
  auto loop = run_stale_prune_loop(router, stop, milliseconds(1));
  auto watcher = stop_once_pruned(*router, "crypto", stop);
  auto both = std::move(loop) && std::move(watcher);
  EXPECT_TRUE(test_support::run(io, ends(std::move(both))));
  EXPECT_FALSE(registered(*router, "crypto"));
  EXPECT_TRUE(router->with_prune_strikes([](const auto& strikes) { return strikes.empty(); }));
}

TEST(StalePruneLoop, StopFromAnotherThreadEndsTheSleepBeforeAnyPrune) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_probe_env(env, dir);
  auto router = make_router();
  asio::io_context io;
  test_support::run(io, completed(router->register_unix_capability(
                            "crypto", "ghost", dir.file("ghost.sock"), "test")));
  auto stop = std::make_shared<core::serving::StopSignal>(io.get_executor());

  // Raised whenever the other thread gets to it: before the loop starts or while it sleeps.
  std::thread raiser([stop] { stop->request_stop(); });
  const bool ended = test_support::run(io, ends(run_stale_prune_loop(router, stop)));
  raiser.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stop->stop_requested());
  // The first prune is a full period away, so none ran.
  EXPECT_TRUE(router->with_prune_strikes([](const auto& strikes) { return strikes.empty(); }));
  EXPECT_TRUE(registered(*router, "crypto"));
}

TEST(StalePruneLoop, SpawnLogsTheStartLineAndTheLoopEndsWithItsStop) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_probe_env(env, dir);
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
  asio::io_context io;
  auto stop = std::make_shared<core::serving::StopSignal>(io.get_executor());
  stop->request_stop();
  stop->request_stop();  // raising it twice is harmless

  core::serving::BackgroundTasks tasks(io.get_executor());
  spawn_stale_prune_loop(tasks, make_router(), stop);
  EXPECT_TRUE(
      logs.has(spdlog::level::info, "🧹 Stale-registration prune sweep started (interval: 60s)"));
  io.run_for(kHangGuard);
  EXPECT_TRUE(io.stopped()) << "the loop is still running";
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace halvex::neural_api_server
