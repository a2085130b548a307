#pragma once

// Continuous sessions: graphs whose coordination is continuous run as a loop that ticks at a
// fixed rate until it is stopped. "graph.start_continuous" checks its request in full; the loop
// itself needs the continuous executor, which this build does not carry, so a start that passes
// every check is answered "Method not available". Pausing, resuming, stopping and listing work on
// the session registry, whatever put a session there.

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace halvex::graph_handlers {

// Params {"graph_id": text}. Fails with the errors of load_coordinated_graph, "Too many
// continuous sessions" when the registry is full, then not_available_yet().
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_start_continuous(
    const GraphHandler& handler, boost::json::value params);

// Params {"session_id": text}; answer {"command": "pause" / "resume", "session_id"}. The answer
// says the command was queued, not that the loop has acted on it. Fails with "Missing
// parameters", "Missing session_id", "Continuous session not found: {id}" or "Session command
// channel closed".
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_pause_continuous(
    const GraphHandler& handler, boost::json::value params);
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_resume_continuous(
    const GraphHandler& handler, boost::json::value params);

// Params {"session_id": text}; answer {"command": "stop", "session_id"}. The entry leaves the
// registry before the loop is told to stop, so no listing shows it once the stop is accepted; a
// loop that has already ended is not an error.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_stop_continuous(
    const GraphHandler& handler, boost::json::value params);

// {"count", "has_shared_broadcaster", "sessions": [{"graph_id", "session_id", "started_at",
// "state"}]}. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_tick_status(
    const GraphHandler& handler, boost::json::value params);

// Stores `session` under `id`, or under "{id}-2", "{id}-3", ... when that id is taken (two starts
// of one graph within a millisecond), and returns the id used. Fails with "Too many continuous
// sessions" when the registry already holds kMaxSessions.
base::Result<std::string> insert_session(SessionRegistry& sessions, std::string id,
                                         ContinuousSession session);

// Empties the registry and tells every loop to stop: a server that shuts down leaves no session
// ticking.
void stop_all_sessions(SessionRegistry& sessions);

}  // namespace halvex::graph_handlers
