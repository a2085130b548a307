#pragma once

// One node of a continuous graph on one tick: its capability is resolved to the first provider
// registered under the capability's domain, one call is forwarded there, and the outcome becomes
// the node's tick result, which the tick loop caches as the node's output.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace halvex::neural_router {
class NeuralRouter;
}

namespace halvex::graph_handlers {

// The capability is cut at its first "." into domain and operation ("execute" when it has no
// "."); the call goes to the domain's first provider as "{domain}.{operation}" with params
// {"method": that name, "params": `input` or {}}. The tick result:
//   no capability        {"node", "status": "passthrough"}
//   no provider          {"node", "status": "skipped", "reason": "no provider for capability
//   '{domain}'"} answered             {"node", "status": "ok", "vantle", "result"} failed, not
//   required {"node", "status": "degraded", "error"}
// A required node whose call fails gives the call's error instead. Nothing else is tried: no
// second provider, no retry.
boost::asio::awaitable<base::Result<boost::json::object>> execute_tick_node(
    std::string node_id, std::optional<std::string> capability,
    std::optional<boost::json::value> input, std::shared_ptr<neural_router::NeuralRouter> router,
    bool required);

}  // namespace halvex::graph_handlers
