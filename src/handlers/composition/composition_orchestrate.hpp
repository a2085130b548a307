#pragma once

// "composition.orchestrate": brings a whole composition up in one request, tier by tier. For
// each tier the composition health says whether it already runs; if not, the start judgement
// says whether its prerequisites hold and which graph deploys it, and that graph is started.
// The run stops at the first blocked tier or graph that fails to start. A completed run is
// announced on the gossip mesh, verified by whichever vantle provides "composition.validate" and
// published as a deployment result; a stopped run is published as a failed deployment result.
// Health, start and graph execution are called in-process; only the announcement, verification
// and deployment result leave the process, each best effort.

#include "base/error_chain.hpp"
#include "handlers/composition/composition_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvex::composition_handlers {

// The tiers of "tower", "nest", "node" or "nucleus" in deployment order (matched byte for byte);
// empty for any other name.
std::vector<std::string> orchestration_tiers(std::string_view composition);

// Params {"composition" (or "name" when "composition" is no text), "params" (passed on to the
// start judgement and to graph execution; {} when absent, null kept)}. Answers
// {"completed": true, "deploy_result", "gossip", "steps", "target", "verify"},
// {"completed": false, "error", "steps", "target"} or, for an unknown name, {"available",
// "error"}. Fails with "Missing parameters", "Missing 'composition' parameter" or the error of
// the composition health or the start judgement.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_orchestrate(
    const CompositionHandlers& handlers, boost::json::value params);

}  // namespace halvex::composition_handlers
