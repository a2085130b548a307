#pragma once

// Continuous sessions: graphs whose coordination is continuous run as a loop that ticks at a
// fixed rate until it is stopped. "graph.start_continuous" checks its request in full, registers
// the graph's translations and starts the session's loop in a task of its own, whose nodes are
// carried out as tick nodes through the router. Pausing, resuming, stopping and listing work on
// the session registry.

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace halvex::graph_handlers {

// Params {"graph_id": text}; answer {"graph_id", "session_id": "{graph_id}-{epoch millis}",
// "started_at"}. Fails with the errors of load_coordinated_graph, the tick_values_error of a rate
// or budget no session can keep, "Too many continuous sessions" when the registry is full, or
// the translation registry's refusal when the graph's translations would take it past its
// bound; a refused start leaves nothing behind. Each node's capability is registered as a
// translation first ("a.b" → provider the node's name, method "a.invoke", socket
// "{runtime dir}/{name}-{family}.sock"). With a shared broadcaster, the session's events are
// relayed onto it.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_start_continuous(
    const GraphHandler& handler, boost::json::value params);

// Params {"session_id": text}; answer {"command": "pause" / "resume", "session_id"}. The answer
// says the command was queued, not that the loop has acted on it. Fails with "Missing
// parameters", "Missing session_id", "Continuous session not found: {id}", "Session command
// queue full" (commands wait to be taken, a bounded number of them) or "Session command channel
// closed".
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
