#include "graph/protocol_escalation/escalation_engine.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace halvex::protocol_escalation {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> monitoring_logger() {
  return base::module_logger(base::log_targets::kProtocolEscalation);
}

// How often a waiting shutdown looks whether the loops have ended.
constexpr std::chrono::milliseconds kLoopPollPeriod{10};

std::string cooldown_key(const LivingGraphConnection& connection) {
  return fmt::format("{} → {}", connection.from, connection.to);
}

}  // namespace

void ProtocolEscalationEngine::start_monitoring(
    std::shared_ptr<const ProtocolEscalationEngine> engine, asio::any_io_executor executor) {
  // g++12 temps
  auto loop = run_monitoring(std::move(engine));
  asio::co_spawn(std::move(executor), std::move(loop), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      monitoring_logger()->error("Protocol escalation monitoring ended: {}", error.what());
    } catch (...) {
      monitoring_logger()->error("Protocol escalation monitoring ended by an unknown exception");
    }
  });
}

asio::awaitable<void> ProtocolEscalationEngine::run_monitoring(
    std::shared_ptr<const ProtocolEscalationEngine> engine) {
  const auto& config = engine->config_;
  if (!config.auto_escalate) {
    monitoring_logger()->info("🔧 Auto-escalation disabled, skipping monitoring loop");
    co_return;
  }
  const bool already = engine->monitoring_active_.write([](bool& active) {
    if (active) return true;
    active = true;
    return false;
  });
  if (already) {
    monitoring_logger()->warn("⚠️ Protocol escalation monitoring already running");
    co_return;
  }

  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  std::uint64_t generation = 0;
  const bool joined = engine->loops_.write([&](Loops& loops) {
    if (loops.shut_down) return false;
    generation = ++loops.generation;
    ++loops.running;
    std::erase_if(loops.timers, [](const auto& weak) { return weak.expired(); });
    loops.timers.push_back(timer);
    return true;
  });
  // The server is stopping: no new loop.
  if (!joined) co_return;
  struct Leave {
    const ProtocolEscalationEngine& engine;
    ~Leave() {
      engine.loops_.write([](Loops& loops) { --loops.running; });
    }
  } leave{*engine};

  monitoring_logger()->info("🚀 Starting protocol escalation monitoring (interval: {}s)",
                            config.check_interval_secs);
  const auto period = std::chrono::seconds(std::max<std::uint64_t>(config.check_interval_secs, 1));
  // Ticks fall due one period apart from the start, whatever a pass took: the first at once,
  // and ticks a long pass ran past at once, one per wait, until the schedule is caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // Checked and waited on in one step of this loop's executor, where shutdown's cancel of the
    // timer runs too: the cancel comes either before this check or during the wait.
    const bool shut_down = engine->loops_.read([](const Loops& loops) { return loops.shut_down; });
    if (!shut_down) {
      timer->expires_at(due);
      // g++12 temps
      auto tick = timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(tick);
    }
    due += period;
    const bool ending = engine->loops_.read([](const Loops& loops) { return loops.shut_down; });
    const bool active = engine->monitoring_active_.read([](const bool& flag) { return flag; });
    if (!active || ending) {
      monitoring_logger()->info("🛑 Protocol escalation monitoring stopped");
      co_return;
    }
    const bool current =
        engine->loops_.read([&](const Loops& loops) { return loops.generation == generation; });
    if (!current) {
      // Stopped and started again before this loop's tick: the newer loop carries on alone.
      monitoring_logger()->debug("Protocol escalation monitoring loop replaced by a newer one");
      co_return;
    }
    co_await engine->check_escalation_candidates();
  }
}

void ProtocolEscalationEngine::stop_monitoring() const {
  monitoring_active_.write([](bool& active) { active = false; });
  monitoring_logger()->info("🛑 Stopping protocol escalation monitoring");
}

