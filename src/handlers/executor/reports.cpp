/*
 * Answers the two requests about executors: a short list and a detailed status. Both read copies
 * of the sessions and execution states through the readers in ExecutorHandlers, tally them by
 * state and shape the tallies into JSON. The detailed status collects its numbers in Counts and
 * gives them a common form in status_object, to which each executor adds its own member. Nothing
 * is kept between requests, and neither handler awaits anything.
 */
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "handlers/executor/executor_handlers.hpp"

#include <boost/json/array.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <utility>

namespace halvex::executor_handlers {

namespace bj = boost::json;
using continuous::SessionState;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kHandlersExecutor);
}

// An unset reader is tested for before the call and counts as an empty table, so the report shows
// zeros and "idle". execution_states_of does the same.
std::vector<SessionSnapshot> sessions_of(const ExecutorHandlers& handlers) {
  return handlers.sessions ? handlers.sessions() : std::vector<SessionSnapshot>{};
}

std::vector<std::string> execution_states_of(const ExecutorHandlers& handlers) {
  return handlers.execution_states ? handlers.execution_states() : std::vector<std::string>{};
}

std::uint64_t uptime_now(std::chrono::steady_clock::time_point started_at) {
  return uptime_seconds(started_at, std::chrono::steady_clock::now());
}

// Tallies for one executor. They need not add up to the number of records, since a running
// execution is counted as active and as pending.
struct Counts {
  std::uint64_t active = 0;
  std::uint64_t pending = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
};

// `active` is written twice, so for the single-shot executor "active_sessions" holds running
// executions. The status depends on `active` alone: 0 active and 3 pending is still "idle".
bj::object status_object(std::string_view name, const Counts& counts, std::uint64_t uptime) {
  return bj::object{
      {"name", name},
      {"type", name},
      {"active", counts.active},
      {"pending", counts.pending},
      {"completed", counts.completed},
      {"failed", counts.failed},
      {"active_sessions", counts.active},
      {"status", counts.active > 0 ? "active" : "idle"},
      {"uptime_s", uptime},
  };
}

}  // namespace

// The returned view points at a constant, not into `text`, so it stays valid after the caller's
// text is gone. The array's size must match its rows: a size raised without a new row leaves an
// empty pair, which an empty `text` would match.
base::Result<std::string_view> parse_executor_type(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
      {"pipeline", kPipeline},
      {"pipeline_executor", kPipeline},
      {"continuous", kContinuous},
      {"continuous_executor", kContinuous},
      {"single-shot", kSingleShot},
      {"single_shot", kSingleShot},
      {"singleshot", kSingleShot},
  }};
  for (const auto& [accepted, canonical] : kNames) {
    if (text == accepted) return canonical;
  }
  return base::ErrorChain::because(fmt::format("Unknown executor_type: {}", text));
}

std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point started_at,
                             std::chrono::steady_clock::time_point now) {
  // The result is unsigned, so a negative difference would turn into a huge number. Otherwise
  // fractions are cut off: 2.9 s gives 2.
  if (now < started_at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count());
}

bj::object executor_list_entry(std::string_view name, std::uint64_t active_sessions,
                               std::string_view status) {
  return bj::object{
      {"name", name},
      {"type", name},
      {"active_sessions", active_sessions},
      {"status", status},
  };
}

// Tallies the sessions and lists them in one pass, so the rows and the counts describe the same
// copy. Sessions that are running, paused, starting and stopped give active 2, pending 1,
// completed 1. No session state counts as failed, so that member stays 0.
bj::object continuous_executor_status(const ExecutorHandlers& handlers) {
  Counts counts;
  bj::array rows;
  for (const auto& session : sessions_of(handlers)) {
    switch (session.state) {
      case SessionState::Running:
      case SessionState::Paused:
        ++counts.active;
        break;
      // A session on its way in or out is not active: if all sessions are in these two states, the
      // status is "idle".
      case SessionState::Starting:
      case SessionState::Stopping:
        ++counts.pending;
        break;
      case SessionState::Stopped:
        ++counts.completed;
        break;
    }
    rows.push_back(bj::object{
        {"session_id", session.session_id},
        {"graph_id", session.graph_id},
        {"state", continuous::status_text(session.state)},
        {"started_at", session.started_at},
    });
  }
  bj::object status = status_object(kContinuous, counts, uptime_now(handlers.started_at));
  status["sessions"] = std::move(rows);
  return status;
}

