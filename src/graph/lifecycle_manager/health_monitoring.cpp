// Health monitoring: a periodic pass over the managed vantles that promotes an incubating vantle
// once its socket is there, pings the active ones, counts failed checks and hands a vantle that
// reached its failure threshold to resurrection.
//
// The map's lock is taken only to copy what a probe needs and to apply its result, never while a
// probe waits: an unanswered ping would otherwise hold up registration, the lifecycle handlers,
// resurrection and apoptosis for its whole timeout. So the record may change while it is probed,
// and the result is applied only when the record is still the registration and the state that
// were probed.

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "core/serving/background_tasks.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace halvex::lifecycle_manager {

namespace {

namespace asio = boost::asio;

// The attempts of a resurrection begun less than this long ago still count towards the back-off
// of the next one; after an older one the vantle starts afresh.
constexpr std::chrono::seconds kResurrectionMemory{120};

// The detached tasks own their copy of the manager: whoever started them may be gone.
asio::awaitable<void> run_monitoring(LifecycleManager manager,
                                     std::shared_ptr<core::serving::StopSignal> stop) {
  co_await manager.monitoring_loop(std::move(stop));
}

asio::awaitable<void> run_resurrection(LifecycleManager manager, std::string name) {
  const auto resurrected = co_await manager.resurrect(name);
  if (!resurrected) {
    base::module_logger(base::log_targets::kLifecycleManagerMonitoring)
        ->error("Resurrection failed for {}: {}", name, resurrected.error().message());
  }
}

// What a probe needs from the record, copied under the lock.
struct ProbeTarget {
  LifecycleState state;
  std::uint64_t registration = 0;
  std::filesystem::path socket_path;
  std::string health_method;
};

}  // namespace

asio::awaitable<void> LifecycleManager::start_monitoring(
    std::shared_ptr<core::serving::StopSignal> stop) const {
  base::module_logger(base::log_targets::kLifecycleManagerMonitoring)
      ->info("🔍 Starting lifecycle monitoring (interval: {})",
             base::debug_duration(monitoring_interval_));
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_monitoring(*this, std::move(stop)), asio::detached);
}

asio::awaitable<void> LifecycleManager::monitoring_loop(
    std::shared_ptr<core::serving::StopSignal> stop) const {
  const auto log = base::module_logger(base::log_targets::kLifecycleManagerMonitoring);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks keep to the schedule from the start: the first is at once, and ticks missed by a cycle
  // that overran come back to back until the loop has caught up.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    if (stop) {
      // The server that started the loop is stopping: the loop ends with it, at once.
      const auto now = std::chrono::steady_clock::now();
      if (!co_await stop->sleep_for(next_tick > now ? next_tick - now
                                                    : std::chrono::steady_clock::duration::zero()))
        co_return;
    } else {
      timer.expires_at(next_tick);
      const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled: the runtime is going away, and the loop with it.
      if (waited) co_return;
    }
    next_tick += monitoring_interval_;

    if (shutdown_->read([](bool down) { return down; })) {
      log->info("🛑 Monitoring loop shutting down");
      co_return;
    }

    const std::vector<std::string> names = vantles_->read([](const VantleMap& vantles) {
      std::vector<std::string> collected;
      collected.reserve(vantles.size());
      for (const auto& [name, record] : vantles) collected.push_back(name);
      return collected;
    });
    for (const std::string& name : names) {
      const auto checked = co_await check_vantle_health(name);
      if (!checked) log->warn("Health check failed for {}: {}", name, checked.error().message());
    }
  }
}

asio::awaitable<base::Result<void>> LifecycleManager::check_vantle_health(std::string name) const {
  const auto log = base::module_logger(base::log_targets::kLifecycleManagerMonitoring);

  const auto target = vantles_->read([&](const VantleMap& vantles) -> std::optional<ProbeTarget> {
    const auto found = vantles.find(name);
    if (found == vantles.end()) return std::nullopt;
    const ManagedVantle& record = found->second;
    return ProbeTarget{record.state, record.registration, record.socket_path,
                       record.health_config.health_method};
  });
  if (!target) co_return base::ErrorChain::because(fmt::format("Vantle not found: {}", name));
  const bool incubating = target->state.is<LifecycleState::Incubating>();
  // Germinating, Degraded, Apoptosis and Dead vantles are someone else's business.
  if (!incubating && !target->state.is<LifecycleState::Active>()) co_return base::Result<void>{};

  const auto start = std::chrono::steady_clock::now();
  auto socket = health_checker_.check_socket(target->socket_path);
  if (!socket) co_return socket.error();
  HealthCheckResult result = std::move(*socket);
  // The path was judged when the record was made, but it may lead elsewhere since (a link made
  // later): a socket of the gate's own is never a vantle's, so it is neither promoted nor
  // counted healthy, and nothing pings it.
  if (result.healthy) {
    if (auto own = core::ipc::own_socket_text_refusal(target->socket_path.native())) {
      result.healthy = false;
      result.message = std::move(*own);
    }
  }
  // An active vantle must also answer; an unhealthy socket look stands without a ping.
  if (!incubating && result.healthy) {
    result = co_await health_checker_.ping_vantle(target->socket_path, target->health_method);
  }
  const auto latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());

  const bool resurrect_it = vantles_->write([&](VantleMap& vantles) {
    const auto found = vantles.find(name);
    if (found == vantles.end() || found->second.registration != target->registration ||
        found->second.state != target->state) {
      log->debug("{} changed while it was probed; the probe's result is dropped", name);
      return false;
    }
    ManagedVantle& record = found->second;
    record.metrics.last_health_latency_ms = latency_ms;
    const base::UtcTime now = base::now_utc();

    if (result.healthy) {
      // health_failures stays: failures count up over the record's whole life until a respawn
      // clears them, so a vantle that fails now and then still reaches its threshold.
      if (incubating) {
        log->info("✅ {} transitioned to ACTIVE", name);
        record.state = LifecycleState::Active{now, now};
      } else {
        record.state.get_if<LifecycleState::Active>()->last_health_check = now;
      }
      log->debug("💚 {} healthy ({}ms)", name, record.metrics.last_health_latency_ms);
      const EvictionRank rank = eviction_rank(record);
      eviction_order_->write([&](EvictionOrder& order) { order.seen_alive(name, rank); });
      return false;
    }

    const std::uint32_t failures = ++record.metrics.health_failures;
    if (failures < record.health_config.failure_threshold) return false;

    const bool is_virtual = record.is_virtual();
    if (is_virtual) {
      log->debug("⚠️ {} DEGRADED ({} failures) — virtual/external, no resurrection", name,
                 failures);
    } else {
      log->warn("🔴 {} DEGRADED after {} failures: {}", name, failures,
                base::debug_value(result.message).text());
    }
    const bool recently_resurrected =
        record.last_resurrection && now - *record.last_resurrection < kResurrectionMemory;
    record.state =
        LifecycleState::Degraded{now, result.message.value_or("Health check failed"),
                                 recently_resurrected ? record.metrics.resurrection_count : 0u};
    return !is_virtual;
  });

  // Started only now that the lock is free: resurrection takes it itself.
  if (resurrect_it) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_resurrection(*this, std::move(name)), asio::detached);
  }
  co_return base::Result<void>{};
}

}  // namespace halvex::lifecycle_manager
