/*
 * Drives a graph from one coroutine loop. Each pass takes at most one command, then asks the tick
 * clock how many ticks are due and runs the nodes in execution order for each of them, sleeping
 * briefly when none is due. Node results go into a guarded cache, from which feedback inputs are
 * drawn and which outside readers can query. A node that fails, is skipped or runs out of time
 * leaves its cache entry as it was, and the tick goes on with the next node.
 */
#include "graph/continuous/continuous_executor.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace halvex::continuous {

namespace bj = boost::json;
namespace events = graph_documents::events;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kGraphContinuous);
}

// The sleep between looks at the clock and the queue when nothing is due. At 100 Hz, a period of
// 10 ms, that is up to about 20 looks per tick, and a due tick is noticed about half a millisecond
// late at worst, timer delays aside.
constexpr Clock::duration kIdlePass = std::chrono::microseconds(500);
// A paused session has no tick to meet, so it looks for commands far less often.
constexpr Clock::duration kPausedPass = std::chrono::milliseconds(10);

// Suspends the coroutine on its own executor instead of blocking the thread, so other work there
// can go on.
boost::asio::awaitable<void> sleep_for(Clock::duration span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

double as_millis(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

}  // namespace

// Counts for a single run through the nodes; run() makes a fresh one per tick, so overruns do not
// carry over.
struct ContinuousExecutor::TickRun {
  std::uint64_t overruns = 0;
};

// Members are initialised in the order the class declares them, and this list depends on it:
// `tick_config_` reads `graph_`, and `default_budget_` reads `tick_config_`. Moving those
// declarations would read members that are not yet built.
ContinuousExecutor::ContinuousExecutor(graph_documents::DeploymentGraph graph,
                                       graph_documents::GraphEventBroadcaster broadcaster)
    : graph_(std::move(graph)),
      tick_config_(graph_.tick.value_or(graph_documents::TickConfig::kDefault)),
      broadcaster_(std::move(broadcaster)),
      cached_outputs_(
          std::make_shared<base::Guarded<std::map<std::string, CachedOutput, std::less<>>>>()),
      default_budget_(ExactDuration::from_seconds(tick_config_.budget_warning_ms / 1000.0)) {
  for (const auto& node : graph_.nodes) {
    if (node.feedback_to) feedback_edges_[node.id] = *node.feedback_to;
  }
  for (const auto* node : graph_.topological_order()) execution_order_.push_back(node->id);
}

// Hands out a copy made under the guard, so the caller's value stays intact when a later tick
// replaces the entry.
std::optional<CachedOutput> ContinuousExecutor::cached_output(std::string_view node_id) const {
  return cached_outputs_->read([&](const auto& outputs) -> std::optional<CachedOutput> {
    const auto found = outputs.find(node_id);
    if (found == outputs.end()) return std::nullopt;
    return found->second;
  });
}

void ContinuousExecutor::emit_state_change(std::string_view new_state,
                                           std::uint64_t tick_at_change) {
  // Nobody listening is no reason to stop a session.
  (void)broadcaster_.broadcast(events::SessionStateChanged{.graph_id = graph_.id,
                                                           .new_state = std::string(new_state),
                                                           .tick_at_change = tick_at_change});
}

// Each state is published before its event goes out, so a listener that reacts to the event does
// not read an older state. Nothing here suspends, so both steps run without a break.
void ContinuousExecutor::stop_sequence(std::uint64_t total_ticks) {
  logger()->info("Session stop requested: {}", graph_.id);
  state_.publish(SessionState::Stopping);
  emit_state_change("stopping", total_ticks);
  state_.publish(SessionState::Stopped);
  emit_state_change("stopped", total_ticks);
  logger()->info("Continuous session stopped: {} (total ticks: {})", graph_.id, total_ticks);
}

boost::asio::awaitable<void> ContinuousExecutor::run(CommandReceiver commands,
                                                     std::shared_ptr<NodeExecutor> nodes) {
  logger()->info("Continuous session starting: {} @ {} Hz", graph_.id, tick_config_.target_hz);
  state_.publish(SessionState::Running);
  (void)broadcaster_.broadcast(
      events::SessionStarted{.graph_id = graph_.id, .target_hz = tick_config_.target_hz});
  // The clock is made here rather than in the constructor, so the time between creating the
  // session and running it earns no ticks.
  TickClock clock(tick_config_);

  for (;;) {
    // A command is looked for once per pass, ahead of the ticks. One sent while nodes are running
    // waits until all ticks due in that pass are done.
    if (const auto command = commands.try_receive()) {
      switch (*command) {
        case SessionCommand::Pause:
          // A Pause outside Running is dropped without an event, so repeated pauses announce a
          // single change.
          if (state_.current() == SessionState::Running) {
            state_.publish(SessionState::Paused);
            emit_state_change("paused", clock.total_ticks());
            logger()->info("Session paused: {}", graph_.id);
          }
          break;
        case SessionCommand::Resume:
          if (state_.current() == SessionState::Paused) {
            // The clock is not read during a pause, so without this the whole pause would count as
            // elapsed time and cause a burst of catch-up ticks. The total tick count is kept.
            clock.reset();
            state_.publish(SessionState::Running);
            emit_state_change("running", clock.total_ticks());
            logger()->info("Session resumed: {}", graph_.id);
          }
          break;
        case SessionCommand::Stop:
          stop_sequence(clock.total_ticks());
          co_return;
      }
    }
    if (state_.current() == SessionState::Paused) {
      co_await sleep_for(kPausedPass);
      continue;
    }
    // More than one tick can be due after a slow pass; they are then run back to back, without a
    // sleep or a look at the queue between them.
    const std::uint32_t due = clock.tick();
    const std::uint64_t tick = clock.total_ticks();
    for (std::uint32_t i = 0; i < due; ++i) {
      const auto started = Clock::now();
      TickRun run;
      // Nodes are awaited one at a time, so an output is already cached when a later node of the
      // same tick asks for its feedback input.
      for (const auto& node_id : execution_order_) {
        co_await run_node(node_id, tick, *nodes, run);
      }
      const auto duration_us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
      (void)broadcaster_.broadcast(events::TickCompleted{.graph_id = graph_.id,
                                                         .tick = tick,
                                                         .duration_us = duration_us,
                                                         .budget_overruns = run.overruns});
    }
    if (due == 0) co_await sleep_for(kIdlePass);
  }
}

// Runs one node and absorbs its failure: the outcome shows in the log, the overrun count and the
// cache, and no error is returned to the loop.
boost::asio::awaitable<void> ContinuousExecutor::run_node(const std::string& node_id,
                                                          std::uint64_t tick, NodeExecutor& nodes,
                                                          TickRun& run) {
  const graph_documents::DeploymentGraphNode* found = nullptr;
  for (const auto& candidate : graph_.nodes) {
    if (candidate.id == node_id) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) co_return;
  // A copy, because it is moved into the executor below while the graph must stay whole for later
  // ticks.
  graph_documents::DeploymentGraphNode node = *found;

  // Either reason is enough: `skip_if` holds, or `condition` is present and does not hold. Both
  // are evaluated anew on every tick. A skipped node's earlier output stays cached and keeps
  // feeding its target.
  const bool skip =
      (node.config.skip_if &&
       graph_documents::NodeCondition::evaluate(*node.config.skip_if, graph_.env)) ||
      (node.condition && !graph_documents::NodeCondition::evaluate(*node.condition, graph_.env));
  if (skip) {
    logger()->debug("   ⏭️  Skipping node (condition): {}", node_id);
    co_return;
  }

  // Takes the first source, by id, that has an output. If "a" and "b" both feed this node and just
  // "b" has succeeded so far, the input comes from "b"; once "a" has an output, it takes over. The
  // value is copied, so the guard is not held while the node runs.
  std::optional<bj::value> input = cached_outputs_->read([&](const auto& outputs) {
    std::optional<bj::value> fed;
    for (const auto& [source, target] : feedback_edges_) {
      if (target != node_id) continue;
      const auto cached = outputs.find(source);
      if (cached == outputs.end()) continue;
      fed = cached->second.value;
      break;
    }
    return fed;
  });

  const ExactDuration budget =
      node.budget_ms ? ExactDuration::from_seconds(*node.budget_ms / 1000.0) : default_budget_;
  // Read before the node is moved away. It quiets the messages and keeps a timeout out of the
  // overrun count, but a late success still counts.
  const bool optional_node = node.fallback && *node.fallback == "skip";

  const auto started = Clock::now();
  // With a budget of 8 ms the node is cut off at 16 ms. as_chrono() caps the budget, so doubling
  // it cannot overflow.
  const auto limit = started + budget.as_chrono() * 2;
  auto call = nodes.execute_node(node_id, std::move(node), std::move(input));
  auto outcome = co_await base::with_deadline(std::move(call), limit);
  const auto elapsed = Clock::now() - started;

  if (!outcome) {
    if (optional_node) {
      logger()->debug("Optional node {} timed out on tick {} — skipped", node_id, tick);
    } else {
      ++run.overruns;
      logger()->warn("Node {} timed out on tick {} — reusing cached output", node_id, tick);
    }
    co_return;
  }
  // An error returned in time is not an overrun, so the count stays as it is.
  if (!*outcome) {
    const std::string why = outcome->error().message();
    if (optional_node) {
      logger()->debug("Optional node {} skipped on tick {}: {}", node_id, tick, why);
    } else {
      logger()->warn("Node {} error on tick {}: {}", node_id, tick, why);
    }
    co_return;
  }
  // Reached by successes alone. With a budget of 8 ms, a result after 12 ms counts as an overrun,
  // yet its output is still kept.
  if (elapsed > budget.as_chrono()) {
    ++run.overruns;
    logger()->debug("Node {} exceeded budget: {:.2f}ms > {:.2f}ms", node_id, as_millis(elapsed),
                    as_millis(budget.as_chrono()));
  }
  bj::value output = std::move(**outcome);
  cached_outputs_->write([&](auto& outputs) {
    outputs.insert_or_assign(node_id, CachedOutput{std::move(output), tick});
  });
}

}  // namespace halvex::continuous