bj::object single_shot_executor_status(const ExecutorHandlers& handlers) {
  Counts counts;
  // Kept in a local because its size is reported after the loop; a second read could return a
  // different number of records than was tallied.
  const auto states = execution_states_of(handlers);
  for (const auto& state : states) {
    if (state == "failed") {
      ++counts.failed;
    } else if (state == "completed") {
      ++counts.completed;
    } else if (state == "running") {
      // A running execution is both under way and not yet finished.
      ++counts.active;
      ++counts.pending;
    } else {
      // Any other text counts as pending, so no record drops out of the tallies. "running",
      // "failed" and "queued" give active 1, pending 2, failed 1 and 3 tracked executions.
      ++counts.pending;
      logger()->debug("unknown single-shot execution state state={}", state);
    }
  }
  bj::object status = status_object(kSingleShot, counts, uptime_now(handlers.started_at));
  status["tracked_executions"] = states.size();
  return status;
}

// Takes only the start instant, as there is no table to read. The zero counts give this object the
// same common members as the other two, with the status fixed at "idle".
bj::object pipeline_executor_status(std::chrono::steady_clock::time_point started_at) {
  bj::object status = status_object(kPipeline, Counts{}, uptime_now(started_at));
  status["note"] = "pipeline executions are synchronous and not tracked in execution state";
  return status;
}

boost::asio::awaitable<base::Result<bj::value>> handle_executor_list(
    const ExecutorHandlers& handlers, bj::value /*params*/) {
  std::uint64_t live_sessions = 0;
  for (const auto& session : sessions_of(handlers)) {
    // A starting session is live here, while continuous_executor_status counts it as pending. A
    // single starting session therefore shows as 1 and "active" in the list, but as "idle" in the
    // status.
    if (session.state == SessionState::Starting || session.state == SessionState::Running ||
        session.state == SessionState::Paused) {
      ++live_sessions;
    }
  }
  std::uint64_t running = 0;
  for (const auto& state : execution_states_of(handlers)) {
    if (state == "running") ++running;
  }
  const auto status = [](std::uint64_t count) { return count > 0 ? "active" : "idle"; };
  bj::array executors{
      executor_list_entry(kContinuous, live_sessions, status(live_sessions)),
      executor_list_entry(kSingleShot, running, status(running)),
      executor_list_entry(kPipeline, 0, "idle"),
  };
  // The count is written out, so it must change together with the entries above.
  co_return bj::value(bj::object{{"executors", std::move(executors)}, {"count", 3}});
}

boost::asio::awaitable<base::Result<bj::value>> handle_executor_status(
    const ExecutorHandlers& handlers, bj::value params) {
  // Views the string inside `params`, which this coroutine owns until it returns. It stays empty
  // for params that are no object, a missing member, a value that is no string or a blank one, and
  // the answer then covers all three executors.
  std::string_view named;
  if (const auto* object = params.if_object()) {
    if (const auto* member = object->if_contains("executor_type")) {
      if (const auto* text = member->if_string()) {
        named = base::trim_unicode_white_space(*text);
      }
    }
  }
  if (!named.empty()) {
    auto canonical = parse_executor_type(named);
    if (!canonical) co_return canonical.error();
    bj::object executor;
    // The last branch relies on parse_executor_type returning one of three names; a fourth name
    // added there without a branch here would be reported as the pipeline.
    if (*canonical == kContinuous) {
      executor = continuous_executor_status(handlers);
    } else if (*canonical == kSingleShot) {
      executor = single_shot_executor_status(handlers);
    } else {
      executor = pipeline_executor_status(handlers.started_at);
    }
    // " singleshot " is echoed as "singleshot", while the name inside the executor object is the
    // canonical "single-shot".
    co_return bj::value(bj::object{{"executor_type", named}, {"executor", std::move(executor)}});
  }
  bj::object executors;
  // Each status reads the clock for itself, so the uptimes in one reply can differ when a second
  // passes between them.
  executors["continuous"] = continuous_executor_status(handlers);
  executors["single-shot"] = single_shot_executor_status(handlers);
  executors["pipeline"] = pipeline_executor_status(handlers.started_at);
  co_return bj::value(bj::object{{"executors", std::move(executors)},
                                 {"uptime_s", uptime_now(handlers.started_at)}});
}

}  // namespace halvex::executor_handlers