asio::awaitable<void> ProtocolEscalationEngine::check_escalation_candidates() const {
  const double threshold = static_cast<double>(config_.latency_threshold_us);
  std::vector<LivingGraphConnection> candidates;
  for (auto& connection : living_graph_->all_connections()) {
    // A NaN average compares false and never qualifies.
    if (connection.mode == ProtocolMode::JsonRpc &&
        connection.request_count >= config_.min_requests && connection.avg_latency_us > threshold) {
      candidates.push_back(std::move(connection));
    }
  }
  monitoring_logger()->debug("🔍 Checking {} escalation candidates", candidates.size());
  for (const auto& candidate : candidates) {
    if (is_in_cooldown(candidate)) {
      monitoring_logger()->debug("⏳ Connection {} in cooldown, skipping", cooldown_key(candidate));
      continue;
    }
    const auto source = living_graph_->get_node(candidate.from);
    const auto target = living_graph_->get_node(candidate.to);
    // Registration leaves every node's health Unknown and nothing measures it yet, so this gate
    // lets nothing through for now: the loop runs its passes but escalates nothing.
    if (!source || !target || source->health != NodeHealth::Healthy ||
        target->health != NodeHealth::Healthy || !target->tarpc_socket) {
      continue;
    }
    monitoring_logger()->info("🚀 Auto-escalating connection {} (latency: {:.1f}μs, requests: {})",
                              cooldown_key(candidate), candidate.avg_latency_us,
                              candidate.request_count);
    const auto outcome = co_await escalate(candidate.from, candidate.to);
    if (!outcome) {
      monitoring_logger()->error("❌ Escalation error: {}", outcome.error().message());
      record_cooldown(candidate);
    } else if (outcome->success) {
      monitoring_logger()->info("✅ Escalation successful: {}", outcome->message);
    } else {
      monitoring_logger()->warn("⚠️ Escalation failed: {}", outcome->message);
    }
  }
}

bool ProtocolEscalationEngine::is_in_cooldown(const LivingGraphConnection& connection) const {
  const auto key = cooldown_key(connection);
  const auto since = escalation_cooldowns_.read(
      [&](const auto& table) -> std::optional<std::chrono::steady_clock::time_point> {
        const auto* found = table.find(key);
        if (found == nullptr) return std::nullopt;
        return *found;
      });
  if (!since) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now > *since ? now - *since : std::chrono::steady_clock::duration::zero();
  return elapsed < std::chrono::seconds(config_.cooldown_secs);
}

void ProtocolEscalationEngine::record_cooldown(const LivingGraphConnection& connection) const {
  // Without a cooldown no pause is ever in force: keeping one would only grow the table.
  if (config_.cooldown_secs == 0) return;
  auto key = cooldown_key(connection);
  const auto now = std::chrono::steady_clock::now();
  const auto lasting = std::chrono::seconds(config_.cooldown_secs);
  escalation_cooldowns_.write([&](auto& table) {
    // Pauses are recorded in time order, so the ones that have run out are the oldest.
    while (const auto* oldest = table.oldest()) {
      if (now - oldest->second < lasting) break;
      table.pop_oldest();
    }
    table.insert_or_assign(key, now);
  });
}

std::size_t ProtocolEscalationEngine::cooldowns() const {
  return escalation_cooldowns_.read([](const auto& table) { return table.size(); });
}

void ProtocolEscalationEngine::shut_down_monitoring() const {
  const auto timers = loops_.write([](Loops& loops) {
    loops.shut_down = true;
    return loops.timers;
  });
  for (const auto& weak : timers) {
    auto timer = weak.lock();
    if (!timer) continue;
    // On the timer's own executor: a timer is not to be touched from another thread.
    auto executor = timer->get_executor();
    asio::post(executor, [timer] { timer->cancel(); });
  }
}

std::size_t ProtocolEscalationEngine::monitoring_loops() const {
  return loops_.read([](const Loops& loops) { return loops.running; });
}

asio::awaitable<bool> ProtocolEscalationEngine::wait_monitoring_ended(
    std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (monitoring_loops() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kLoopPollPeriod);
    // g++12 temps
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  co_return true;
}

}  // namespace halvex::protocol_escalation
