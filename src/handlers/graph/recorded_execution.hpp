#pragma once

// A graph execution started on behalf of another request that keeps a record of its own in the
// execution registry (a niche deployment records "niche-{id}-{secs}"). The record says "running"
// only while the outcome is unknown: it ends "failed" with the error when the execution is
// refused, takes the final state of the run that "graph.execute" started once that run ends, and
// ends "completed" when the graph was handed on to another runner that answered.

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace halvex::graph_handlers {

// How often the follower of a started run looks at the run's record: the run task reports its
// end only there.
inline constexpr std::chrono::milliseconds kRunFollowPeriod{100};

// Records `record_id` as running with `total_phases` phases (replacing a record of that id),
// then answers what handle_graph_execute answers for `params`, unchanged. Fails as
// insert_execution or handle_graph_execute fails; in the second case the record ends "failed".
boost::asio::awaitable<base::Result<boost::json::value>> execute_graph_recorded(
    const GraphHandler& handler, std::string record_id, std::uint64_t total_phases,
    boost::json::value params);

}  // namespace halvex::graph_handlers
