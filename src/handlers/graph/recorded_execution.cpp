/*
 * Runs a graph under an additional record in the execution registry and brings that record to the
 * run's outcome. The record is inserted first, then handle_graph_execute is awaited. A refusal, or
 * an answer that names no recorded run, settles the record at once; otherwise a detached coroutine
 * polls the run's record and copies its final state. The two sides meet only in the registry,
 * through its read and write callbacks, and the caller gets its answer without waiting for the run
 * to end.
 */
#include "handlers/graph/recorded_execution.hpp"

#include "handlers/graph/execution.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace halvex::graph_handlers {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

using Records = std::map<std::string, ExecutionStatus>;

void settle(ExecutionRegistry& executions, const std::string& record_id, std::string state,
            std::optional<std::string> error) {
  executions.write([&](Records& records) {
    auto found = records.find(record_id);
    // The record may have left the registry by now; there is then nothing to update, and it is not
    // created again.
    if (found == records.end()) return;
    found->second.state = std::move(state);
    found->second.error = std::move(error);
    keep_recorded_share(found->second);
  });
}

// Waits until the run `run_id` has ended and gives the record `record_id` the run's outcome. A
// run record that is gone before its end was seen was dropped for room, which only finished
// records are; its outcome is unknown then.
asio::awaitable<void> follow_run(std::shared_ptr<ExecutionRegistry> executions,
                                 std::string record_id, std::string run_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Three outcomes: `gone` when the run's record is missing, `ended` filled when it has
    // finished, and both unset while it is still running, which leads to another wait.
    struct Look {
      bool gone = false;
      std::optional<ExecutionStatus> ended;
    };
    // The finished record is copied out, so no reference into the map survives the callback and
    // the registry is not held across the wait below.
    auto look = executions->read([&](const Records& records) {
      auto found = records.find(run_id);
      if (found == records.end()) return Look{true, std::nullopt};
      if (!found->second.finished()) return Look{};
      return Look{false, found->second};
    });
    if (look.gone) {
      settle(*executions, record_id, "failed",
             fmt::format("Execution record {} was dropped before its end was read", run_id));
      co_return;
    }
    if (auto& run = look.ended) {
      // Just the progress and outcome fields are taken over; the record keeps its own id, phase
      // total and sequence number. Moving out of `run` is fine because it is this coroutine's
      // private copy.
      executions->write([&](Records& records) {
        auto found = records.find(record_id);
        if (found == records.end()) return;
        ExecutionStatus& record = found->second;
        record.state = run->state;
        record.current_phase = run->current_phase;
        record.completed_nodes = std::move(run->completed_nodes);
        record.failed_nodes = std::move(run->failed_nodes);
        record.completed_nodes_omitted = run->completed_nodes_omitted;
        record.failed_nodes_omitted = run->failed_nodes_omitted;
        record.duration_ms = run->duration_ms;
        record.error = std::move(run->error);
      });
      co_return;
    }
    // A run that ends just after a look is noticed one period later, so this record can say
    // "running" for about 100 ms longer than the run's own.
    timer.expires_after(kRunFollowPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The id of the run handle_graph_execute started, when its answer names one that is recorded.
std::optional<std::string> started_run(const ExecutionRegistry& executions,
                                       const bj::value& answer) {
  const bj::object* object = answer.if_object();
  const bj::value* id = object ? object->if_contains("execution_id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string run_id(id->get_string());
  // An id that names no record is treated as no run at all, since the follower would find it gone
  // at its first look and mark the record failed.
  const bool recorded =
      executions.read([&](const Records& records) { return records.contains(run_id); });
  if (!recorded) return std::nullopt;
  return run_id;
}

}  // namespace

asio::awaitable<base::Result<bj::value>> execute_graph_recorded(const GraphHandler& handler,
                                                                std::string record_id,
                                                                std::uint64_t total_phases,
                                                                bj::value params) {
  ExecutionStatus status;
  // Copied rather than moved, because the id is needed again to settle or follow the record.
  status.execution_id = record_id;
  status.total_phases = total_phases;
  status.sequence = next_execution_sequence();
  // Inserted before the graph is started, so a failed insert returns with nothing running.
  if (auto inserted = insert_execution(*handler.executions, std::move(status)); !inserted) {
    co_return std::move(inserted).error();
  }

  auto answer = co_await handle_graph_execute(handler, std::move(params));
  if (!answer) {
    settle(*handler.executions, record_id, "failed", answer.error().message());
    co_return answer;
  }
  auto run_id = started_run(*handler.executions, *answer);
  if (!run_id) {
    // Handed on to another runner (a pipeline, a continuous session) that answered.
    settle(*handler.executions, record_id, "completed", std::nullopt);
    co_return answer;
  }
  const auto loop = co_await asio::this_coro::executor;
  // The follower outlives this coroutine, so it gets a shared pointer to the registry and its own
  // strings instead of the handler reference. Its result goes nowhere but into the record.
  asio::co_spawn(loop, follow_run(handler.executions, std::move(record_id), std::move(*run_id)),
                 asio::detached);
  co_return answer;
}

}  // namespace halvex::graph_handlers
