#pragma once

// What the executor reports read: the server's start instant and copies of the two registries
// the graph handlers keep (continuous sessions, graph executions). The server binds the copies
// to its own registries; each copy is taken under that registry's read lock alone, so the two
// counts of one reply are separate snapshots and no two locks are ever held together.

#include "base/error_chain.hpp"
#include "graph/continuous/session_channels.hpp"
#include "handlers/family_seams.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::executor_handlers {

// One registered continuous session, its state read when the copy was taken.
struct SessionSnapshot {
  std::string session_id;
  std::string graph_id;
  std::string started_at;
  continuous::SessionState state = continuous::SessionState::Starting;
};

struct ExecutorHandlers {
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // Every session of the registry, in its order. Empty: no sessions.
  handlers::GraphTableRead<std::vector<SessionSnapshot>> sessions;
  // The `state` text of every graph execution record. Empty: no executions.
  handlers::GraphTableRead<std::vector<std::string>> execution_states;
};

inline constexpr std::string_view kContinuous = "continuous";
inline constexpr std::string_view kSingleShot = "single-shot";
inline constexpr std::string_view kPipeline = "pipeline";

// The canonical name of an executor named by `text` (already trimmed, compared exactly):
// "pipeline"/"pipeline_executor", "continuous"/"continuous_executor",
// "single-shot"/"single_shot"/"singleshot". Anything else: "Unknown executor_type: {text}".
base::Result<std::string_view> parse_executor_type(std::string_view text);

// Whole seconds since `started_at`, 0 when the clock reads earlier.
std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point started_at,
                             std::chrono::steady_clock::time_point now);

// {"active_sessions", "name", "status", "type"}: "active" above 0 sessions, else "idle".
boost::json::object executor_list_entry(std::string_view name, std::uint64_t active_sessions,
                                        std::string_view status);

// The status objects: {"active", "active_sessions", "completed", "failed", "name", "pending",
// "status", "type", "uptime_s"} and "sessions", "tracked_executions" or "note".
boost::json::object continuous_executor_status(const ExecutorHandlers& handlers);
boost::json::object single_shot_executor_status(const ExecutorHandlers& handlers);
boost::json::object pipeline_executor_status(std::chrono::steady_clock::time_point started_at);

// Params ignored. {"count": 3, "executors": [continuous, single-shot, pipeline]}: live sessions
// (starting, running or paused) and running executions. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_executor_list(
    const ExecutorHandlers& handlers, boost::json::value params);

// Params {"executor_type"?}. A non-blank string names one executor: {"executor", "executor_type"}
// with the trimmed text as sent; otherwise {"executors": {"continuous", "pipeline",
// "single-shot"}, "uptime_s"}. Fails only for an unknown executor name.
boost::asio::awaitable<base::Result<boost::json::value>> handle_executor_status(
    const ExecutorHandlers& handlers, boost::json::value params);

}  // namespace halvex::executor_handlers
