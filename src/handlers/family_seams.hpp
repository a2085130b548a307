#pragma once

// The named seams: the only places where one handler family reaches another. A family never
// includes another family; where two must meet, the family that needs the other holds one of
// these, and the server (servers/neural_api_server/serve/server.cpp) binds it to the other
// family's state when it is made. Every other call goes down the layers as a plain call. An
// empty seam means the server binds none: each holder says what it does then.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace halvex::handlers {

// A graph run on the server's own graph handler: "graph.execute" with `params`, answering what
// it answers. Composition, signal and niche graphs run there, so that what they start is listed
// and reachable like any other run of the server.
using GraphRun =
    std::function<boost::asio::awaitable<base::Result<boost::json::value>>(boost::json::value)>;

// A graph run on the server's own graph handler recorded as a running execution `record_id` of
// `total_phases` phases first; the record follows the outcome (niche deployments).
using RecordedGraphRun = std::function<boost::asio::awaitable<base::Result<boost::json::value>>(
    std::string record_id, std::uint64_t total_phases, boost::json::value params)>;

// A read of the graph handler's execution or session tables, as the reading family needs it
// (lifecycle's workload counts, executor's sessions and execution states, topology's count).
template <typename View>
using GraphTableRead = std::function<View()>;

// A vantle handed to lifecycle supervision exactly as a "lifecycle.register" request with
// `params` ({"name", "pid", "socket_path", "binary_path"}); announcements, the server's start-up
// discovery and topology's forced rescan register through it. Discovery takes it as routing's
// FoundVantleRegistration, the same function type.
using LifecycleRegistration =
    std::function<boost::asio::awaitable<base::Result<boost::json::value>>(boost::json::object)>;

// A signal fired on the signal family exactly as a "signal.dispatch" request with `params`
// ({"signal": "tier.name", "params": …}), answering what it answers; a capability call to a
// signal tier whose signal graph exists fires through it.
using SignalDispatch =
    std::function<boost::asio::awaitable<base::Result<boost::json::value>>(boost::json::value)>;

}  // namespace halvex::handlers
