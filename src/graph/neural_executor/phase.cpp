// One phase of a graph run: its nodes run as tasks of their own on the run's event loop, at most
// `max_parallelism` at once, and their results are taken in the order the tasks were started, so
// statuses are written and failures listed in the same order on every run whatever finishes
// first.

#include "graph/neural_executor/checkpoint.hpp"
#include "graph/neural_executor/dispatch.hpp"
#include "graph/neural_executor/executor.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/wakeup.hpp"
#include "base/elapsed.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <utility>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::shared_ptr<spdlog::logger> phase_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorPhase);
}

// The phase's bound on running nodes: a counting semaphore of `max_parallelism` permits.
struct Permits {
  Permits(const asio::any_io_executor& executor, std::size_t count)
      : available(count), freed(executor) {}

  asio::awaitable<void> acquire() {
    while (available == 0) co_await freed.wait();
    --available;
  }
  void release() {
    ++available;
    freed.poke();
  }

  std::size_t available;
  base::Wakeup freed;
};

// Gives the permit back when the node's execution ends, however it ends.
class PermitGuard {
 public:
  explicit PermitGuard(std::shared_ptr<Permits> permits) : permits_(std::move(permits)) {}
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() { permits_->release(); }

 private:
  std::shared_ptr<Permits> permits_;
};

struct NodeTaskResult {
  base::Result<bj::value> result = bj::value();
  std::uint64_t duration_ms = 0;
};

// Where a node task leaves its end for the phase to collect.
struct TaskSlot {
  explicit TaskSlot(const asio::any_io_executor& executor) : done(executor) {}

  bool finished = false;
  NodeTaskResult outcome;
  std::exception_ptr failure;  // the task ended abnormally
  base::Wakeup done;
};

std::uint64_t unix_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One node's execution; the task owns everything it uses, so it may outlive a phase that ended
// early.
asio::awaitable<NodeTaskResult> run_node_task(
    std::shared_ptr<const neural_graph::GraphNode> node, ExecutionContext context,
    std::shared_ptr<const capability_call::GateRegistry> gates,
    std::shared_ptr<const ProviderOverrides> overrides, std::shared_ptr<Permits> permits) {
  const auto started = std::chrono::steady_clock::now();
  NodeTaskResult out;
  {
    PermitGuard permit(std::move(permits));
    out.result =
        co_await execute_node(*node, std::move(context), std::move(gates), std::move(overrides));
    out.duration_ms = base::whole_ms_since(started);
  }
  co_return out;
}

std::string abnormal_end_text(const std::exception_ptr& failure, std::string_view node_id) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return fmt::format("Node task {} ended abnormally: {}", node_id, error.what());
  } catch (...) {
    return fmt::format("Node task {} ended abnormally", node_id);
  }
}

bool is_optional(const neural_graph::GraphNode& node) {
  return node.fallback && *node.fallback == "skip";
}

bj::value skipped_marker() { return bj::object{{"skipped", true}}; }

}  // namespace

boost::asio::awaitable<base::Result<PhaseOutcome>> NeuralExecutor::execute_phase(
    std::size_t phase_index, const std::vector<std::string>& node_ids, const NodeMap& nodes) const {
  if (context.checkpoint_dir()) {
    if (auto saved = save_checkpoint(context, phase_index); !saved) co_return saved.error();
  }
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t started_unix_ms = unix_ms_now();
  PhaseOutcome outcome;
  outcome.total = node_ids.size();

  const auto executor = co_await asio::this_coro::executor;
  auto permits = std::make_shared<Permits>(executor, max_parallelism == 0 ? 1 : max_parallelism);
  std::vector<std::shared_ptr<TaskSlot>> slots;
  slots.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    const auto found = nodes.find(id);
    if (found == nodes.end()) {
      co_return base::ErrorChain::because(fmt::format("Node not found: {}", id));
    }
    co_await permits->acquire();
    auto slot = std::make_shared<TaskSlot>(executor);
    slots.push_back(slot);
    asio::co_spawn(
        executor, run_node_task(found->second, context, gate_registry, provider_overrides, permits),
        [slot](std::exception_ptr failure, NodeTaskResult result) {
          slot->failure = std::move(failure);
          if (!slot->failure) slot->outcome = std::move(result);
          slot->finished = true;
          slot->done.poke();
        });
  }

  const auto log = phase_logger();
  const std::string graph_name = metrics ? metrics_graph_name() : std::string();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto& slot = *slots[i];
    const std::string& id = node_ids[i];
    while (!slot.finished) co_await slot.done.wait();
    if (slot.failure) co_return base::ErrorChain::because(abnormal_end_text(slot.failure, id));

    const auto& node = *nodes.at(id);
    auto& result = slot.outcome.result;
    std::optional<NodeFailure> failure;
    if (result) {
      ++outcome.completed;
      context.set_node_status(id, NodeStatus::completed(*result));
      context.set_output(id, std::move(*result));
    } else if (is_optional(node)) {
      log->debug("Optional node {} failed, skipping: {}", id, result.error().message());
      ++outcome.completed;
      context.set_node_status(id, NodeStatus::completed(skipped_marker()));
      context.set_output(id, skipped_marker());
    } else {
      ++outcome.failed;
      context.set_node_status(id, NodeStatus::failed(result.error().message()));
      failure = NodeFailure{id, result.error().message(), result.error().full()};
    }
    if (metrics) {
      // A record is a durable write to a file: it goes to the blocking pool, one after another
      // in the order of the results.
      auto record = [recorder = metrics, &graph_name, &id, started_unix_ms,
                     duration = slot.outcome.duration_ms, succeeded = result.has_value()] {
        return recorder->record_node_execution(graph_name, id, started_unix_ms, duration,
                                               succeeded);
      };
      const auto recorded = co_await base::on_blocking_pool(std::move(record));
      if (!recorded) {
        log->warn("Failed to record node metrics for {}: {}", id, recorded.error().message());
      }
    }
    if (failure) outcome.failures.push_back(std::move(*failure));
  }

  outcome.duration_ms = base::whole_ms_since(started);
  if (outcome.failed > 0) {
    log->error("❌ {} nodes failed in this phase:", outcome.failed);
    // The reason under the outermost message is shown here, once: statuses and reports keep
    // only the outermost text, which for a node of this gate just names the node.
    for (const auto& failure : outcome.failures) {
      log->error("   • {}: {}", failure.node_id, failure.detail);
    }
  }
  co_return outcome;
}

}  // namespace halvex::neural_executor
